"""The tirzel package that a release's zip carries in the add-on's folder.

A release zip holds modules/tirzel, built for one Python on one platform,
and modules/built_for.json saying which.  At enable time the folder goes
first on sys.path and the package must import and be of the add-on's own
release; otherwise enabling fails with a message that says what to do.  A
zip without the folder (the build tree's) uses whatever tirzel Blender's
Python finds, as before.

No bpy here.
"""
import json
import platform
import sys
from pathlib import Path

MODULES = Path(__file__).resolve().parent / "modules"
REMEDY = ("Install the tirzel_blender zip of the release made for this Blender, or remove this one and "
          "put a tirzel package built for this Blender's Python on its path (see docs/blender.md).")


class BundleError(RuntimeError):
    """The bundled tirzel package cannot run in this Blender."""


def running():
    """This interpreter as the bundle names what it was built for."""
    return {"python": "%d.%d" % sys.version_info[:2], "platform": sys.platform, "machine": platform.machine()}


def mismatch(built_for, here):
    """A sentence naming what differs between the two descriptions, or None."""
    differences = ["%s %s, not %s" % (key, built_for.get(key), value)
                   for key, value in here.items() if built_for.get(key) != value]
    if not differences:
        return None
    return "its tirzel module was built for " + "; ".join(differences)


def activate(release):
    """Puts the bundled package first on sys.path and checks that it fits
    this Blender and is of the given release (a tuple such as (1, 1, 0)).
    Raises BundleError with what to do when it does not; does nothing when
    the add-on carries no package."""
    description = MODULES / "built_for.json"
    if not description.is_file():
        return
    problem = mismatch(json.loads(description.read_text()), running())
    if problem:
        raise BundleError("Tirzel live link cannot be enabled: %s. %s" % (problem, REMEDY))
    if str(MODULES) not in sys.path:
        sys.path.insert(0, str(MODULES))
    try:
        import tirzel
    except ImportError as error:
        raise BundleError("Tirzel live link cannot be enabled: its tirzel module does not load (%s). %s"
                          % (error, REMEDY)) from error
    expected = ".".join(str(part) for part in release)
    if getattr(tirzel, "__version__", None) != expected:
        raise BundleError("Tirzel live link cannot be enabled: the tirzel package imported from %s is release "
                          "%s, the add-on is %s. %s" % (Path(tirzel.__file__).parent,
                                                        getattr(tirzel, "__version__", "unknown"), expected, REMEDY))
