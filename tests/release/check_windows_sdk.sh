#!/usr/bin/env bash
# The Windows SDK as a Windows developer uses it: its files; tirzel.dll
# needing no DLL but Windows' own; tirzel.def listing every function the
# header declares; tirzel.lib accepted by an MSVC-compatible linker
# (lld-link, with an object compiled for the MSVC target); and the README's
# C client built by MinGW against lib/tirzel.lib and run under Wine against
# the packaged sample_server inside a private network namespace.
#   check_windows_sdk.sh DIST_DIR WORK_DIR VERSION
set -euo pipefail
source "$(dirname "$0")/lib.sh"
dist=$1; work=$2; version=$3
debroot=$work/debroot
unpacked=$work/windows-sdk
rm -rf "$unpacked"; mkdir -p "$unpacked"
unzip -q "$dist/tirzel-$version-windows-x64.zip" -d "$unpacked"
sdk=$unpacked/tirzel-$version-windows-x64
for path in bin/tirzel.dll include/tirzel.h lib/tirzel.def lib/tirzel.lib dotnet/Tirzel.dll dotnet/Tirzel.xml README.txt; do
  [ -f "$sdk/$path" ] || fail "the SDK lacks $path"
done

imports=$(x86_64-w64-mingw32-objdump -p "$sdk/bin/tirzel.dll" | sed -n 's/^[[:space:]]*DLL Name: //p')
if grep -qiE '^(libstdc|libgcc|libwinpthread)' <<<"$imports"; then fail "tirzel.dll imports a MinGW runtime: $imports"; fi
declared=$(grep -h 'TZL_C_API' "$sdk/include/tirzel.h" | grep -o 'tzl_[a-z0-9_]*(' | tr -d '(' | sort -u)
listed=$(sed -n 's/^[[:space:]]*\(tzl_[a-z0-9_]*\)$/\1/p' "$sdk/lib/tirzel.def" | sort -u)
missing=$(comm -23 <(echo "$declared") <(echo "$listed"))
[ -z "$missing" ] || fail "tirzel.def lacks functions tirzel.h declares: $missing"

# An MSVC-style link: an object for the MSVC target, a DLL with no C runtime.
mkdir -p "$unpacked/msvc"
printf '#include <tirzel.h>\n__declspec(dllexport) uint32_t probe(void) { return tzl_version(); }\n' >"$unpacked/msvc/probe.c"
clang --target=x86_64-pc-windows-msvc -ffreestanding -I"$sdk/include" -c "$unpacked/msvc/probe.c" -o "$unpacked/msvc/probe.obj"
lld-link /nologo /dll /noentry /nodefaultlib /out:"$unpacked/msvc/probe.dll" "$unpacked/msvc/probe.obj" "$sdk/lib/tirzel.lib" ||
  fail "lld-link refuses lib/tirzel.lib"
x86_64-w64-mingw32-objdump -p "$unpacked/msvc/probe.dll" | grep -qi 'DLL Name: tirzel.dll' ||
  fail "the DLL linked against tirzel.lib does not import tirzel.dll"

app=$unpacked/app
mkdir -p "$app"
x86_64-w64-mingw32-gcc -std=c99 -Wall -Werror -static-libgcc -I"$sdk/include" "$source_dir/examples/minimal_client.c" \
  "$sdk/lib/tirzel.lib" -o "$app/minimal_client.exe"
cp "$sdk/bin/tirzel.dll" "$app/"
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
output=$(LD_LIBRARY_PATH=$debroot/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH) "$source_dir/scripts/in-netns" bash -c '
  wine=$1 server=$2 client=$3
  wineserver=$(dirname "$wine")/wineserver; [ -x "$wineserver" ] || wineserver=wineserver
  "$wineserver" -k 2>/dev/null; "$wineserver" -p
  "$wine" wineboot --init >/dev/null 2>&1 || true
  "$server" --duration 8 >/dev/null & pid=$!
  timeout 120 "$wine" "$client"; status=$?
  kill $pid 2>/dev/null; wait $pid 2>/dev/null; "$wineserver" -k 2>/dev/null; exit $status' \
  check "$wine" "$debroot/usr/bin/sample_server" "$app/minimal_client.exe") || fail "the MinGW client under Wine failed: $output"
frames=$(grep -c '^frame [0-9]*:' <<<"$output" || true)
[ "$frames" -ge 24 ] || fail "only $frames frames reached the client under Wine"
echo "windows sdk: lld-link accepts tirzel.lib; the MinGW client under Wine got $frames frames"
