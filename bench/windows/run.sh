#!/usr/bin/env bash
# The cost of a Windows secondary under Wine: RUNS launches each (default
# 200) of a process that does nothing and of a secondary that initialises,
# sends one request to a running primary and releases; prints the median,
# 10th and 90th percentile wall time of a launch, and the median of the
# secondary's own LK_init, send and LK_release.
#
#   bash bench/windows/run.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR is a Windows build with -DLONEKEEP_BUILD_BENCH=ON (default
# build-windows). Uses that build's Wine prefix; needs no display.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-windows}
runs=${2:-200}
export WINEPREFIX="$PWD/$build/wineprefix" WINEDEBUG=-all
name="lk-bench-win-$$"

wine "$build/lk_bench_nothing_win.exe" </dev/null >/dev/null 2>&1  # the Wine server, once
coproc primary { wine "$build/lk_bench_primary_win.exe" "$name" 2>/dev/null; }
read -r line <&"${primary[0]}"
[ "$line" = ready ] || { echo "run.sh: the primary did not start: $line" >&2; exit 1; }

# Wall time of one launch, in microseconds.
launch_us() {
  local start end
  start=$(date +%s%N)
  wine "$@" </dev/null >/dev/null 2>&1
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}

summary() {  # label, then one figure per line on stdin
  sort -n | awk -v label="$1" '{ v[NR] = $1 } END {
    printf "%-28s median %7d us   p10 %7d us   p90 %7d us   (%d runs)\n",
           label, v[int((NR + 1) / 2)], v[int(NR / 10) + 1], v[int(NR * 9 / 10)], NR }'
}

for _ in $(seq "$runs"); do launch_us "$build/lk_bench_nothing_win.exe"; done | summary "bare Wine process"
for _ in $(seq "$runs"); do launch_us "$build/lk_bench_secondary_win.exe" "$name"; done | summary "secondary (one request)"
for _ in $(seq "$runs"); do
  wine "$build/lk_bench_secondary_win.exe" "$name" --report-us </dev/null 2>/dev/null
done | awk '{ i[NR] = $2; s[NR] = $4; r[NR] = $6 } END {
  n = asort(i); asort(s); asort(r); m = int((n + 1) / 2)
  printf "inside the secondary         LK_init %d us, send %d us, LK_release %d us (medians)\n", i[m], s[m], r[m] }'

exec {primary[1]}>&-
read -r line <&"${primary[0]}" || true
echo "primary: $line (expected $((runs * 2)))"
