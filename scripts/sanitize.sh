#!/usr/bin/env bash
# Builds Lonekeep with AddressSanitizer and UndefinedBehaviorSanitizer, then
# with ThreadSanitizer, each in a build directory of its own, and runs the
# test suites against each build: the C++ tests under both, the Python tests
# under the first. Any sanitizer report, in a test binary or in a process a
# test starts, fails the run and is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
lonekeep_use_ccache

jobs=$(nproc)
reports=$(mktemp -d /tmp/lonekeep-sanitize.XXXXXX)
# Tests run helpers as other users; they must be able to write their reports.
chmod 1777 "$reports"

have_reports() { compgen -G "$reports/report*" >/dev/null; }

finish() {
  local status=$?
  if have_reports; then
    echo "sanitize: reports:" >&2
    cat "$reports"/report* >&2
    status=1
  fi
  rm -rf "$reports"
  exit "$status"
}
trap finish EXIT

common="halt_on_error=1:log_path=$reports/report"
export ASAN_OPTIONS="$common:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="$common:print_stacktrace=1"
export TSAN_OPTIONS="$common:second_deadlock_stack=1"

stop_on_reports() {
  if have_reports; then
    echo "sanitize: $1 produced reports" >&2
    exit 1
  fi
}

run_cpp_suite() {
  local label=$1 dir=$2 sanitizers=$3 ctest_jobs=$4
  echo "== $label: build ($sanitizers)"
  # No install rules: the package test builds an uninstrumented consumer,
  # which cannot load an instrumented library.
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLONEKEEP_SANITIZE="$sanitizers" \
    -DLONEKEEP_INSTALL=OFF >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
  echo "== $label: C++ tests"
  ctest --test-dir "$dir" --output-on-failure -j "$ctest_jobs"
  stop_on_reports "$label"
}

# The Python tests against the instrumented module. The interpreter is not
# instrumented, so the runtime is preloaded, with the C++ runtime right
# after it so that ASan finds the exception functions it intercepts. The
# interpreter keeps memory to the end by design: no leak check there. The
# preload reaches every program the tests start, so the checks stay at
# ASan's defaults. Left to test.sh: the package test, which builds and
# installs its own uninstrumented module with the whole tool chain, and the
# real-Flatpak test, whose apps run the installed library in a runtime made
# of the host's files, where no sanitizer runtime is (and this build has no
# install rules).
run_python_suite() {
  local label=$1 dir=$2
  echo "== $label: Python tests"
  LD_PRELOAD="$(c++ -print-file-name=libasan.so):$(c++ -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS="$common:detect_leaks=0" PYTHONMALLOC=malloc \
    PYTHONPATH="$dir${PYTHONPATH:+:$PYTHONPATH}" LONEKEEP_BUILD_DIR="$dir" \
    python3 -m pytest --ignore=tests/python/test_package.py --ignore=tests/python/test_flatpak.py
  stop_on_reports "$label (Python)"
}

run_cpp_suite "ASan+UBSan" build-asan address,undefined "$jobs"
run_python_suite "ASan+UBSan" build-asan
# ThreadSanitizer slows every thread many times over: its tests run one at
# a time, as their deadlines assume.
run_cpp_suite "TSan" build-tsan thread 1
