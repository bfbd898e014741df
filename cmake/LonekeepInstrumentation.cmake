# Sanitizer builds for scripts/sanitize.sh, e.g. -DLONEKEEP_SANITIZE=address,undefined
# or -DLONEKEEP_SANITIZE=thread. Every target is instrumented, and the first
# report ends the process, so no finding passes as a warning.
if(LONEKEEP_SANITIZE)
  add_compile_options(-fsanitize=${LONEKEEP_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${LONEKEEP_SANITIZE})
endif()

# libFuzzer harnesses (clang only), built by scripts/fuzz.sh. The library is
# instrumented for coverage; only the harnesses link the fuzzer's main.
if(LONEKEEP_BUILD_FUZZERS)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()
