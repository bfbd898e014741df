#!/usr/bin/env bash
# Demonstration in two parts; each launches an example twice under one name
# and stops by itself.
#  1. The C example: the second launch forwards its arguments to the first;
#     the lonekeep tool then shows the instance and sends one more request.
#  2. The Python Tk example: the second launch forwards its arguments and
#     brings the first launch's window to the front. Without a DISPLAY it
#     runs on a private Xvfb with openbox.
# Whatever happens, it stops what it started and removes the lock files and
# queues of its instances.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
lonekeep_require demo.sh
echo "demo: building in build/ (a few minutes the first time on two cores)"
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)"
echo

tool=build/tools/lonekeep
export LC_ALL=C.UTF-8
work=$(mktemp -d)
started=()  # pids, stopped in reverse order
names=()    # instance names whose lock file and queue go at the end

stop() {
  kill -TERM "$1" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# A primary that was killed leaves its lock file and queue behind; one that
# released removed both.
forget() {
  [ -e "/tmp/$1.lock" ] || return 0
  rm -f "/tmp/$1.lock"
  local key
  key=$("$tool" status "$1" | sed -n 's/^queue: *key \(0x[0-9a-f]*\), id.*/\1/p') || true
  [ -z "$key" ] || ipcrm -Q "$key" 2>/dev/null || true
}

stop_last_started() {
  stop "${started[-1]}"
  unset 'started[-1]'
}

cleanup() {
  while [ ${#started[@]} -gt 0 ]; do stop_last_started; done
  for name in "${names[@]}"; do forget "$name"; done
  rm -rf "$work"
}
trap cleanup EXIT

# Runs the command until it succeeds, for up to 15 s.
wait_until() {
  for _ in $(seq 300); do "$@" && return 0; sleep 0.05; done
  return 1
}

wait_for() {
  wait_until grep -qF -- "$1" "$2" || { echo "demo: gave up waiting for \"$1\"" >&2; return 1; }
}

indent() { sed 's/^/  /'; }

demo_c() {
  local example=build/examples/single_instance_c log="$work/c.log"
  export LONEKEEP_EXAMPLE_NAME="lonekeep-demo-c-$$"
  names+=("$LONEKEEP_EXAMPLE_NAME")

  echo "\$ single_instance_c &                       # first launch"
  "$example" >"$log" &
  started+=($!)
  # Requests count from the moment the primary has registered its handler.
  wait_for "waiting" "$log"

  echo "\$ single_instance_c report.txt \"día 2.txt\"  # second launch"
  "$example" report.txt "día 2.txt" | indent

  echo "\$ lonekeep send $LONEKEEP_EXAMPLE_NAME argument \"from the command line\""
  "$tool" send "$LONEKEEP_EXAMPLE_NAME" argument "from the command line"
  echo "\$ lonekeep send --wait=5 $LONEKEEP_EXAMPLE_NAME argument \"and wait for the answer\""
  "$tool" send --wait=5 "$LONEKEEP_EXAMPLE_NAME" argument "and wait for the answer" &&
    echo "  (exit status 0: a callback handled it)"
  echo "\$ lonekeep status $LONEKEEP_EXAMPLE_NAME"
  "$tool" status "$LONEKEEP_EXAMPLE_NAME" | indent

  wait_for "from the command line" "$log"
  stop_last_started
  echo
  echo "What the first launch printed:"
  indent <"$log"
}

# Starts Xvfb and openbox and sets DISPLAY; fails when they are missing.
start_virtual_display() {
  local program
  for program in Xvfb openbox; do
    if ! command -v "$program" >/dev/null; then
      echo "(no DISPLAY and no $program: run scripts/install-deps.sh)"
      return 1
    fi
  done
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" 2>/dev/null &
  started+=($!)
  wait_until grep -q '^[0-9]' "$work/display" || { echo "(Xvfb did not start)"; return 1; }
  export DISPLAY=":$(head -n1 "$work/display")"
  mkdir -p "$work/home"
  HOME="$work/home" openbox --sm-disable >/dev/null 2>&1 &
  started+=($!)
  wait_until openbox_runs || true
  echo "(no DISPLAY: on a virtual display $DISPLAY with openbox)"
}

openbox_runs() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; }

active_window_title() {
  local id
  id=$(xprop -root _NET_ACTIVE_WINDOW 2>/dev/null | awk '{print $NF}')
  xprop -id "$id" -notype WM_NAME 2>/dev/null | sed -n 's/^WM_NAME = "\(.*\)"$/\1/p'
}

demo_python() {
  local example=examples/python/single_instance_tk.py log="$work/tk.log"
  if ! compgen -G "build/Lonekeep*.so" >/dev/null; then
    echo "(skipped: the Python module was not built; see the README)"
    return 0
  fi
  if ! python3 -c "import tkinter" 2>/dev/null; then
    echo "(skipped: python3 has no tkinter; run scripts/install-deps.sh)"
    return 0
  fi
  if [ -z "${DISPLAY:-}" ]; then start_virtual_display || return 0; fi
  export PYTHONPATH="build${PYTHONPATH:+:$PYTHONPATH}"
  export LONEKEEP_EXAMPLE_NAME="lonekeep-demo-tk-$$"
  names+=("$LONEKEEP_EXAMPLE_NAME")

  echo "\$ python3 $example --print --timeout 60 &  # first launch: a window"
  python3 "$example" --print --timeout 60 >"$log" 2>&1 &
  started+=($!)
  wait_for "waiting" "$log"

  echo "\$ python3 $example notes.txt \"día 2.txt\"    # second launch"
  python3 "$example" notes.txt "día 2.txt" | indent
  wait_for "día 2.txt" "$log"
  if command -v xprop >/dev/null; then
    echo "Active window now: \"$(active_window_title)\""
  fi
  stop_last_started
  echo
  echo "What the first launch printed (its window listed the same):"
  indent <"$log"
}

echo "== The C example and the lonekeep tool"
demo_c
echo
echo "== The Python Tk example"
demo_python
