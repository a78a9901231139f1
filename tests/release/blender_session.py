"""Run inside Blender by check_blender.sh: installs a zip of the add-on with
Preferences' own operator, enables it, and either expects the enable to
fail with a message naming what to do, or connects to the sample server
and waits until its objects move.
    blender -b --factory-startup --python blender_session.py -- ZIP VERSION works|refused
"""
import os
import sys
import time

import addon_utils
import bpy

zip_path, version, expectation = sys.argv[sys.argv.index("--") + 1:]
assert bpy.ops.preferences.addon_install(filepath=zip_path) == {"FINISHED"}
errors = []
addon_utils.enable("tirzel_blender", default_set=True, handle_error=errors.append)

if expectation == "refused":
    message = " ".join(str(error) for error in errors)
    assert "built for python 3.99, not 3.11" in message and "Install the tirzel_blender zip" in message, message
    assert not hasattr(bpy.types.Scene, "tirzel"), "the add-on registered although its module does not fit"
    print("REFUSED:", message)
    sys.exit(0)

assert not errors, errors
import tirzel
import tirzel_blender
assert os.path.dirname(tirzel.__file__).startswith(os.path.dirname(tirzel_blender.__file__)), tirzel.__file__
assert tirzel.__version__ == version, tirzel.__version__
scene = bpy.context.scene
assert bpy.ops.tirzel.connect() == {"FINISHED"}
deadline = time.monotonic() + 30
objects = []
while time.monotonic() < deadline:
    bpy.ops.tirzel.sync()
    objects = [o for o in scene.objects if "tirzel_key" in o]
    if scene.tirzel.last_frame > 0 and objects:
        break
    time.sleep(0.01)
assert scene.tirzel.last_frame > 0 and objects, scene.tirzel.status
print("CONNECTED: frame %d, %d objects" % (scene.tirzel.last_frame, len(objects)))
bpy.ops.tirzel.disconnect()
