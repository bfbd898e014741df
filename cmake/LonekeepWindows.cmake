# The Windows build, cross-built with cmake/mingw-w64-x86_64.cmake: the win32
# platform beside the core, libLonekeep.dll and its import library
# libLonekeep.dll.a at the top of the build tree, tools/lonekeep.exe, the
# Windows example and the tests, which run under Wine. Included by the
# top-level CMakeLists in place of cmake/LonekeepLinux.cmake; the Python module, X11,
# D-Bus, the Linux examples and the Linux tests have no part in it.

# The C++ runtime and the threads library are linked in, so the DLL and the
# programs need nothing beside them that a Windows system does not have.
add_link_options(-static)

set(LONEKEEP_SOURCES
  src/win32/AppInstance.cpp
  src/win32/DispatchSignal.cpp
  src/win32/LazyLibrary.cpp
  src/win32/MutexOwner.cpp
  src/win32/ObjectNames.cpp
  src/win32/PipeSecurity.cpp
  src/win32/Platform.cpp
  src/win32/ProcessEnd.cpp
  src/win32/Transport.cpp
  src/win32/desktop/LazyLibraries.cpp
  src/win32/desktop/WindowFocus.cpp
  src/win32/pipe/OverlappedIo.cpp
  src/win32/pipe/PipeClient.cpp
  src/win32/pipe/PipeConversation.cpp
  src/win32/pipe/PipeListener.cpp
  src/win32/pipe/PipeReplyRoute.cpp
  src/win32/pipe/PipeTransport.cpp
  src/win32/pipe/WindowsIPCWatcher.cpp
)
set(LONEKEEP_INTERNAL_INCLUDE_DIRS
  ${PROJECT_SOURCE_DIR}/src
  ${PROJECT_SOURCE_DIR}/src/core
  ${PROJECT_SOURCE_DIR}/src/win32
  ${PROJECT_SOURCE_DIR}/src/win32/pipe
  ${PROJECT_SOURCE_DIR}/src/win32/desktop)

# The objects export what LK_EXPORT marks (the front and the platform get the
# definition through the core); programs that link them directly (the tool,
# the tests) simply export it too.
target_compile_definitions(lonekeep_core PUBLIC LONEKEEP_BUILDING_LIBRARY)
lonekeep_add_library(SOURCES ${LONEKEEP_SOURCES} INCLUDE_DIRS ${LONEKEEP_INTERNAL_INCLUDE_DIRS}
                     LIBRARIES advapi32)
# libLonekeep.dll and libLonekeep.dll.a, side by side at the top of the tree.
set_target_properties(Lonekeep PROPERTIES
  PREFIX lib
  IMPORT_PREFIX lib
  IMPORT_SUFFIX .dll.a
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}
  ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

if(LONEKEEP_INSTALL)
  include(LonekeepInstall)
endif()
if(LONEKEEP_BUILD_TOOLS)
  add_subdirectory(tools)
endif()
if(LONEKEEP_BUILD_EXAMPLES)
  add_subdirectory(examples/windows)
endif()
if(LONEKEEP_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
if(LONEKEEP_BUILD_BENCH)
  add_subdirectory(bench/windows)
endif()
