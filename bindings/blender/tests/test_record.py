"""Record: one second of a live stream keyed at the scene's frame rate,
one Action per object."""
import os
import subprocess
import time

import bpy
import numpy as np
import pytest

from conftest import LOCAL, PYTHON, WAIT, stream_objects, sync_until

# A server whose poses are clocks: each frame's x is the time it was sent,
# in seconds after `base` on the monotonic clock that frames are stamped
# with on arrival.  So each key's x tells which moment it was taken from.
CLOCK_SERVER = """
import sys, time, numpy as np, tirzel
base, rate, seconds = float(sys.argv[1]), 200.0, float(sys.argv[2])
with tirzel.Server({local!r}) as server:
    print("ready", flush=True)
    start = time.monotonic()
    number = 0
    while time.monotonic() - start < seconds:
        number += 1
        x = np.float32(time.monotonic() - base)
        server.send({{"number": number,
                      "rigid_bodies": {{1: (np.array([x, 0, 0], np.float32), np.array([0, 0, 0, 1], np.float32))}},
                      "marker_sets": {{"Clock": np.array([[x, 1, 0]], np.float32)}}}})
        time.sleep(max(0.0, start + number / rate - time.monotonic()))
"""


@pytest.fixture
def clock_server():
    base = time.monotonic()
    process = subprocess.Popen([PYTHON, "-c", CLOCK_SERVER.format(local=LOCAL), str(base), str(WAIT * 4)],
                               stdout=subprocess.PIPE, text=True)
    assert process.stdout.readline() == "ready\n"
    yield base
    process.terminate()
    process.wait(timeout=WAIT)


def keys(obj):
    """(frame, values of each F-curve) of the object's Action."""
    curves = obj.animation_data.action.fcurves
    frames = [point.co[0] for point in curves[0].keyframe_points]
    for curve in curves:
        assert [point.co[0] for point in curve.keyframe_points] == frames
    return np.array(frames), np.array([[point.co[1] for point in curve.keyframe_points] for curve in curves]).T


def test_one_second_is_keyed_at_the_scene_rate_from_the_nearest_frames(scene, clock_server):
    base = clock_server
    scene.tirzel.up_axis = "Z"
    scene.render.fps = 10  # a scene frame of 100 ms: a key half a frame off is 50 ms off
    scene.frame_set(10)
    assert bpy.ops.tirzel.connect() == {"FINISHED"}
    assert sync_until(lambda: scene.tirzel.last_frame > 0)
    started = time.monotonic()
    scene.tirzel.recording = True
    assert scene.tirzel.recording
    while time.monotonic() - started < 1.0:
        bpy.ops.tirzel.sync()
        time.sleep(1 / 20)  # a slow viewport: keys still come from the frames nearest their time
    bpy.ops.tirzel.sync()
    ended = time.monotonic()  # a busy machine can take well over the second
    scene.tirzel.recording = False
    assert not scene.tirzel.recording

    objects = stream_objects(scene)
    assert sorted(objects) == ["body:1", "set:Clock:0"]
    assert {obj.animation_data.action.name for obj in objects.values()} == {"body_1 take", "Clock_1 take"}
    assert len(bpy.data.actions) == 2
    assert [c.data_path for c in objects["body:1"].animation_data.action.fcurves] == ["location"] * 3 + [
        "rotation_quaternion"] * 4
    frames, values = keys(objects["body:1"])
    # Every scene frame from the start of the recording on, no holes, for
    # about a second.
    assert frames[0] == 10 and (np.diff(frames) == 1).all()
    assert 9 <= len(frames) <= (ended - started) * 10 + 2
    # Each key comes from the frame sent nearest its scene frame's time: at
    # most half the stream's period (2.5 ms) and the delivery away.  A busy
    # machine can hold the server up now and then, leaving a key's nearest
    # frame farther away; a recorder that keyed any frame of the scene
    # frame's window instead of the nearest would miss by up to 50 ms on most.
    expected = (started - base) + (frames - 10) / 10.0
    assert np.median(np.abs(values[:, 0] - expected)) < 0.025
    np.testing.assert_array_equal(values[:, 3:], [[1, 0, 0, 0]] * len(frames))
    marker_frames, marker_values = keys(objects["set:Clock:0"])
    np.testing.assert_array_equal(marker_frames, frames)
    np.testing.assert_array_equal(marker_values[:, 0], values[:, 0])
    assert scene.frame_end >= frames[-1]

    # The Action is ready to use: the scene plays it back.
    scene.frame_set(int(frames[5]))
    assert objects["body:1"].location[0] == pytest.approx(values[5, 0])


def test_record_needs_a_link_and_each_take_makes_its_own_actions(scene, clock_server):
    scene.tirzel.recording = True
    assert not scene.tirzel.recording  # not connected: nothing to record
    assert bpy.ops.tirzel.connect() == {"FINISHED"}
    takes = []
    for _ in range(2):
        scene.tirzel.recording = True
        assert sync_until(lambda: len(bpy.data.actions) == 2 * (len(takes) + 1))
        scene.tirzel.recording = False
        takes.append({obj.animation_data.action.name for obj in stream_objects(scene).values()})
    assert takes[0].isdisjoint(takes[1]) and len(bpy.data.actions) == 4
    assert all(action.use_fake_user for action in bpy.data.actions)  # an earlier take is kept on saving
    scene.tirzel.recording = True
    bpy.ops.tirzel.disconnect()  # ends the recording too
    assert not scene.tirzel.recording


def process_threads_and_sockets():
    """How many threads (the library's native ones too) and sockets this Blender process holds."""
    sockets = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            sockets += os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
        except OSError:
            pass  # the listing's own descriptor, closed by now
    return len(os.listdir("/proc/self/task")), sockets


def test_deleting_the_linked_scene_while_recording_ends_the_link(scene, server, addon):
    live = addon.live
    other = bpy.data.scenes.new("Other")
    before = process_threads_and_sockets()
    with bpy.context.temp_override(scene=other):
        assert bpy.ops.tirzel.connect() == {"FINISHED"}
    other.tirzel.recording = True
    assert other.tirzel.recording
    frame = {"number": 1, "rigid_bodies": {7: (np.zeros(3, np.float32), np.array([0, 0, 0, 1], np.float32))}}
    deadline = time.monotonic() + WAIT
    while not bpy.data.actions and time.monotonic() < deadline:
        server.send(frame)
        assert live.tick() == pytest.approx(live.TICK)
        time.sleep(0.01)
    assert bpy.data.actions, "the take has keys"

    threads, sockets = process_threads_and_sockets()
    bpy.data.scenes.remove(other)
    assert live.tick() is None  # the timer ends, and with it the link
    assert (live.session.link, live.session.recorder) == (None, None)
    # Blender may have started worker threads of its own meanwhile: the
    # link's are gone when there are fewer than while it ran.
    assert process_threads_and_sockets()[0] < threads and process_threads_and_sockets()[1] == before[1] < sockets
    assert (scene.tirzel.connected, scene.tirzel.recording, scene.tirzel.status) == (False, False, "not connected")
    assert bpy.data.actions, "the take's Actions are kept"
