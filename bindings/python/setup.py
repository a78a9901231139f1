"""Builds the extension tirzel._tirzel for `pip install ./bindings/python`.

The extension carries its own static copy of the library: the library's
sources, as listed in src/CMakeLists.txt, are compiled into it, so an
installed package needs nothing else.
"""
import atexit
import os
import re
import shutil
import sys
import tempfile
from pathlib import Path

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
from setuptools import setup

HERE = Path(__file__).resolve().parent
# In a checkout the library is two folders up; an sdist carries a copy of
# what the package compiles in its folder library/.
ROOT = HERE / "library" if (HERE / "library").is_dir() else HERE.parent.parent


def release_version():
    """The release's version, as the C header that the library is built with declares it."""
    header = (ROOT / "include" / "tirzel.h").read_text()
    return ".".join(re.search(r"#define TZL_VERSION_%s (\d+)" % part, header).group(1)
                    for part in ("MAJOR", "MINOR", "PATCH"))


def listed_sources(cmake, *variables):
    """The source files that set(VARIABLE ...) lists in a CMake file, as written there."""
    if not cmake.exists():
        sys.exit(f"tirzel: the library sources are not next to {HERE} (install from a TirzelLib checkout)")
    text = cmake.read_text()
    return [name for variable in variables
            for name in re.search(r"set\(%s\s+(.*?)\)" % variable, text, re.S).group(1).split()]


def library_sources():
    """The library's source files and those of its C interface, which the
    package's clients and servers run on."""
    platform = "TZL_WIN32_SOURCES" if sys.platform == "win32" else "TZL_POSIX_SOURCES"
    library = listed_sources(ROOT / "src" / "CMakeLists.txt", "TZL_SOURCES", platform)
    c_interface = listed_sources(ROOT / "bindings" / "c" / "CMakeLists.txt", "TZL_CAPI_SOURCES")
    return [relative(ROOT / "src" / name) for name in library] + [relative(ROOT / name) for name in c_interface]


def relative(path):
    """setuptools takes sources only as paths relative to this directory."""
    return os.path.relpath(path, HERE).replace(os.sep, "/")


class BuildOutsideTheSources(build_ext):
    """Names each object after its source's path with every ".." as "up":
    the library's sources are "../../src/...", whose objects would otherwise
    land beside the sources instead of in the build folder."""

    def build_extensions(self):
        name_objects = self.compiler.object_filenames

        def object_filenames(sources, strip_dir=0, output_dir=""):
            inside = [os.path.join(*["up" if part == ".." else part for part in Path(name).parts]) for name in sources]
            return name_objects(inside, strip_dir, output_dir)

        self.compiler.object_filenames = object_filenames
        super().build_extensions()


# pip builds in this folder: the build and the package's metadata go to a
# folder of their own outside it, removed when the build ends, so that an
# install leaves the checkout as it was.
BUILD = tempfile.mkdtemp(prefix="tirzel-build-")
atexit.register(shutil.rmtree, BUILD, ignore_errors=True)

# The library's sources take a minute or more one after the other: compile
# them on every core (NPY_NUM_BUILD_JOBS=N sets how many).
ParallelCompile("NPY_NUM_BUILD_JOBS").install()
print(f"tirzel: building for {sys.executable} (Python {sys.version.split()[0]})")
extension = Pybind11Extension(
    "tirzel._tirzel",
    sorted(relative(p) for p in (HERE / "src").glob("*.cpp"))
    + [relative(ROOT / "tools/common" / name) for name in ("pcap.cpp", "frame_clock.cpp")]
    + library_sources(),
    include_dirs=[str(ROOT / "include"), str(ROOT / "src"), str(ROOT / "tools/common")],
    # The C++ classes stay inside the extension; the C interface is built as its own library builds it.
    define_macros=[("TZL_STATIC", None), ("TZL_C_BUILDING", None)],
    libraries=["ws2_32"] if sys.platform == "win32" else ["pthread"],
    cxx_std=17,
)
setup(version=release_version(), ext_modules=[extension], cmdclass={"build_ext": BuildOutsideTheSources},
      options={"build": {"build_base": BUILD}, "egg_info": {"egg_base": BUILD}})
