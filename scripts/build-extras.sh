#!/usr/bin/env bash
# Builds what no test builds, so that it cannot rot unseen: the core on its
# own (it sees only include/ and src/core/, so a platform header there fails
# here) and the benchmark (run by hand, see docs/performance.md). In the
# build folder of scripts/test.sh, which then builds the rest in it: one
# configuration, each file compiled once.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
lonekeep_use_ccache

build=${LONEKEEP_BUILD_DIR:-build}
echo "build-extras.sh: the core alone and the benchmark in $build/"
cmake -S . -B "$build" -DLONEKEEP_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target lonekeep_core
cmake --build "$build" -j "$(nproc)" --target lonekeep_bench
