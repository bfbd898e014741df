#!/usr/bin/env bash
# Builds Lonekeep with AddressSanitizer and UndefinedBehaviorSanitizer, then
# with ThreadSanitizer, each in a build directory of its own, and runs the
# test suite against each build. Any sanitizer report, in the test binaries
# or in the processes they start, fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
reports=$(mktemp -d /tmp/lonekeep-sanitize.XXXXXX)
# Tests run helpers as other users; they must be able to write their reports.
chmod 1777 "$reports"
trap 'rm -rf "$reports"' EXIT

common="halt_on_error=1:log_path=$reports/report"
export ASAN_OPTIONS="$common:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="$common:print_stacktrace=1"
export TSAN_OPTIONS="$common:second_deadlock_stack=1"

fail_on_reports() {
  if compgen -G "$reports/report*" >/dev/null; then
    echo "sanitize: $1 produced reports:" >&2
    cat "$reports"/report* >&2
    exit 1
  fi
}

run_suite() {
  local label=$1 dir=$2 sanitizers=$3
  echo "== $label: build ($sanitizers)"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLONEKEEP_SANITIZE="$sanitizers" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
  echo "== $label: C++ tests"
  ctest --test-dir "$dir" --output-on-failure
  fail_on_reports "$label"
}

run_suite "ASan+UBSan" build-asan address,undefined
run_suite "TSan" build-tsan thread
