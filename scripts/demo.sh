#!/usr/bin/env bash
# A primary instance and a secondary instance handing it a request.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" >/dev/null

peer=build/tests/cpp/lk_peer
name="lonekeep-demo-$$"

exec 3< <(sleep 2)
"$peer" "$name" --listen open --hold <&3 | sed 's/^/[first]  /' &
sleep 0.5
"$peer" "$name" --send open "report.txt, opened from a second launch" | sed 's/^/[second] /'
wait
