# lonekeep_target_warnings(target [PEDANTIC] [ERROR]): the one set of warning
# flags every target of this project builds with. PEDANTIC adds -pedantic
# (the C caller tests check that the header is plain ISO C); ERROR adds
# -Werror (the package consumer test fails on any warning the installed
# headers cause).
function(lonekeep_target_warnings target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "PEDANTIC;ERROR" "" "")
  set(flags -Wall -Wextra)
  if(arg_PEDANTIC)
    list(APPEND flags -pedantic)
  endif()
  if(arg_ERROR)
    list(APPEND flags -Werror)
  endif()
  target_compile_options(${target} PRIVATE ${flags})
endfunction()
