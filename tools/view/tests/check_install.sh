#!/usr/bin/env bash
# Installs the build tree into a scratch prefix: tirzel-view must be in bin/
# and run from there, and its page with the three.js modules it imports in
# share/tirzel-view/web.
#   check_install.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$1; work=$2
prefix="$work/prefix"
rm -rf "$work"; mkdir -p "$work"
cmake --install "$build" --prefix "$prefix" >/dev/null
web="$prefix/share/tirzel-view/web"
for file in bin/tirzel-view share/tirzel-view/web/index.html share/tirzel-view/web/app/main.js \
            share/tirzel-view/web/vendor/three/build/three.module.js \
            share/tirzel-view/web/vendor/three/build/three.core.js \
            share/tirzel-view/web/vendor/three/examples/jsm/controls/OrbitControls.js; do
  [ -e "$prefix/$file" ] || { echo "not installed: $file" >&2; exit 1; }
done
if find "$web" -name node_modules -o -name .staged | grep -q .; then
  echo "the installed page holds build leftovers" >&2; exit 1
fi
env -u LD_LIBRARY_PATH "$prefix/bin/tirzel-view" --version
echo "installed viewer ok"
