"""`pip install ./bindings/python` as a user runs it from a checkout: into a
virtual environment that sees Debian's numpy and pybind11, without the
package index.  The installed package works on its own, and the checkout
is left as it was: the build happens outside the sources."""
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parents[1]
ROOT = PACKAGE.parents[1]
# Where a build that writes into the checkout would leave its files: beside
# the package, and beside the library's sources it compiles.
WATCHED = ["bindings/python", "bindings/c", "src", "include", "tools/common"]


def new_files():
    """The files in the watched folders that git does not track, ignored
    ones too: what a build leaves behind."""
    result = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--ignored", "--untracked-files=all",
                             "--", *WATCHED], capture_output=True, text=True, check=True)
    return {line for line in result.stdout.splitlines() if line[:2] in ("??", "!!")}


def pip_environment():
    """The environment for pip: no build-tree package on the path; the
    library compiled without optimising (what is tested here is the
    install, and it compiles several times faster), with ccache in front of
    the compiler when there is one."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    env["CFLAGS"] = "-O0 -g0"
    compiler = sysconfig.get_config_var("CC")
    if shutil.which("ccache") and compiler:
        env["CC"] = "ccache " + compiler
    env.setdefault("NPY_NUM_BUILD_JOBS", str(os.cpu_count() or 2))
    return env


@pytest.mark.skipif(shutil.which("git") is None or not (ROOT / ".git").exists(), reason="not a git checkout")
def test_pip_install_from_a_checkout_works_and_leaves_no_files_in_it(tmp_path):
    before = new_files()
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = venv / "bin" / "python"
    env = pip_environment()
    install = subprocess.run([str(python), "-m", "pip", "install", "--no-index", "--no-build-isolation",
                              "--no-cache-dir", str(PACKAGE)],
                             capture_output=True, text=True, env=env, cwd=tmp_path)
    assert install.returncode == 0, install.stdout[-3000:] + install.stderr[-3000:]

    # Run from elsewhere, so that the package comes from the environment.
    check = subprocess.run([str(python), "-c", "import tirzel; print(tirzel.__file__); "
                            "print(tirzel.body_names([('Arm', [], {'ID': 2})]))"],
                           capture_output=True, text=True, env=env, cwd=tmp_path)
    assert check.returncode == 0, check.stderr
    where, names = check.stdout.splitlines()
    assert Path(where).is_relative_to(venv) and names == "{2: 'Arm'}"
    assert new_files() - before == set(), "the install left files in the checkout"
