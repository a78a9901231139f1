#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time,
# starting from its seed corpus in fuzz/corpus/<target>/.  Fails when a
# target finds a crash, a leak, a sanitizer report or a timeout.
#   fuzz/run.sh [target...]        default: every fuzz/*_fuzzer.cpp
# Environment:
#   FUZZ_SECONDS  time per target (default 60)
#   FUZZ_RUNS     fixed number of runs per target instead of a time (optional)
#   FUZZ_BUILD    build directory (default <repo>/build/fuzz)
#   FUZZ_JOBS     build jobs (default 2)
#   FUZZ_PARALLEL targets fuzzed at the same time (default 2)
# The targets run inside a private network namespace (scripts/in-netns):
# the client's command-channel target starts host-name lookups.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD:-$root/build/fuzz}
jobs=${FUZZ_JOBS:-2}

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in "$root"/fuzz/*_fuzzer.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi

echo "== building fuzz targets in $build"
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTZL_FUZZ=ON -DTZL_BUILD_TESTS=OFF -DTZL_BUILD_TOOLS=OFF -DTZL_BUILD_BENCH=OFF \
  -DTZL_BUILD_PYTHON=OFF -DTZL_BUILD_VIEWER=OFF -DTZL_BUILD_DDS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}:abort_on_error=1
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}:halt_on_error=1

if [ -n "${FUZZ_RUNS:-}" ]; then limit=(-runs="$FUZZ_RUNS"); else limit=(-max_total_time="$seconds"); fi
parallel=${FUZZ_PARALLEL:-2}

fuzz_one() {  # target: runs it, leaves its exit status in $work/<target>.rc
  local target=$1
  local corpus="$work/corpus/$target"
  local artifacts="$build/artifacts/$target/"
  mkdir -p "$corpus" "$artifacts"
  local seeds="$root/fuzz/corpus/$target"
  [ -d "$seeds" ] || seeds=""
  local rc=0
  "$root/scripts/in-netns" "$build/fuzz/$target" "$corpus" ${seeds:+"$seeds"} "${limit[@]}" -max_len=2004 \
    -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts" -print_final_stats=1 \
    >"$work/$target.log" 2>&1 || rc=$?
  echo "$rc" >"$work/$target.rc"
}

running=0
for target in "${targets[@]}"; do
  echo "== fuzzing $target (${FUZZ_RUNS:-$seconds s}${FUZZ_RUNS:+ runs})"
  fuzz_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then wait -n || true; running=$((running - 1)); fi
done
wait

failed=()
for target in "${targets[@]}"; do
  if [ "$(cat "$work/$target.rc" 2>/dev/null || echo 1)" != 0 ]; then
    tail -n 60 "$work/$target.log"
    echo "== $target FAILED; reproducer in $build/artifacts/$target/"
    failed+=("$target")
  else
    echo "== $target:"
    grep -E '^(stat::number_of_executed_units|Done)' "$work/$target.log" || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "== fuzzing found problems in: ${failed[*]}"
  exit 1
fi
echo "== fuzzing clean"
