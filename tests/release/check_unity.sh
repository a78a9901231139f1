#!/usr/bin/env bash
# The Unity package's layout as Unity's Package Manager reads a tarball:
# package/package.json with name, version and the oldest Unity, a .meta with
# a GUID of its own beside every file and folder Unity imports (a package
# from a tarball is read-only, so Unity cannot make them), each native
# plug-in marked for its platform and CPU alone, and the game-loop sample
# under Samples~/ where package.json says.
#   check_unity.sh DIST_DIR WORK_DIR VERSION
set -euo pipefail
source "$(dirname "$0")/lib.sh"
dist=$1; work=$2; version=$3
unpacked=$work/unity
rm -rf "$unpacked"; mkdir -p "$unpacked"
tar xzf "$dist/com.tirzel.client-$version.tgz" -C "$unpacked"
package=$unpacked/package
[ -d "$package" ] || fail "the tarball has no top folder package/"
/usr/bin/python3 - "$package" "$version" <<'PY' || fail "the package is not laid out as Unity reads it"
import json, os, re, sys
from pathlib import Path
package, version = Path(sys.argv[1]), sys.argv[2]
manifest = json.loads((package / "package.json").read_text())
assert manifest["name"] == "com.tirzel.client" and manifest["version"] == version, manifest
assert re.fullmatch(r"\d{4}\.\d+", manifest["unity"]), manifest.get("unity")
for sample in manifest["samples"]:
    assert sample["path"].startswith("Samples~/") and any((package / sample["path"]).glob("*.cs")), sample

guids = {}
for path in sorted(package.rglob("*")):
    relative = path.relative_to(package)
    if relative.parts[0] == "Samples~" or path.suffix == ".meta":
        continue
    meta = path.with_name(path.name + ".meta")
    assert meta.is_file(), f"{relative} has no .meta"
    text = meta.read_text()
    guid = re.search(r"^guid: ([0-9a-f]{32})$", text, re.M).group(1)
    assert guid not in guids, f"{relative} and {guids.get(guid)} share a GUID"
    guids[guid] = relative
    assert ("folderAsset: yes" in text) == path.is_dir(), relative
for meta in package.rglob("*.meta"):
    assert Path(str(meta)[:-5]).exists(), f"{meta} describes nothing"

def platforms(meta):
    """platform -> (enabled, CPU) from a plug-in's import settings."""
    found = {}
    for platform, body in re.findall(r"- first:\n\s+(\S*: ?\S*)\n\s+second:\n((?:\s{6,}.*\n)+)", meta.read_text()):
        enabled = re.search(r"enabled: (\d)", body).group(1) == "1"
        cpu = re.search(r"CPU: (\S+)", body)
        found[platform.replace(" ", "")] = (enabled, cpu.group(1) if cpu else None)
    return found

runtime = package / "Runtime"
assert (runtime / "Tirzel.dll").is_file() and (runtime / "Tirzel.xml").is_file()
assert platforms(runtime / "Tirzel.dll.meta")["Any:"][0], "the assembly is not enabled for every platform"
expected = {"Linux/x86_64/libtirzel.so": "Standalone:Linux64", "Windows/x86_64/tirzel.dll": "Standalone:Win64"}
for plugin, platform in expected.items():
    settings = platforms(runtime / "Plugins" / (plugin + ".meta"))
    assert settings[platform] == (True, "x86_64"), (plugin, settings)
    others = [p for p in expected.values() if p != platform] + ["Any:"]
    assert not any(settings[p][0] for p in others), (plugin, settings)
PY
file -b "$package/Runtime/Plugins/Linux/x86_64/libtirzel.so" | grep -q 'ELF 64-bit.*x86-64' || fail "the Linux plug-in is not x86-64"
file -b "$package/Runtime/Plugins/Windows/x86_64/tirzel.dll" | grep -q 'PE32+.*x86-64' || fail "the Windows plug-in is not x86-64"
echo "unity: package.json, $(find "$package" -name '*.meta' | wc -l) .meta files and both plug-ins in place"
