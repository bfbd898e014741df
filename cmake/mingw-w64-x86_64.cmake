# Cross-builds Lonekeep for 64-bit Windows with Debian's mingw-w64 compilers
# (g++-mingw-w64-x86-64-posix): the posix flavour, whose libstdc++ has
# std::thread and std::mutex.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#   cmake --build build-windows
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LONEKEEP_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LONEKEEP_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LONEKEEP_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${LONEKEEP_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${LONEKEEP_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The tests and the tool run under Wine on the build machine.
find_program(LONEKEEP_WINE NAMES wine wine64)
if(LONEKEEP_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LONEKEEP_WINE})
endif()
