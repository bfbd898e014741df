# Run as a script (cmake -P) before the core compiles: the core is what every
# platform shares, so it includes nothing of one. Its include path already
# keeps out the platform folders; system headers are on every include path,
# so they are looked for here, in every file of CORE_DIR.
file(GLOB files "${CORE_DIR}/*")
set(forbidden
  "#[ \t]*include[ \t]*<sys/"
  "#[ \t]*include[ \t]*<(unistd|fcntl|poll|pthread|dlfcn|signal|windows|winsock2|io)\\.h>"
  "#[ \t]*include[ \t]*<cxxabi\\.h>"
  "[^a-z_]pid_t[^a-z_]")
set(problems "")
foreach(file IN LISTS files)
  file(STRINGS "${file}" lines)
  foreach(line IN LISTS lines)
    foreach(pattern IN LISTS forbidden)
      if(line MATCHES "${pattern}")
        string(APPEND problems "\n  ${file}: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(problems)
  message(FATAL_ERROR "src/core/ must stay free of platform headers and types:${problems}")
endif()
file(TOUCH "${STAMP}")
