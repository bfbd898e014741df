# Install rules of every platform: the shared library (with its soname on
# Linux; the DLL in bin/ and its import library in lib/ on Windows), the
# public headers in a folder of their own, a CMake package
# (Lonekeep::Lonekeep) and a pkg-config file. Included by each platform's
# cmake file when LONEKEEP_INSTALL is on; the tool's rule is in tools/.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(LONEKEEP_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/lonekeep)
set(LONEKEEP_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Lonekeep)

# common.h is a generic name: keeping both headers under include/lonekeep/
# means it never overwrites another package's. Consumers put that folder on
# their include path, so `#include <Lonekeep.h>` reads the same in the build
# tree and installed.
target_include_directories(Lonekeep PUBLIC
  $<INSTALL_INTERFACE:${LONEKEEP_INSTALL_INCLUDEDIR}>)

install(TARGETS Lonekeep EXPORT LonekeepTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES include/Lonekeep.h include/common.h
  DESTINATION ${LONEKEEP_INSTALL_INCLUDEDIR})

install(EXPORT LonekeepTargets
  NAMESPACE Lonekeep::
  DESTINATION ${LONEKEEP_INSTALL_CMAKEDIR})
configure_package_config_file(cmake/LonekeepConfig.cmake.in
  ${PROJECT_BINARY_DIR}/LonekeepConfig.cmake
  INSTALL_DESTINATION ${LONEKEEP_INSTALL_CMAKEDIR})
# Before 1.0 a minor release may change the ABI (the soname carries the
# minor version too), so only the same major.minor counts as compatible.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/LonekeepConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/LonekeepConfig.cmake
  ${PROJECT_BINARY_DIR}/LonekeepConfigVersion.cmake
  DESTINATION ${LONEKEEP_INSTALL_CMAKEDIR})

# The .pc file finds its prefix from its own location, so it stays right
# when `cmake --install --prefix` picks a prefix other than the configured one.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(LONEKEEP_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(LONEKEEP_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(LONEKEEP_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}/lonekeep")
else()
  file(RELATIVE_PATH pc_to_prefix "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  set(LONEKEEP_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
  set(LONEKEEP_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(LONEKEEP_PC_INCLUDEDIR "\${prefix}/${LONEKEEP_INSTALL_INCLUDEDIR}")
endif()
configure_file(cmake/lonekeep.pc.in ${PROJECT_BINARY_DIR}/lonekeep.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/lonekeep.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
