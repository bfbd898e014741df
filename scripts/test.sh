#!/usr/bin/env bash
# Builds Lonekeep and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${LONEKEEP_BUILD_DIR:-build}
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)"

ctest --test-dir "$build" --output-on-failure
