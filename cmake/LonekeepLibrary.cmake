# lonekeep_add_library(SOURCES ... INCLUDE_DIRS ... LIBRARIES ...): a
# platform's objects, lonekeep_objects (whatever links them gets the core's
# and the front's objects with them), and the shared library Lonekeep made
# of all three. INCLUDE_DIRS are the internal folders the platform's code
# sees; LIBRARIES the system libraries it links.
function(lonekeep_add_library)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "SOURCES;INCLUDE_DIRS;LIBRARIES")
  add_library(lonekeep_objects OBJECT ${arg_SOURCES})
  target_include_directories(lonekeep_objects
    PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    PRIVATE ${arg_INCLUDE_DIRS})
  lonekeep_target_warnings(lonekeep_objects)
  target_link_libraries(lonekeep_objects
    PUBLIC lonekeep_core $<TARGET_OBJECTS:lonekeep_core> $<TARGET_OBJECTS:lonekeep_front>
           Threads::Threads ${arg_LIBRARIES})

  add_library(Lonekeep SHARED
    $<TARGET_OBJECTS:lonekeep_core> $<TARGET_OBJECTS:lonekeep_front> $<TARGET_OBJECTS:lonekeep_objects>)
  add_library(Lonekeep::Lonekeep ALIAS Lonekeep)
  target_link_libraries(Lonekeep PUBLIC Threads::Threads PRIVATE ${arg_LIBRARIES})
  target_include_directories(Lonekeep PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
endfunction()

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
