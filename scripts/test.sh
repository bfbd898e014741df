#!/usr/bin/env bash
# Builds Lonekeep and runs the whole test suite: the C++ tests through
# ctest, as many at once as there are cores, then the Python tests with the
# python3 first on PATH, several files at once, then the Windows tests under Wine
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

# The Python test files run side by side (pytest-xdist, a file per worker,
# so that a file's fixtures are made once): they spend most of their time
# waiting on the processes they start. Then, alone, the few tests that
# remove what every test of the user shares. pytest-benchmark, where some
# other project installed it, would warn that it turns itself off beside
# xdist, and this suite takes warnings for errors.
jobs=${LONEKEEP_PYTHON_TEST_JOBS:-$(( $(nproc) + 1 ))}
echo "test.sh: Python tests with $(command -v python3), $jobs files at a time"
export PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}" LONEKEEP_BUILD_DIR="$build"
python3 -m pytest -p no:benchmark -n "$jobs" --dist loadfile -m "not alone"
python3 -m pytest -m alone

bash scripts/test-windows.sh
