#!/usr/bin/env bash
# The NuGet package as a .NET user gets it: its manifest and parts, then the
# assembly and the linux-x64 native library laid out as a RID-specific
# restore lays them out (side by side in the program's folder), and a Mono
# program compiled against the package's assembly that finds libtirzel.so
# there with no LD_LIBRARY_PATH, run against the packaged sample_server.
#   check_nupkg.sh DIST_DIR WORK_DIR VERSION
set -euo pipefail
source "$(dirname "$0")/lib.sh"
dist=$1; work=$2; version=$3
debroot=$work/debroot
package=$work/nupkg app=$work/nupkg-app
rm -rf "$package" "$app"; mkdir -p "$package" "$app"
unzip -q "$dist/Tirzel.$version.nupkg" -d "$package"
for path in Tirzel.nuspec "[Content_Types].xml" _rels/.rels lib/net45/Tirzel.dll lib/net45/Tirzel.xml \
            runtimes/linux-x64/native/libtirzel.so runtimes/win-x64/native/tirzel.dll; do
  [ -f "$package/$path" ] || fail "the package lacks $path"
done
/usr/bin/python3 - "$package" "$version" <<'PY' || fail "the manifest or documentation is wrong"
import os, sys, xml.etree.ElementTree as ET
package, version = sys.argv[1:]
ns = {"n": "http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd"}
meta = ET.parse(package + "/Tirzel.nuspec").getroot().find("n:metadata", ns)
fields = {name: (meta.findtext("n:" + name, namespaces=ns) or "").strip()
          for name in ("id", "version", "license", "description", "projectUrl", "authors")}
assert fields["id"] == "Tirzel" and fields["version"] == version, fields
assert all(fields.values()), fields
license = meta.find("n:license", ns)
assert license.get("type") != "file" or os.path.isfile(package + "/" + fields["license"]), license.attrib
members = [m.get("name") for m in ET.parse(package + "/lib/net45/Tirzel.xml").getroot().iter("member")]
assert "E:Tirzel.Client.FrameReceived" in members and any(m.startswith("M:Tirzel.Client.") for m in members), members[:5]
PY
file -b "$package/runtimes/linux-x64/native/libtirzel.so" | grep -q 'ELF 64-bit.*x86-64' || fail "libtirzel.so is not for linux-x64"
file -b "$package/runtimes/win-x64/native/tirzel.dll" | grep -q 'PE32+.*x86-64' || fail "tirzel.dll is not for win-x64"

cp "$package/lib/net45/Tirzel.dll" "$package/lib/net45/Tirzel.xml" "$package/runtimes/linux-x64/native/libtirzel.so" "$app/"
cat >"$app/Program.cs" <<'CS'
using System;
static class Program {
    static int Main() {
        int frames = 0;
        using (var client = new Tirzel.Client("127.0.0.1", "127.0.0.1")) {
            client.FrameReceived += f => System.Threading.Interlocked.Increment(ref frames);
            Console.WriteLine(client.Models().Length + " models");
            System.Threading.Thread.Sleep(2000);
        }
        Console.WriteLine("Tirzel " + typeof(Tirzel.Client).Assembly.GetName().Version);
        Console.WriteLine(frames + " frames");
        return frames > 0 ? 0 : 1;
    }
}
CS
mcs -nologo -warnaserror+ -r:"$app/Tirzel.dll" -out:"$app/Program.exe" "$app/Program.cs"
output=$(cd "$app" && "$source_dir/scripts/in-netns" env -u LD_LIBRARY_PATH bash -c '
  LD_LIBRARY_PATH=$1 "$2" --rate 100 >server.log 2>&1 & server=$!
  for _ in $(seq 100); do grep -q streaming server.log && break; sleep 0.1; done
  mono Program.exe; status=$?
  kill $server; wait $server 2>/dev/null; exit $status' check "$debroot/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)" \
  "$debroot/usr/bin/sample_server") || fail "the Mono program failed: $output"
grep -qx "Tirzel $version.0" <<<"$output" || fail "the assembly is not $version.0: $output"
grep -qx "5 models" <<<"$output" || fail "the program got no model definitions: $output"
echo "nupkg: $(grep frames <<<"$output") through the package's own libtirzel.so"
