#!/usr/bin/env bash
# Runs the README's two programs against each other: the client must print
# the server's frames, in order, and end by itself.
#   run_minimal_pair.sh MINIMAL_SERVER MINIMAL_CLIENT
set -euo pipefail
server=$1; client=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$server" &
server_pid=$!
sleep 0.3
status=0
"$client" >"$out" || status=$?
wait "$server_pid" || { echo "minimal_server failed"; exit 1; }
cat "$out"
[ "$status" = 0 ] || { echo "minimal_client exited with $status"; exit 1; }
frames=$(grep -c '^frame [0-9]*: 1 marker sets, 0 rigid bodies$' "$out" || true)
# 2 s at 120 Hz would be 240; on a loaded machine the server's sleeps run
# long and it sends fewer, so a tenth of that is enough.
[ "$frames" -ge 24 ] || { echo "only $frames frames arrived"; exit 1; }
numbers=$(sed -n 's/^frame \([0-9]*\):.*/\1/p' "$out")
[ "$numbers" = "$(sort -n <<<"$numbers")" ] || { echo "frames out of order"; exit 1; }
echo "minimal pair ok: $frames frames"
