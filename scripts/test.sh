#!/usr/bin/env bash
# Builds Lonekeep and runs the whole test suite: the C++ tests through
# ctest, as many at once as there are cores, then the Python tests with the
# python3 first on PATH, then the Windows tests under Wine
# (scripts/test-windows.sh). With ccache installed every compiler call goes
# through it, so a second run, or another clone, compiles only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
lonekeep_require test.sh python
lonekeep_use_ccache

build=${LONEKEEP_BUILD_DIR:-build}
echo "test.sh: building in $build/ (a few minutes the first time on two cores)"
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)"

echo "test.sh: C++ tests"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

echo "test.sh: Python tests with $(command -v python3)"
PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}" LONEKEEP_BUILD_DIR="$build" python3 -m pytest

bash scripts/test-windows.sh
