#!/usr/bin/env bash
# The C library exports exactly the functions that tirzel.h declares:
# nothing of the C++ classes, the standard library or the platform layer.
set -euo pipefail
lib=$1; header=$2
exported=$(nm -D --defined-only "$lib" | awk 'NF == 3 {print $3}' | sort)
declared=$(grep -oE 'TZL_C_API[^(]*\(' "$header" | grep -oE 'tzl_[a-z0-9_]+\($' | tr -d '(' | sort)
[ -n "$declared" ] || { echo "no declarations found in $header"; exit 1; }
# Every function and callback type names the calling convention, so that a
# host whose compiler defaults to another one still calls them correctly.
unnamed=$(grep -nE '^TZL_C_API |^typedef [^;]*\(\*' "$header" | grep -v 'TZL_CALL' || true)
if [ -n "$unnamed" ]; then
  echo "declared without TZL_CALL:"; echo "$unnamed"
  exit 1
fi
if [ "$exported" != "$declared" ]; then
  echo "exported but not declared:"; comm -23 <(echo "$exported") <(echo "$declared")
  echo "declared but not exported:"; comm -13 <(echo "$exported") <(echo "$declared")
  exit 1
fi
echo "exports ok: $(echo "$exported" | wc -l) tzl_ functions"
