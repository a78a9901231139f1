"""Fixtures of the add-on's tests, which run inside Blender (run_pytest.py).

ctest runs them inside a private network namespace (scripts/test runs
ctest under scripts/in-netns) as root, where lo is the only interface:
every datagram stays on 127.0.0.1.  The add-on is installed from the
built zip into the user folder that BLENDER_USER_SCRIPTS names (inside
the build tree), exactly as a user installs it.
"""
import importlib.util
import math
import os
import struct
import subprocess
import sys
import time
from pathlib import Path

import bpy
import numpy as np
import pytest

import tirzel

LOCAL = "127.0.0.1"
WAIT = 5.0  # upper bound for anything expected to arrive, in seconds
SAMPLE_SERVER = os.environ.get("TZL_SAMPLE_SERVER")
INSPECT = os.environ.get("TZL_INSPECT")
PYTHON = os.environ.get("TZL_PYTHON", "/usr/bin/python3")  # Blender's sys.executable is not a Python
ZIP = os.environ.get("TZL_BLENDER_ZIP")
OUT = Path(os.environ.get("TZL_BLENDER_OUT", "."))
ROOT = Path(__file__).resolve().parents[3]
PYTHON_SOURCE = Path(os.environ.get("TZL_PYTHON_SOURCE", "."))  # the Python package's source folder
needs_tools = pytest.mark.skipif(not (SAMPLE_SERVER and INSPECT), reason="the tools are not built")


def python_test_support():
    """encode_frame and write_pcap of the Python package's tests."""
    assert (PYTHON_SOURCE / "tests" / "conftest.py").exists(), "run through ctest: it names the package's sources"
    spec = importlib.util.spec_from_file_location("tirzel_python_tests", PYTHON_SOURCE / "tests" / "conftest.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


support = python_test_support()
GUIDE = "docs/blender.md"
# The phrase that picks out each program of the Blender guide; the tests run them all.
GUIDE_PROGRAMS = {"live": "bpy.ops.tirzel.connect()", "import": "bpy.ops.import_scene.tirzel_pcap("}


def guide_program(name):
    """The program of the Blender guide that the tests know by this name."""
    [code] = [block for block in support.code_blocks(GUIDE) if GUIDE_PROGRAMS[name] in block]
    return code
encode_frame, write_pcap = support.encode_frame, support.write_pcap
MODEL_DEFINITIONS = 5


def encode_models(models):
    """One model-definitions datagram: (name, marker names, {value name:
    value}) per model, names as bytes."""
    payload = struct.pack("<i", len(models))
    for name, markers, values in models:
        payload += name + b"\0" + struct.pack("<i", len(markers)) + b"".join(m + b"\0" for m in markers)
        payload += struct.pack("<i", len(values))
        payload += b"".join(k + b"\0" + struct.pack("<i", v) for k, v in values.items())
    return struct.pack("<HH", MODEL_DEFINITIONS, len(payload)) + payload


@pytest.fixture(scope="session")
def addon():
    """The add-on, installed from the zip and enabled."""
    assert ZIP and os.environ.get("BLENDER_USER_SCRIPTS"), "run through ctest: it names the zip and a user folder"
    assert bpy.ops.preferences.addon_install(filepath=ZIP, overwrite=True) == {"FINISHED"}
    assert bpy.ops.preferences.addon_enable(module="tirzel_blender") == {"FINISHED"}
    import tirzel_blender
    yield tirzel_blender
    bpy.ops.preferences.addon_disable(module="tirzel_blender")


@pytest.fixture
def scene(addon):
    """The scene, emptied, with the settings at their defaults, 24 fps."""
    bpy.ops.tirzel.disconnect()
    for data in (bpy.data.objects, bpy.data.collections, bpy.data.actions, bpy.data.meshes):
        for item in list(data):
            data.remove(item)
    current = bpy.context.scene
    for name in ("local_address", "server_address", "previous_local", "units", "up_axis"):
        current.tirzel.property_unset(name)
    current.render.fps, current.render.fps_base = 24, 1.0
    current.frame_start, current.frame_end = 1, 250
    current.frame_set(1)
    yield current
    bpy.ops.tirzel.disconnect()


@pytest.fixture
def sample_server():
    """The sample server at 200 Hz, once it says it streams."""
    process = support.start_sample_server()
    yield process
    support.stop(process)


@pytest.fixture
def server():
    with tirzel.Server(LOCAL) as running:
        yield running


def stream_objects(scene):
    """key -> object for the add-on's objects in the scene."""
    return {obj["tirzel_key"]: obj for obj in scene.objects if "tirzel_key" in obj}


def sync_until(condition, seconds=WAIT):
    """Runs sync() until the condition holds; False when it never did."""
    deadline = time.monotonic() + seconds
    while True:
        bpy.ops.tirzel.sync()
        if condition():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)


def send_until(server, frame, condition, seconds=WAIT):
    """Sends the frame again and again, syncing, until the condition holds:
    a datagram may be lost, a worker may answer late."""
    deadline = time.monotonic() + seconds
    while True:
        server.send(frame)
        time.sleep(0.01)
        bpy.ops.tirzel.sync()
        if condition():
            return True
        if time.monotonic() > deadline:
            return False


def y_up(position, quaternion_xyzw):
    """The sample server's Y-up pose in Blender's Z-up: location and (w, x, y, z)."""
    x, y, z = position
    qx, qy, qz, qw = quaternion_xyzw
    return (x, -z, y), (qw, qx, -qz, qy)


def same_rotation(a, b, tolerance=1e-6):
    """Quaternions a and b (w, x, y, z) turn alike (q and -q are one rotation)."""
    return abs(abs(float(np.dot(a, b))) - 1.0) < tolerance and math.isclose(np.linalg.norm(a), 1.0, abs_tol=1e-5)


def record_capture(path, command_args, seconds=WAIT * 3):
    """Runs tirzel-inspect record; returns its output."""
    result = subprocess.run([INSPECT, "--local", LOCAL, "--server", LOCAL, "record", str(path), *command_args],
                            capture_output=True, text=True, timeout=seconds)
    assert result.returncode == 0, result.stderr
    return result.stdout


def scene_state(scene):
    """What an import may change, to show that a refused one changed nothing."""
    return (sorted(o.name for o in bpy.data.objects), sorted(c.name for c in bpy.data.collections),
            sorted(a.name for a in bpy.data.actions), scene.render.fps, scene.render.fps_base,
            scene.frame_start, scene.frame_end)


sys.dont_write_bytecode = True
