#!/usr/bin/env bash
# The cost of a Windows secondary under Wine: RUNS launches each (default
# 200) of a process that does nothing and of a secondary that initialises,
# sends one request to a running primary and releases; prints the median,
# 10th and 90th percentile wall time of a launch, and the median of the
# secondary's own LK_init, send and LK_release, timed inside it. Then
# delivery (from a send to the primary's callback) and the round trip of a
# waiting send, SAMPLES each (default 300), each beside its floor: two bare
# processes exchanging one message over a named pipe (lk_bench_floor_win);
# and that floor with the library's hand-off from its receiving thread to
# the thread that runs callbacks.
#
#   bash bench/windows/run.sh [BUILD_DIR] [RUNS] [SAMPLES]
#
# BUILD_DIR is a Windows build with -DLONEKEEP_BUILD_BENCH=ON (default
# build-windows). Uses that build's Wine prefix; needs no display.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-windows}
runs=${2:-200}
samples=${3:-300}
export WINEPREFIX="$PWD/$build/wineprefix" WINEDEBUG=-all
name="lk-bench-win-$$"

wine "$build/lk_bench_nothing_win.exe" </dev/null >/dev/null 2>&1  # the Wine server, once
# Starts a primary for NAME. Bash forgets a coprocess's descriptors and id
# once it has ended, which it may do before its last line is read: they are
# kept in primary_in, primary_out and primary_pid.
start_primary() {
  coproc primary { wine "$build/lk_bench_primary_win.exe" "$1" 2>/dev/null; }
  exec {primary_in}>&"${primary[1]}" {primary_out}<&"${primary[0]}"
  primary_pid=$primary_PID
  exec {primary[1]}>&- {primary[0]}<&-
}

# Ends the primary's input; its two last lines ("received N", then its
# latencies) are read into received and line.
stop_primary() {
  exec {primary_in}>&-
  read -r received <&"$primary_out" || true
  read -r line <&"$primary_out" || true
  exec {primary_out}<&-
  wait "$primary_pid" 2>/dev/null || true
}

start_primary "$name"
read -r line <&"$primary_out"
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

stop_primary
echo "primary: ${received%$'\r'} (expected $((runs * 2)))"

# p50 and p99 in ms of a line "WORD N NS...", a Windows program's CR gone.
percentiles() {
  tr -d '\r' | tr ' ' '\n' | tail -n +3 | sort -n |
    awk '{ v[NR] = $1 } END { printf "%.3f %.3f\n", v[int((NR + 1) / 2)] / 1e6, v[int(NR * 0.99 + 0.5)] / 1e6 }'
}

# The floor of KIND (deliver or answer): the line of whichever side timed it.
floor_line() {
  local kind=$1 line out pid
  coproc server { wine "$build/lk_bench_floor_win.exe" serve "$name-floor" "$samples" "$kind" 2>/dev/null; }
  # Bash forgets a coprocess's descriptors and id once it has ended, which
  # the server may do before its last line is read: both are kept here.
  exec {out}<&"${server[0]}"
  pid=$server_PID
  read -r line <&"$out"
  if [ "$kind" = answer ]; then
    wine "$build/lk_bench_floor_win.exe" send "$name-floor" "$samples" "$kind" </dev/null 2>/dev/null
  else
    wine "$build/lk_bench_floor_win.exe" send "$name-floor" "$samples" "$kind" </dev/null >/dev/null 2>&1
    read -r line <&"$out"
    echo "$line"
  fi
  exec {out}<&-
  wait "$pid" 2>/dev/null || true
}

row() {  # label, library p50 p99, floor p50 p99
  awk -v label="$1" -v l50="$2" -v l99="$3" -v f50="$4" -v f99="$5" 'BEGIN {
    printf "%-10s p50 %7.3f ms (floor %7.3f ms, %.2f times)   p99 %7.3f ms (floor %7.3f ms, %.2f times)\n",
           label, l50, f50, l50 / f50, l99, f99, l99 / f99 }'
}

delivery_floor=$(floor_line deliver | percentiles)
# The floor with the library's hand-off from its receiving thread to the
# thread that runs callbacks.
handoff_floor=$(floor_line deliver-handoff | percentiles)
start_primary "$name-timed"
read -r line <&"$primary_out"
[ "${line%$'\r'}" = ready ] || { echo "run.sh: the timed primary did not start: $line" >&2; exit 1; }
wine "$build/lk_bench_secondary_win.exe" "$name-timed" --deliver "$samples" </dev/null >/dev/null 2>&1
round_trip_floor=$(floor_line answer | percentiles)
round_trip=$(wine "$build/lk_bench_secondary_win.exe" "$name-timed" --answer "$samples" </dev/null 2>/dev/null |
             percentiles)
stop_primary
# The first SAMPLES latencies are the delivery run's; the round trip run's follow.
delivery=$(echo "$line" | tr -d '\r' | cut -d' ' -f1-$((samples + 2)) | percentiles)
# shellcheck disable=SC2086 # two figures each
row delivery $delivery $delivery_floor
# shellcheck disable=SC2086
row "round trip" $round_trip $round_trip_floor
# shellcheck disable=SC2086
row "floor + thread hand-off, delivery" $handoff_floor $delivery_floor
