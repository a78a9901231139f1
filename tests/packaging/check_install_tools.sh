#!/usr/bin/env bash
# Installs a build tree that built the tools into a scratch prefix named
# only at install time.  The installed programs must be there, find the
# installed library through their RPATH (no LD_LIBRARY_PATH, no ldconfig)
# and answer --version with the library's and the protocol's versions.
#   check_install_tools.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$1; work=$2
prefix="$work/prefix"
rm -rf "$work"; mkdir -p "$work"
cmake --install "$build" --prefix "$prefix" >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
programs=(tirzel-inspect sample_server)
[ -e "$build/tools/osc/tirzel-osc" ] && programs+=(tirzel-osc)  # built where liblo is
for program in "${programs[@]}"; do
  path="$prefix/bin/$program"
  [ -x "$path" ] || { echo "$program was not installed into $prefix/bin" >&2; exit 1; }
  library=$(env -u LD_LIBRARY_PATH ldd "$path" | awk '/libTirzelLib/ {print $3}')
  case "$library" in
    "$prefix"/*) ;;
    *) echo "$program loads the library from '$library', not from $prefix" >&2; exit 1 ;;
  esac
  text=$(env -u LD_LIBRARY_PATH "$path" --version)
  echo "$text"
  for word in "$program $version" "TirzelLib $version" "protocol version 1.1.0.0"; do
    grep -qF "$word" <<<"$text" || { echo "$program --version does not say \"$word\"" >&2; exit 1; }
  done
done
echo "installed tools ok"
