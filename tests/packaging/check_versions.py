#!/usr/bin/env python3
"""Every place that states the release's version states the one in the file
VERSION: what CMake, pkg-config, the C interface, the C++ classes, the
Python package, the .NET assembly, the Blender add-on, the ROS 2 message
package and the change log say.

    check_versions.py SOURCE_DIR BUILD_DIR LIBTIRZEL [PYTHON_PACKAGE_DIR] [ASSEMBLY]

The last two are empty when their part is not built; MCS and MONO in the
environment name the compiler and runtime that read the assembly's version
(mcs and mono from PATH by default).
"""
import ast
import ctypes
import os
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SOURCE, BUILD, LIBTIRZEL = (Path(a).resolve() for a in sys.argv[1:4])
PYTHON_PACKAGE = sys.argv[4] if len(sys.argv) > 4 else ""
ASSEMBLY = str(Path(sys.argv[5]).resolve()) if len(sys.argv) > 5 and sys.argv[5] else ""
RELEASE = (SOURCE / "VERSION").read_text().strip()


def first_match(path, pattern):
    match = re.search(pattern, Path(path).read_text(), re.M)
    return match.group(1) if match else "(none in %s)" % path


def cmake_project():
    return first_match(BUILD / "CMakeCache.txt", r"^CMAKE_PROJECT_VERSION:\w+=(.*)$")


def pkg_config(name):
    return lambda: first_match(next(BUILD.rglob(name + ".pc")), r"^Version: (.*)$")


def c_interface():
    number = ctypes.CDLL(str(LIBTIRZEL)).tzl_version()
    return "%d.%d.%d" % (number >> 16, (number >> 8) & 0xFF, number & 0xFF)


def python(expression):
    def read():
        env = dict(os.environ, PYTHONPATH=PYTHON_PACKAGE, PYTHONDONTWRITEBYTECODE="1")
        return subprocess.run(["/usr/bin/python3", "-c", "import tirzel; print(%s)" % expression], env=env,
                              check=True, capture_output=True, text=True).stdout.strip()
    return read


def python_distribution():
    """The version setup.py gives the wheel and the sdist, from the last line it prints."""
    output = subprocess.run(["/usr/bin/python3", "setup.py", "--version"], cwd=SOURCE / "bindings" / "python",
                            check=True, capture_output=True, text=True).stdout
    return output.strip().splitlines()[-1]


def dotnet_assembly():
    with tempfile.TemporaryDirectory() as work:
        program = Path(work) / "version.cs"
        program.write_text("class P { static void Main(string[] a) { System.Console.Write("
                           "System.Reflection.AssemblyName.GetAssemblyName(a[0]).Version); } }")
        subprocess.run([os.environ.get("MCS", "mcs"), "-nologo", "-out:%s/version.exe" % work, str(program)], check=True)
        return subprocess.run([os.environ.get("MONO", "mono"), "%s/version.exe" % work, ASSEMBLY],
                              check=True, capture_output=True, text=True).stdout.strip()


def blender_add_on():
    tree = ast.parse((SOURCE / "bindings/blender/tirzel_blender/__init__.py").read_text())
    for node in ast.walk(tree):
        if isinstance(node, ast.Assign) and getattr(node.targets[0], "id", None) == "bl_info":
            return ".".join(map(str, ast.literal_eval(node.value)["version"]))
    return "(no bl_info)"


def change_log():
    """The newest release the change log describes (its first version heading)."""
    return first_match(SOURCE / "CHANGELOG.md", r"^## \[(\d[^\]]*)\]")


class OneVersion(unittest.TestCase):
    def test_every_place_states_the_release_in_VERSION(self):
        self.assertRegex(RELEASE, r"^\d+\.\d+\.\d+$")
        four_parts = RELEASE + ".0"  # .NET and the C++ classes count four parts
        places = [
            ("CMake project", cmake_project, RELEASE),
            ("pkg-config TirzelLib", pkg_config("TirzelLib"), RELEASE),
            ("pkg-config tirzel", pkg_config("tirzel"), RELEASE),
            ("tzl_version()", c_interface, RELEASE),
            ("ROS 2 package tirzel_msgs",
             lambda: first_match(SOURCE / "tools/dds/tirzel_msgs/package.xml", r"<version>(.*)</version>"), RELEASE),
            ("Blender bl_info", blender_add_on, RELEASE),
            ("CHANGELOG.md", change_log, RELEASE),
            ("setup.py", python_distribution, RELEASE),
        ]
        if PYTHON_PACKAGE:
            places += [("tirzel.__version__", python("tirzel.__version__"), RELEASE),
                       ("TirzelHelper::TirzelVersion", python("'%d.%d.%d.%d' % tirzel.library_version"), four_parts)]
        if ASSEMBLY:
            places.append(("Tirzel.dll", dotnet_assembly, four_parts))
        for place, read, expected in places:
            with self.subTest(place):
                self.assertEqual(read(), expected)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
