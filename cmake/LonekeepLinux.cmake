# The Linux build: the linux/ platform and the POSIX layer under it beside
# the core, libLonekeep.so at the top of the build tree, the Python module,
# the tool, the examples, the tests, the fuzzers and the benchmark. Included
# by the top-level CMakeLists in place of cmake/LonekeepWindows.cmake.

# libxcb and libXau by their own pkg-config files: only their headers are
# needed here (both are loaded at the first X11 request), and libX11 has no
# part in the library.
find_package(PkgConfig REQUIRED)
pkg_check_modules(XCB REQUIRED xcb)
pkg_check_modules(XAU REQUIRED xau)
pkg_check_modules(DBUS REQUIRED dbus-1)

# The Linux platform with its transports, on the POSIX layer (src/posix/:
# what any POSIX system shares; src/linux/: what Linux alone has).
set(LONEKEEP_SOURCES
  src/posix/LazyLibrary.cpp
  src/posix/LivenessMark.cpp
  src/posix/LockProbe.cpp
  src/posix/PeerCredentials.cpp
  src/posix/SeqpacketConversation.cpp
  src/posix/SigpipeGuard.cpp
  src/posix/SocketChannel.cpp
  src/posix/SocketDeadline.cpp
  src/posix/SocketProbe.cpp
  src/posix/UniqueFd.cpp
  src/linux/AppInstance.cpp
  src/linux/DispatchSignal.cpp
  src/linux/FileWatch.cpp
  src/linux/LockHolder.cpp
  src/linux/LockKeeper.cpp
  src/linux/Platform.cpp
  src/linux/ProcessExit.cpp
  src/linux/Transport.cpp
  src/linux/desktop/ActivationRequest.cpp
  src/linux/desktop/DBusLibrary.cpp
  src/linux/desktop/FocusCommands.cpp
  src/linux/desktop/FocusTitle.cpp
  src/linux/desktop/HelperProcess.cpp
  src/linux/desktop/KWinFocus.cpp
  src/linux/desktop/LaunchEnvironment.cpp
  src/linux/desktop/StartupNotification.cpp
  src/linux/desktop/X11Activation.cpp
  src/linux/desktop/X11Authority.cpp
  src/linux/desktop/X11Connection.cpp
  src/linux/desktop/X11Focus.cpp
  src/linux/desktop/X11Library.cpp
  src/linux/desktop/X11Resources.cpp
  src/linux/sysv/PlatformIPCWatcher.cpp
  src/linux/sysv/QueueLiveness.cpp
  src/linux/sysv/ReplyChannel.cpp
  src/linux/sysv/SysvTransport.cpp
  src/linux/sysv/SharedKey.cpp
  src/linux/socket/MeetingPlace.cpp
  src/linux/socket/QueueSocket.cpp
  src/linux/socket/SocketIPCWatcher.cpp
  src/linux/socket/SocketReceiver.cpp
  src/linux/socket/SocketTransport.cpp
)
# Internal headers live in folders by layer and platform; code inside the
# project (the module, the tool, tests, fuzzers, benchmark) includes them by
# file name alone.
set(LONEKEEP_INTERNAL_INCLUDE_DIRS
  ${PROJECT_SOURCE_DIR}/src
  ${PROJECT_SOURCE_DIR}/src/core
  ${PROJECT_SOURCE_DIR}/src/posix
  ${PROJECT_SOURCE_DIR}/src/linux
  ${PROJECT_SOURCE_DIR}/src/linux/sysv
  ${PROJECT_SOURCE_DIR}/src/linux/socket
  ${PROJECT_SOURCE_DIR}/src/linux/desktop)
lonekeep_add_library(SOURCES ${LONEKEEP_SOURCES} INCLUDE_DIRS ${LONEKEEP_INTERNAL_INCLUDE_DIRS}
                     LIBRARIES ${CMAKE_DL_LIBS})
# Only the headers of libxcb and libXau: both are loaded at the first X11
# request. Only the library's own X11 files include them.
target_include_directories(lonekeep_objects PRIVATE ${XCB_INCLUDE_DIRS} ${XAU_INCLUDE_DIRS})
# Only libdbus-1's headers too: it is loaded at the first request that asks
# KWin, and only the KWin files include them.
target_include_directories(lonekeep_objects PRIVATE ${DBUS_INCLUDE_DIRS})
lonekeep_configure_shared_library(Lonekeep)

if(LONEKEEP_INSTALL)
  include(LonekeepInstall)
endif()
if(LONEKEEP_BUILD_TOOLS)
  add_subdirectory(tools)
endif()
if(LONEKEEP_BUILD_EXAMPLES)
  add_subdirectory(examples)
endif()

if(LONEKEEP_BUILD_PYTHON)
  if(NOT LONEKEEP_PYTHON_FOUND)
    message(FATAL_ERROR "LONEKEEP_BUILD_PYTHON needs Python 3 development files and pybind11")
  endif()
  lonekeep_add_python_module()
endif()

if(LONEKEEP_BUILD_FUZZERS)
  add_subdirectory(fuzz)
endif()

if(LONEKEEP_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests)
endif()

if(LONEKEEP_BUILD_BENCH)
  add_subdirectory(bench)
endif()
