# Python module support: finds the interpreter and pybind11, and defines
# lonekeep_add_python_module().
#
# The interpreter defaults to the python3 first on PATH (a pyenv shim
# resolves to its real interpreter here), so that the module imports in the
# python3 the user runs, not in whichever one CMake would find first. Pass
# -DPython_EXECUTABLE=... to choose another; scikit-build-core sets it.

# The module runs the same objects as libLonekeep.so, so a wheel needs no
# second shared library. Built into the top of the build tree, beside its
# type stub, so PYTHONPATH=build imports it.
function(lonekeep_add_python_module)
  pybind11_add_module(lonekeep_python MODULE python/bindings.cpp python/launch.cpp)
  target_link_libraries(lonekeep_python PRIVATE lonekeep_objects)
  target_include_directories(lonekeep_python PRIVATE ${LONEKEEP_INTERNAL_INCLUDE_DIRS})
  lonekeep_target_warnings(lonekeep_python)
  set_target_properties(lonekeep_python PROPERTIES
    OUTPUT_NAME Lonekeep
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  configure_file(${PROJECT_SOURCE_DIR}/python/Lonekeep.pyi ${PROJECT_BINARY_DIR}/Lonekeep.pyi COPYONLY)

  if(SKBUILD)
    lonekeep_install_python_module(.)
  elseif(LONEKEEP_INSTALL AND LONEKEEP_INSTALL_PYTHON)
    lonekeep_python_site_packages(site_packages)
    set(LONEKEEP_INSTALL_PYTHONDIR "${site_packages}" CACHE STRING
        "Where the Python module goes, relative to the install prefix")
    lonekeep_install_python_module(${LONEKEEP_INSTALL_PYTHONDIR})
  endif()
endfunction()

# The module with its type stub: beside the module for editors, and as a
# stub-only package as well, since mypy looks for the stubs of a single-file
# module only there.
function(lonekeep_install_python_module destination)
  install(TARGETS lonekeep_python LIBRARY DESTINATION ${destination} COMPONENT python)
  install(FILES ${PROJECT_SOURCE_DIR}/python/Lonekeep.pyi DESTINATION ${destination} COMPONENT python)
  install(FILES ${PROJECT_SOURCE_DIR}/python/Lonekeep.pyi DESTINATION ${destination}/Lonekeep-stubs
          RENAME __init__.pyi COMPONENT python)
endfunction()

# The interpreter's own folder for compiled modules under CMAKE_INSTALL_PREFIX,
# relative to it, as the interpreter names it: lib/python3.X/site-packages,
# or on Debian lib/python3/dist-packages under /usr and
# lib/python3.X/dist-packages under /usr/local, the folders Debian's python3
# reads.
function(lonekeep_python_site_packages out)
  execute_process(
    COMMAND "${Python_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/cmake/python_site_packages.py"
            "${CMAKE_INSTALL_PREFIX}"
    OUTPUT_VARIABLE folder
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Lonekeep: ${Python_EXECUTABLE} did not name its site-packages folder")
  endif()
  set(${out} "${folder}" PARENT_SCOPE)
endfunction()

if(NOT DEFINED Python_EXECUTABLE)
  execute_process(
    COMMAND python3 -c "import sys; print(sys.executable)"
    OUTPUT_VARIABLE _lonekeep_python
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _lonekeep_python_status
    ERROR_QUIET)
  if(_lonekeep_python_status EQUAL 0 AND EXISTS "${_lonekeep_python}")
    set(Python_EXECUTABLE "${_lonekeep_python}" CACHE FILEPATH "Python interpreter to build the module for")
  endif()
endif()

set(LONEKEEP_PYTHON_FOUND OFF)
if(CMAKE_VERSION VERSION_LESS 3.18)
  message(STATUS "Lonekeep: the Python module needs CMake 3.18 or newer")
  return()
endif()

find_package(Python 3.8 COMPONENTS Interpreter Development.Module)
if(NOT Python_FOUND)
  return()
endif()

# pybind11 from pip answers for its own interpreter; Debian's installs its
# package config where find_package looks anyway.
execute_process(
  COMMAND "${Python_EXECUTABLE}" -m pybind11 --cmakedir
  OUTPUT_VARIABLE _lonekeep_pybind11_dir
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET)
find_package(pybind11 2.10 CONFIG QUIET HINTS "${_lonekeep_pybind11_dir}")
if(pybind11_FOUND)
  set(LONEKEEP_PYTHON_FOUND ON)
  message(STATUS "Lonekeep: Python module for ${Python_EXECUTABLE} (pybind11 ${pybind11_VERSION})")
endif()
