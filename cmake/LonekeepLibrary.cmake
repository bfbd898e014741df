# lonekeep_use_private_cxx_runtime(target): a C program that links Lonekeep
# would otherwise load libstdc++ and libm on every start, which made a
# secondary instance cost 1.7 times a bare process. With
# LONEKEEP_PRIVATE_CXX_RUNTIME the few parts of the C++ runtime the library
# uses are linked in and none of their symbols exported. The unwinder must
# stay one per process, so it is not linked in: src/LazyUnwinder.cpp opens
# the system's (libgcc_s) at the first throw, and -static-libgcc keeps the
# link from loading it at every start. Should the library ever need an
# unwinder function that file lacks, the link fails with duplicate symbols
# rather than carrying a second unwinder.
function(lonekeep_use_private_cxx_runtime target)
  if(LONEKEEP_PRIVATE_CXX_RUNTIME AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    # The forwarding functions run inside an unwind. A landing pad of their
    # own (a sanitizer's exit hook is one) would call back into the unwinder
    # from the unwind it is serving, so that file gets neither.
    set(unwinder ${PROJECT_SOURCE_DIR}/src/LazyUnwinder.cpp)
    target_sources(${target} PRIVATE ${unwinder})
    set_source_files_properties(${unwinder}
      PROPERTIES COMPILE_OPTIONS "-fno-exceptions;-fno-sanitize=all")
    # --gc-sections drops the parts of the runtime that nothing calls: it
    # halves the library.
    target_link_options(${target} PRIVATE
      -static-libstdc++ -static-libgcc -Wl,--exclude-libs,ALL -Wl,--gc-sections)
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
