#!/usr/bin/env bash
# The Windows cross build configures with the toolchain file and no other
# option, skipping what cannot be built for Windows, and builds the
# README's two programs (and with them the DLL).
#   check_mingw_default.sh SOURCE_DIR WORK_DIR     (exit 77: MinGW-w64 missing)
set -euo pipefail
src=$1; work=$2
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null && ! command -v x86_64-w64-mingw32-g++ >/dev/null; then
  echo "MinGW-w64 is not installed (scripts/deps ensure windows)"
  exit 77
fi
rm -rf "$work"; mkdir -p "$work"
if ! cmake -S "$src" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" >"$work/configure.log" 2>&1; then
  cat "$work/configure.log"
  exit 1
fi
grep -E 'Skipping|TirzelLib .*: building' "$work/configure.log"
cmake --build "$work/build" -j2 --target minimal_server minimal_client >"$work/build.log" 2>&1 || { tail -40 "$work/build.log"; exit 1; }
ls "$work/build/examples/minimal_client.exe" "$work/build/TirzelLib.dll"
echo "default MinGW configure ok"
