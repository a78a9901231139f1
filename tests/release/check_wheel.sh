#!/usr/bin/env bash
# The Python wheel as a user installs it: into a fresh venv that sees
# Debian's numpy, with pip and no index, then imported from outside the
# source tree and used against the packaged sample_server (from
# check_debs.sh's root) inside a private network namespace.  The sdist must
# carry the library's sources it compiles.
#   check_wheel.sh DIST_DIR WORK_DIR VERSION
set -euo pipefail
source "$(dirname "$0")/lib.sh"
dist=$1; work=$2; version=$3
debroot=$work/debroot
libdir=$debroot/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
wheel=$dist/tirzel-$version-cp311-cp311-linux_x86_64.whl
sdist=$dist/tirzel-$version.tar.gz
[ -f "$wheel" ] && [ -f "$sdist" ] || fail "no wheel or sdist of $version in $dist"
[ -x "$debroot/usr/bin/sample_server" ] || fail "run check_debs.sh first: it unpacks the sample server"

listing=$(tar tzf "$sdist")
for path in PKG-INFO setup.py pyproject.toml tirzel/__init__.py library/src/CMakeLists.txt library/include/tirzel.h \
            library/bindings/c/CMakeLists.txt library/tools/common/pcap.cpp; do
  grep -qx "tirzel-$version/$path" <<<"$listing" || fail "the sdist lacks $path"
done
metadata=$(unzip -p "$wheel" "tirzel-$version.dist-info/METADATA")
grep -qx "Version: $version" <<<"$metadata" || fail "the wheel's metadata has no Version: $version"
grep -qx "Requires-Dist: numpy" <<<"$metadata" || fail "the wheel does not declare numpy"

venv=$work/venv
rm -rf "$venv"
/usr/bin/python3 -m venv --system-site-packages "$venv"
"$venv/bin/pip" install --no-index --no-cache-dir --quiet "$wheel"
cd "$work"
output=$(LD_LIBRARY_PATH=$libdir "$source_dir/scripts/in-netns" env -u PYTHONPATH bash -c '
  "$1" --duration 8 >/dev/null & server=$!
  "$2" -c "
import tirzel
print(tirzel.__version__, tirzel.__file__)
with tirzel.Client(local=\"127.0.0.1\", server=\"127.0.0.1\") as client:
    frames = [frame.number for _, frame in zip(range(30), client.frames(timeout=5.0))]
print(len(frames), \"frames\")
"; status=$?
  kill $server 2>/dev/null; wait $server 2>/dev/null; exit $status' check "$debroot/usr/bin/sample_server" "$venv/bin/python") ||
  fail "the installed package failed: $output"
read -r got_version location <<<"$(head -n1 <<<"$output")"
[ "$got_version" = "$version" ] || fail "tirzel.__version__ is $got_version"
case $location in "$venv"/*) ;; *) fail "tirzel was imported from $location, not from the venv" ;; esac
grep -qx "30 frames" <<<"$output" || fail "the client did not receive 30 frames: $output"
echo "wheel: tirzel $got_version from the venv received 30 frames"
