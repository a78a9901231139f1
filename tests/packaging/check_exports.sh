#!/usr/bin/env bash
# Every symbol the shared library exports must belong to one of the four
# public classes; everything else stays hidden.
set -euo pipefail
lib=$1
symbols=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | c++filt)
[ -n "$symbols" ] || { echo "no exported symbols in $lib"; exit 1; }
strays=$(printf '%s\n' "$symbols" | grep -vE '^(TirzelServer|TirzelClient|TirzelHelper|SpaceTime)::' \
  | grep -vE '^(_init|_fini|_edata|_end|__bss_start)$' || true)
if [ -n "$strays" ]; then
  echo "symbols exported outside the four public classes:"; printf '%s\n' "$strays"; exit 1
fi
for cls in TirzelServer TirzelClient TirzelHelper SpaceTime; do
  printf '%s\n' "$symbols" | grep -q "^$cls::" || { echo "nothing of $cls exported"; exit 1; }
done
echo "exports ok: $(printf '%s\n' "$symbols" | wc -l) symbols"
