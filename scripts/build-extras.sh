#!/usr/bin/env bash
# Builds what no test builds, so that it cannot rot unseen: the core on its
# own (it sees only include/ and src/core/, so a platform header there fails
# here) and the benchmark (run by hand, see docs/performance.md).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${LONEKEEP_BENCH_BUILD_DIR:-build-bench}
echo "build-extras.sh: the core alone and the benchmark in $build/"
cmake -S . -B "$build" -DLONEKEEP_BUILD_BENCH=ON -DLONEKEEP_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target lonekeep_core
cmake --build "$build" -j "$(nproc)" --target lonekeep_bench
