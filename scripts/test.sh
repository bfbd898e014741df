#!/usr/bin/env bash
# Builds Lonekeep and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${LONEKEEP_BUILD_DIR:-build}
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)"

ctest --test-dir "$build" --output-on-failure

# The Python module, as built above, in the python3 first on PATH.
PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}" LONEKEEP_BUILD_DIR="$build" python3 -m pytest
