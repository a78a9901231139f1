#!/usr/bin/env bash
# Installs a build tree into a scratch prefix named only at install time and
# compares what CMake says it installed (install_manifest.txt) with what is
# there: every file lies under the prefix, and the prefix holds nothing
# else.  Then the files each built part documents are in their places.
#   check_install_prefix.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$1; work=$2
prefix="$work/prefix"
rm -rf "$work"; mkdir -p "$work"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
manifest="$build/install_manifest.txt"

outside=$(grep -v "^$prefix/" "$manifest" || true)
if [ -n "$outside" ]; then
  echo "installed outside the prefix $prefix:" >&2; echo "$outside" >&2; exit 1
fi
sort "$manifest" >"$work/manifest"
find "$prefix" \( -type f -o -type l \) | sort >"$work/found"
if ! diff -u "$work/manifest" "$work/found" >"$work/difference"; then
  echo "the prefix does not hold exactly what the manifest lists:" >&2; cat "$work/difference" >&2; exit 1
fi

# built file in the build tree | where the install puts it (a glob under the prefix)
status=0
while IFS='|' read -r built installed; do
  [ -e "$build/$built" ] || continue
  compgen -G "$prefix/$installed" >/dev/null || { echo "$built is built but $installed is not installed" >&2; status=1; }
done <<'TABLE'
bindings/blender/tirzel_blender.zip|share/tirzel/blender/tirzel_blender.zip
bindings/python/tirzel/__init__.py|lib/python3.*/dist-packages/tirzel/__init__.py
bindings/dotnet/Tirzel.xml|lib*/cli/tirzel/Tirzel.xml
tools/dds/tirzel-dds|share/tirzel/tirzel_msgs/package.xml
TABLE
[ $status = 0 ] && echo "install stays in the prefix: $(wc -l <"$work/manifest") files"
exit $status
