#!/usr/bin/env bash
# Runs the C guide's quick start (examples/poll_frames.c) against the sample
# server: it must print ever newer frames of three bodies, arriving in order,
# then how many it skipped, and exit 0.
#   run_poll_frames.sh SAMPLE_SERVER POLL_FRAMES
set -euo pipefail
sample_server=$1; poll_frames=$2
work=$(mktemp -d)
"$sample_server" --local 127.0.0.1 --rate 240 >"$work/server.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 300); do grep -q streaming "$work/server.log" && break; sleep 0.1; done
status=0
"$poll_frames" >"$work/out" || status=$?
head -3 "$work/out"; tail -2 "$work/out"
[ "$status" = 0 ] || { echo "poll_frames exited with $status"; exit 1; }
grep -vqE '^(frame [0-9]+: 3 rigid bodies, arrived at [0-9]+ ns|no frame within 1 s|skipped [0-9]+ frames)$' "$work/out" \
  && { echo "an unexpected line"; exit 1; }
[ "$(grep -c '' "$work/out")" = 101 ] || { echo "not 100 polls and the count"; exit 1; }
tail -1 "$work/out" | grep -q '^skipped [0-9]* frames$' || { echo "the skipped count is not last"; exit 1; }
# Each poll on a loaded machine may time out while the server starts; most
# of the 100 must bring a frame.
frames=$(grep -c '^frame' "$work/out" || true)
[ "$frames" -ge 50 ] || { echo "only $frames of 100 polls brought a frame"; exit 1; }
for field in 2 8; do  # frame numbers and arrival times
  values=$(grep '^frame' "$work/out" | tr -d ':' | cut -d' ' -f$field)
  [ "$values" = "$(sort -n -u <<<"$values")" ] || { echo "field $field does not rise from frame to frame"; exit 1; }
done
echo "poll_frames ok: $frames frames"
