#!/usr/bin/env bash
# Builds the libFuzzer harnesses in fuzz/ with clang (fuzzer, address and
# undefined sanitizers) and runs each for a bounded time, starting from the
# seed corpus in fuzz/corpus/NAME/. A crash, a sanitizer report, a leak or a
# failed check inside a harness fails the run and leaves the input that
# caused it in build-fuzz/artifacts/.
#
#   LONEKEEP_FUZZ_SECONDS   seconds per harness (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
lonekeep_use_ccache

seconds=${LONEKEEP_FUZZ_SECONDS:-20}
dir=build-fuzz
harnesses=(deserialize record wide_text)

# Only the harnesses: the library's other artefacts are built and tested by
# scripts/test.sh and scripts/sanitize.sh.
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DLONEKEEP_BUILD_FUZZERS=ON \
  -DLONEKEEP_BUILD_TESTS=OFF -DLONEKEEP_BUILD_TOOLS=OFF -DLONEKEEP_BUILD_EXAMPLES=OFF \
  -DLONEKEEP_BUILD_PYTHON=OFF -DLONEKEEP_INSTALL=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target "${harnesses[@]/#/fuzz_}" >/dev/null
mkdir -p "$dir/artifacts"

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for harness in "${harnesses[@]}"; do
  # New inputs go to a scratch directory; the seeds in the repository stay
  # as they are.
  found=$(mktemp -d)
  echo "== fuzz_$harness: ${seconds}s"
  if ! "$dir/fuzz/fuzz_$harness" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$dir/artifacts/$harness-" \
      "$found" "fuzz/corpus/$harness" >"$dir/fuzz_$harness.log" 2>&1; then
    tail -n 60 "$dir/fuzz_$harness.log" >&2
    echo "fuzz: fuzz_$harness failed; input saved under $dir/artifacts/" >&2
    rm -rf "$found"
    exit 1
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$dir/fuzz_$harness.log" || true
  rm -rf "$found"
done
echo "fuzz: ${#harnesses[@]} passed, 0 failed"
