#!/usr/bin/env bash
# The cost of a Windows secondary under Wine: RUNS launches each (default
# 200) of a process that does nothing and of a secondary that initialises,
# sends one request to a running primary and releases; prints the median,
# 10th and 90th percentile wall time of a launch, and the median of the
# secondary's own LK_init, send and LK_release, timed inside it.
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
line=${line%$'\r'}  # a Windows program's text output ends lines with CR LF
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
    printf "%-26s median %7d us   p10 %7d us   p90 %7d us   (%d runs)\n",
           label, v[int((NR + 1) / 2)], v[int(NR / 10) + 1], v[int(NR * 9 / 10)], NR }'
}

# Alternated, so that a machine busy with something else weighs on both alike.
bare=$(mktemp) secondary=$(mktemp)
for _ in $(seq "$runs"); do
  launch_us "$build/lk_bench_nothing_win.exe" >>"$bare"
  launch_us "$build/lk_bench_secondary_win.exe" "$name" >>"$secondary"
done
summary "bare Wine process" <"$bare"
summary "secondary (one request)" <"$secondary"
rm -f "$bare" "$secondary"
inside=$(mktemp)
for _ in $(seq "$runs"); do
  wine "$build/lk_bench_secondary_win.exe" "$name" --report-us </dev/null 2>/dev/null | tr -d '\r'
done >"$inside"
awk '{ print $2 }' "$inside" | summary "  of which LK_init"
awk '{ print $4 }' "$inside" | summary "  of which the send"
awk '{ print $6 }' "$inside" | summary "  of which LK_release"
rm -f "$inside"

exec {primary[1]}>&-
read -r line <&"${primary[0]}" || true
echo "primary: ${line%$'\r'} (expected $((runs * 2)))"
