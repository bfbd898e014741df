#!/usr/bin/env bash
# Demonstration: the C example launched twice under one name. The second
# launch forwards its arguments to the first and quits; the lonekeep tool
# then shows the instance and sends one more request. Stops by itself.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" >/dev/null

example=build/examples/single_instance_c
tool=build/tools/lonekeep
export LONEKEEP_EXAMPLE_NAME="lonekeep-demo-$$"
export LC_ALL=C.UTF-8
log=$(mktemp)
first=
trap '[ -n "$first" ] && kill "$first" 2>/dev/null; rm -f "$log"' EXIT

echo "\$ single_instance_c &                       # first launch"
"$example" >"$log" &
first=$!
# Requests count from the moment the primary has registered its handler.
for _ in $(seq 200); do grep -q "waiting" "$log" && break; sleep 0.05; done

echo "\$ single_instance_c report.txt \"día 2.txt\"  # second launch"
"$example" report.txt "día 2.txt" | sed 's/^/  /'

echo "\$ lonekeep send $LONEKEEP_EXAMPLE_NAME argument \"from the command line\""
"$tool" send "$LONEKEEP_EXAMPLE_NAME" argument "from the command line"
echo "\$ lonekeep status $LONEKEEP_EXAMPLE_NAME"
"$tool" status "$LONEKEEP_EXAMPLE_NAME" | sed 's/^/  /'

for _ in $(seq 200); do grep -q "from the command line" "$log" && break; sleep 0.05; done
kill -TERM "$first"
wait "$first"
echo
echo "What the first launch printed:"
sed 's/^/  /' "$log"
