#!/usr/bin/env bash
# The Debian packages as a user installs them: unpacked into a scratch root,
# their control fields and files checked, lintian run over them, and the
# README's C client built against them with pkg-config and run against the
# packages' own sample_server inside a private network namespace.
#   check_debs.sh DIST_DIR WORK_DIR VERSION    (leaves the root in WORK_DIR/debroot)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
dist=$1; work=$2; version=$3
debroot=$work/debroot
libdir=$debroot/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
rm -rf "$debroot"; mkdir -p "$debroot"

for package in libtirzel1 libtirzel-dev tirzel-tools; do
  dpkg-deb -x "$dist/${package}_${version}-1_amd64.deb" "$debroot"
done

# package | field | what it must hold (an extended regular expression)
while IFS='|' read -r package field pattern; do
  value=$(dpkg-deb -f "$dist/${package}_${version}-1_amd64.deb" "$field")
  grep -qE "$pattern" <<<"$value" || fail "$package: $field is '$value', which does not match $pattern"
done <<TABLE
libtirzel1|Version|^$version-1\$
libtirzel1|Depends|libc6 \\(>= [0-9.]+\\).*libstdc\\+\\+6
libtirzel1|Multi-Arch|^same\$
libtirzel-dev|Depends|libtirzel1 \\(= $version-1\\)
tirzel-tools|Depends|libtirzel1 \\(>= $version\\)
tirzel-tools|Depends|libc6
TABLE

# what a user finds where Debian puts it
for path in usr/include/tirzel.h usr/include/TirzelLib.h \
    usr/lib/x86_64-linux-gnu/pkgconfig/tirzel.pc usr/lib/x86_64-linux-gnu/pkgconfig/TirzelLib.pc \
    usr/lib/x86_64-linux-gnu/cmake/TirzelLib/TirzelLibConfig.cmake \
    usr/bin/sample_server usr/bin/tirzel-inspect usr/bin/tirzel-view usr/bin/tirzel-dds \
    usr/share/tirzel-view/web/index.html usr/lib/x86_64-linux-gnu/wireshark/plugins/tirzel.lua \
    usr/share/doc/libtirzel1/copyright usr/share/doc/tirzel-tools/changelog.Debian.gz; do
  [ -e "$debroot/$path" ] || fail "no package installs /$path"
done
for library in libtirzel libTirzelLib; do
  soname=$(objdump -p "$libdir/$library.so" | awk '/SONAME/ {print $2}')
  [ "$soname" = "$library.so.1" ] || fail "$library.so has the soname '$soname'"
done
for binary in "$debroot"/usr/bin/* "$libdir"/lib*.so.1; do
  if objdump -p "$binary" 2>/dev/null | grep -qE 'RPATH|RUNPATH'; then fail "$binary carries a library search path"; fi
done

lintian --fail-on error --suppress-tags no-manual-page "$dist"/*.deb || fail "lintian reports errors"

export PKG_CONFIG_PATH=$libdir/pkgconfig
case "$(pkg-config --variable=includedir tirzel)" in
  "$debroot"/*) ;;
  *) fail "tirzel.pc does not follow the root it was unpacked into" ;;
esac
[ "$(pkg-config --modversion tirzel)" = "$version" ] || fail "pkg-config says tirzel $(pkg-config --modversion tirzel)"
cc -std=c99 -pedantic -Wall -Werror "$source_dir/examples/minimal_client.c" -o "$work/minimal_client_c" \
  $(pkg-config --cflags --libs tirzel)
LD_LIBRARY_PATH=$libdir "$debroot/usr/bin/sample_server" --version | grep -qF "TirzelLib $version" ||
  fail "the packaged sample_server does not say TirzelLib $version"
output=$(LD_LIBRARY_PATH=$libdir "$source_dir/scripts/in-netns" bash -c '
  "$1" --duration 6 >/dev/null & server=$!
  "$2"; status=$?
  wait $server; exit $status' check "$debroot/usr/bin/sample_server" "$work/minimal_client_c") ||
  fail "the C client against the packaged sample_server failed: $output"
frames=$(grep -c '^frame [0-9]*:' <<<"$output" || true)
[ "$frames" -ge 24 ] || fail "only $frames frames reached the C client"
echo "debs: $frames frames from the packaged sample_server"
