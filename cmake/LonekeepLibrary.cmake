# lonekeep_use_private_cxx_runtime(target): a C program that links Lonekeep
# would otherwise load libstdc++ and libm on every start, which made a
# secondary instance cost 1.7 times a bare process. With
# LONEKEEP_PRIVATE_CXX_RUNTIME the few parts of the C++ runtime the library
# uses are linked in and none of their symbols exported. The unwinder
# (libgcc_s) stays shared so that exceptions can still pass out of the entry
# points to a C++ caller.
function(lonekeep_use_private_cxx_runtime target)
  if(LONEKEEP_PRIVATE_CXX_RUNTIME AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_link_options(${target} PRIVATE -static-libstdc++ -Wl,--exclude-libs,ALL)
  endif()
endfunction()

# lonekeep_configure_shared_library(target): output place, version, soname
# and the private C++ runtime of the shared library.
#
# Before 1.0 every minor release may break the ABI, so the soname carries
# major.minor (libLonekeep.so.0.1); from 1.0 on, the major alone.
function(lonekeep_configure_shared_library target)
  if(PROJECT_VERSION_MAJOR EQUAL 0)
    set(soversion ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  else()
    set(soversion ${PROJECT_VERSION_MAJOR})
  endif()
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${soversion})
  lonekeep_use_private_cxx_runtime(${target})
endfunction()
