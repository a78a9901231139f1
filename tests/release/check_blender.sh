#!/usr/bin/env bash
# The Blender add-on zip as an animator installs it: into a factory-settings
# Blender with its own user folders and no PYTHONPATH, through Preferences'
# install operator, then enabled and connected to the packaged sample server
# inside a private network namespace; the tirzel package must come from
# the zip.  A copy whose module says it was built for another Python must
# be refused at enable time with a message saying what to do.
#   check_blender.sh DIST_DIR WORK_DIR VERSION
set -euo pipefail
source "$(dirname "$0")/lib.sh"
dist=$1; work=$2; version=$3
debroot=$work/debroot
zip=$dist/tirzel_blender-$version.zip
session=$(dirname "$0")/blender_session.py
blender_run() {  # name zip expectation [sample_server]
  local user=$work/blender/$1
  rm -rf "$user"; mkdir -p "$user"
  BLENDER_USER_SCRIPTS=$user/scripts BLENDER_USER_CONFIG=$user/config \
    LD_LIBRARY_PATH=$debroot/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH) \
    "$source_dir/scripts/in-netns" env -u PYTHONPATH bash -c '
      [ -n "$4" ] && { "$4" --duration 40 >/dev/null & }
      unset LD_LIBRARY_PATH  # Blender itself runs as installed
      timeout 180 blender -b --factory-startup --python-exit-code 1 --python "$1" -- "$2" "$5" "$3"' \
      check "$session" "$2" "$3" "${4:-}" "$version"
}

unzip -l "$zip" | grep -q 'tirzel_blender/modules/tirzel/_tirzel' || fail "the zip carries no tirzel module"
output=$(blender_run works "$zip" works "$debroot/usr/bin/sample_server" 2>&1) || fail "enabling and connecting failed: $output"
grep '^CONNECTED' <<<"$output" || fail "Blender did not connect: $output"

misfit=$work/blender/misfit
rm -rf "$misfit"; mkdir -p "$misfit"
(cd "$misfit" && unzip -q "$zip" && sed -i 's/"python": "[0-9.]*"/"python": "3.99"/' tirzel_blender/modules/built_for.json &&
 zip -q -r tirzel_blender-misfit.zip tirzel_blender)
output=$(blender_run refused "$misfit/tirzel_blender-misfit.zip" refused 2>&1) || fail "the misfit zip was not refused as expected: $output"
grep '^REFUSED' <<<"$output"
