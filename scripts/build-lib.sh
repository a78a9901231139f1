# Shared by scripts/demo and scripts/test (sourced, not run).

# configure BUILD_DIR cmake-args...: configures whenever it is asked to, so a
# tree left incomplete by an earlier failure is repaired.  CMake's own
# output is shown only when it fails, apart from its "Skipping" lines.
configure() {
  local build=$1; shift
  local log="$build.configure.log"
  mkdir -p "$(dirname "$build")"
  if ! cmake -S "$root" -B "$build" "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "==== configure failed (log: $log)" >&2
    return 1
  fi
  grep -E 'Skipping' "$log" | sed 's/^-- /==== /' || true
}

# build_targets BUILD_DIR [target...]: one progress line per finished
# target; the full log is printed when the build fails.
build_targets() {
  local build=$1; shift
  local args=() log="$build.build.log"
  [ $# -gt 0 ] && args=(--target "$@")
  local jobs
  jobs=$(nproc 2>/dev/null || echo 2)
  local status=0
  cmake --build "$build" -j"$jobs" "${args[@]}" 2>&1 | tee "$log" |
    { grep --line-buffered -E '^\[ *[0-9]+%\] Built target' || true; } || status=$?
  if [ "$status" != 0 ]; then
    grep -vE '^\[ *[0-9]+%\] (Building|Linking|Built)' "$log" | tail -60 >&2
    echo "==== build failed (log: $log)" >&2
    return 1
  fi
}
