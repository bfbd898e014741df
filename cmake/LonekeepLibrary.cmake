# lonekeep_configure_shared_library(target): output place, version and
# soname of the shared library, and a link that drops unused code.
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
  # Sections nothing calls are left out of the library.
  target_link_options(${target} PRIVATE -Wl,--gc-sections)
endfunction()
