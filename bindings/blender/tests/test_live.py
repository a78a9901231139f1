"""The live link: objects and names, poses against tirzel-inspect, the
timer, untracked bodies, definitions that come late, bounds, and what no
server or a bad address does."""
import contextlib
import io
import json
import math
import subprocess
import time

import bpy
import numpy as np
import pytest

import tirzel
from conftest import (GUIDE, GUIDE_PROGRAMS, INSPECT, LOCAL, WAIT, guide_program, needs_tools, same_rotation,
                      send_until, stream_objects, support, sync_until, y_up)

F32 = np.float32


def body(position, quaternion=(0, 0, 0, 1)):
    return (np.array(position, F32), np.array(quaternion, F32))


def points(*rows):
    return np.array(rows, F32).reshape(-1, 3)


def frame_applied(scene, number):
    return lambda: scene.tirzel.last_frame == number


@needs_tools
def test_objects_follow_the_sample_server_as_inspect_sees_it(scene, sample_server):
    listen = subprocess.Popen([INSPECT, "--local", LOCAL, "--server", LOCAL, "listen", "--json", "-n", "300"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert bpy.ops.tirzel.connect() == {"FINISHED"}
    seen = {}
    deadline = time.monotonic() + WAIT * 3
    while listen.poll() is None and time.monotonic() < deadline:
        bpy.ops.tirzel.sync()
        seen[scene.tirzel.last_frame] = {key: (F32(obj.location), F32(obj.rotation_quaternion))
                                         for key, obj in stream_objects(scene).items()}
        time.sleep(0.003)
    out, err = listen.communicate(timeout=WAIT)
    assert listen.returncode == 0, err
    listened = {line["frame"]: line for line in map(json.loads, out.splitlines())}
    matched = sorted(set(seen) & set(listened))
    assert len(matched) >= 10, (sorted(seen)[:5], sorted(listened)[:5])
    for number in matched:
        poses, line = seen[number], listened[number]
        for listed in line["rigidBodies"]:
            location, rotation = y_up(F32(listed["position"]), F32(listed["orientation"]))
            got_location, got_rotation = poses[f"body:{listed['id']}"]
            np.testing.assert_array_equal(got_location, F32(location))
            np.testing.assert_array_equal(got_rotation, F32(rotation))
        for listed in line["markerSets"]:
            for index, marker in enumerate(listed["markers"]):
                np.testing.assert_array_equal(poses[f"set:{listed['name']}:{index}"][0], F32(y_up(marker, (0,) * 4)[0]))
        for index, marker in enumerate(line["otherMarkers"]):
            np.testing.assert_array_equal(poses[f"loose:{index}"][0], F32(y_up(marker, (0,) * 4)[0]))

    objects = stream_objects(scene)
    names = {key: obj.name for key, obj in objects.items()}
    assert [names[f"body:{i}"] for i in (1, 2, 3)] == ["Turntable", "Propeller", "Gimbal"]
    assert [names[f"set:Wand:{i}"] for i in range(3)] == ["Wand_1", "Wand_2", "Wand_3"]
    assert [names[f"loose:{i}"] for i in range(3)] == ["loose_1", "loose_2", "loose_3"]
    assert {obj.empty_display_type for key, obj in objects.items() if key.startswith("body:")} == {"ARROWS"}
    assert {obj.empty_display_type for key, obj in objects.items() if not key.startswith("body:")} == {"SPHERE"}
    tree = bpy.data.collections["Tirzel"]
    assert sorted(child.name for child in tree.children) == ["Loose markers", "Pendulum", "Rigid bodies", "Wand"]
    assert objects["set:Pendulum:3"].users_collection[0].name == "Pendulum"
    status = scene.tirzel.status
    assert "Tirzel.dll at 127.0.0.1" in status and " Hz" in status and f"frame {scene.tirzel.last_frame}" in status


@needs_tools
@pytest.mark.parametrize("up_axis, units, turntable", [
    ("SERVER", "METERS", (-0.6, -0.5, 1.0)),  # the sample server reports Y up
    ("Y", "METERS", (-0.6, -0.5, 1.0)),
    ("Z", "MILLIMETERS", (-0.0006, 0.001, 0.0005)),
    ("X", "METERS", (-1.0, -0.5, -0.6)),
])
def test_axis_and_units_apply_to_the_live_objects(scene, sample_server, up_axis, units, turntable):
    # The sample server's Turntable turns about its own centre, (-0.6, 1, 0.5).
    assert bpy.ops.tirzel.connect() == {"FINISHED"}
    scene.tirzel.up_axis, scene.tirzel.units = up_axis, units
    first = scene.tirzel.last_frame
    assert sync_until(lambda: scene.tirzel.last_frame != first)
    np.testing.assert_allclose(stream_objects(scene)["body:1"].location, turntable, rtol=1e-6)


def test_the_timer_follows_the_stream_until_disconnect(scene, server, addon):
    live = addon.live
    assert bpy.ops.tirzel.connect() == {"FINISHED"}
    assert bpy.app.timers.is_registered(live.tick)
    for number in (1, 2):
        server.send({"number": number, "rigid_bodies": {7: body([number, 0, 0])}})
        deadline = time.monotonic() + WAIT
        while scene.tirzel.last_frame != number and time.monotonic() < deadline:
            assert live.tick() == pytest.approx(live.TICK)
            time.sleep(0.01)
        assert stream_objects(scene)["body:7"].location[0] == number
    assert bpy.ops.tirzel.disconnect() == {"FINISHED"}
    assert not bpy.app.timers.is_registered(live.tick)
    assert (scene.tirzel.connected, scene.tirzel.status, scene.tirzel.last_frame) == (False, "not connected", -1)


def test_the_timer_ends_the_link_when_its_scene_is_removed(scene, server, addon):
    other = bpy.data.scenes.new("Other")
    with bpy.context.temp_override(scene=other):
        assert bpy.ops.tirzel.connect() == {"FINISHED"}
    assert other.tirzel.connected and not scene.tirzel.connected
    bpy.data.scenes.remove(other)
    assert addon.live.tick() is None
    assert addon.live.session.link is None and scene.tirzel.status == "not connected"


def test_a_fast_stream_is_taken_at_its_newest_frame(scene, server, addon):
    assert bpy.ops.tirzel.connect() == {"FINISHED"}
    frames = 600  # more than the client's queue holds
    for number in range(1, frames + 1):
        server.send({"number": number, "rigid_bodies": {7: body([number, 0, 0])}})
    link = addon.live.session.link
    received = -1
    while link.stats().frames != received:  # until the last datagram is in
        received = link.stats().frames
        time.sleep(0.2)
    assert bpy.ops.tirzel.sync() == {"FINISHED"}
    assert scene.tirzel.last_frame == frames
    assert stream_objects(scene)["body:7"].location[0] == frames
    assert link.applied == 1 and link.skipped() == received - 1
    assert f"skipped {received - 1}" in scene.tirzel.status
    bpy.ops.tirzel.sync()  # nothing new: nothing changes
    assert (scene.tirzel.last_frame, link.applied) == (frames, 1)


def test_an_untracked_body_keeps_its_last_pose_and_is_hidden(scene, server):
    assert bpy.ops.tirzel.connect() == {"FINISHED"}
    steps = [
        # number, bodies, Wand markers
        (1, {7: body([1, 2, 3], [0, 0, 0.6, 0.8]), 8: body([0, 1, 0])}, points([0, 0, 0], [1, 1, 1])),
        (2, {7: body([0, 0, 0], [0, 0, 0, 0])}, points([math.nan] * 3, [2, 2, 2])),
        (3, {7: body([4, 5, 6]), 8: body([0, 2, 0])}, points([3, 3, 3], [4, 4, 4])),
    ]
    expected = {}
    for number, bodies, wand in steps:
        frame = {"number": number, "rigid_bodies": bodies, "marker_sets": {"Wand": wand}}
        assert send_until(server, frame, frame_applied(scene, number))
        objects = stream_objects(scene)
        for body_id, (position, quaternion) in bodies.items():
            if quaternion.any():
                expected[f"body:{body_id}"] = y_up(position, quaternion)
        for index, marker in enumerate(wand):
            if np.isfinite(marker).all():
                expected[f"set:Wand:{index}"] = (y_up(marker, (0, 0, 0, 1))[0], None)
        live = {f"body:{i}" for i, (_, q) in bodies.items() if q.any()} | {
            f"set:Wand:{i}" for i, m in enumerate(wand) if np.isfinite(m).all()}
        for key, (location, rotation) in expected.items():
            obj = objects[key]
            np.testing.assert_allclose(obj.location, location, rtol=1e-6, err_msg=key)
            if rotation is not None:
                assert same_rotation(obj.rotation_quaternion, rotation), key
            assert (obj["tirzel_tracked"], obj.hide_viewport) == ((1, False) if key in live else (0, True)), key


def test_names_come_with_definitions_that_arrive_late(scene, server):
    assert bpy.ops.tirzel.connect() == {"FINISHED"}  # the server has no definitions yet
    first = {"number": 1, "rigid_bodies": {7: body([0, 0, 0]), 8: body([1, 0, 0])},
             "marker_sets": {"Arm": points([0, 0, 0])}}
    assert send_until(server, first, frame_applied(scene, 1))
    objects = stream_objects(scene)
    assert [objects[k].name for k in ("body:7", "body:8", "set:Arm:0")] == ["body_7", "body_8", "Arm_1"]
    objects["body:8"].name = "Mine"  # the user's name stays
    server.models = [("Stick", [], {"ID": 7}), ("Other", [], {"ID": 8}), ("Arm", ["Shoulder"], {"MarkerCount": 1}),
                     ("Late", ["Tip", "Heel"], {}), ("Wheel", [], {"ID": 9})]
    assert send_until(server, first, lambda: stream_objects(scene)["body:7"].name == "Stick")
    later = {"number": 2, "rigid_bodies": {7: body([0, 0, 0]), 9: body([2, 0, 0])},
             "marker_sets": {"Arm": points([0, 0, 0]), "Late": points([1, 1, 1], [2, 2, 2])}}
    assert send_until(server, later, frame_applied(scene, 2))
    names = {key: obj.name for key, obj in stream_objects(scene).items()}
    assert names == {"body:7": "Stick", "body:8": "Mine", "body:9": "Wheel", "set:Arm:0": "Shoulder",
                     "set:Late:0": "Tip", "set:Late:1": "Heel"}
    assert "Late" in bpy.data.collections["Tirzel"].children


def test_ever_new_ids_and_sets_are_bounded(scene, server, addon, monkeypatch):
    monkeypatch.setattr(addon.scene_objects, "MAX_BODIES", 5)
    monkeypatch.setattr(addon.scene_objects, "MAX_MARKER_SETS", 2)
    assert bpy.ops.tirzel.connect() == {"FINISHED"}
    for number in range(1, 5):
        ids = range(3 * number, 3 * number + 3)
        frame = {"number": number, "rigid_bodies": {i: body([number, 0, 0]) for i in ids},
                 "marker_sets": {f"Set{number}{k}": points([number, 0, 0]) for k in "ab"}}
        assert send_until(server, frame, frame_applied(scene, number))
    objects = stream_objects(scene)
    assert sorted(k for k in objects if k.startswith("body:")) == [f"body:{i}" for i in (3, 4, 5, 6, 7)]
    assert sorted(k for k in objects if k.startswith("set:")) == ["set:Set1a:0", "set:Set1b:0"]
    assert "over the limit" in scene.tirzel.status
    moved = {"number": 5, "rigid_bodies": {3: body([9, 0, 0]), 99: body([9, 0, 0])}}
    assert send_until(server, moved, frame_applied(scene, 5))
    assert objects["body:3"].location[0] == 9  # known bodies go on moving
    assert len(stream_objects(scene)) == len(objects)


def test_names_that_collide_or_are_not_utf8(scene, server):
    bpy.data.objects.new("Cube", None)  # the user's own object of that name
    long_name = "L" * 100
    server.models = [("Arm", [], {"ID": 1}), ("Arm", [], {"ID": 2}), (long_name + "a", [], {"ID": 3}),
                     (long_name + "b", [], {"ID": 4}), ("Cube", [], {"ID": 5}), ("Gimb\udce9l", [], {"ID": 6})]
    assert bpy.ops.tirzel.connect() == {"FINISHED"}
    frame = {"number": 1, "rigid_bodies": {i: body([i, 0, 0]) for i in range(1, 7)},
             "marker_sets": {"W\udcffnd": points([0, 0, 0], [1, 0, 0]), "W\udcfend": points([2, 0, 0])}}
    assert send_until(server, frame, frame_applied(scene, 1))
    objects = stream_objects(scene)
    bodies = [objects[f"body:{i}"] for i in range(1, 7)]
    assert len({obj.name for obj in bodies}) == 6
    assert [obj.name for obj in bodies[:2]] == ["Arm", "Arm.001"]
    assert bodies[2].name == "L" * 63 and bodies[3].name.startswith("L" * 50)  # Blender makes it unique
    assert bodies[4].name == "Cube.001" and "tirzel_key" not in bpy.data.objects["Cube"]
    assert bodies[5].name == "Gimb\ufffdl"
    assert [objects[f"set:W\\xffnd:{i}"].name for i in (0, 1)] == ["W\ufffdnd_1", "W\ufffdnd_2"]
    assert objects["set:W\\xfend:0"].location[0] == 2
    names_before = {key: obj.name for key, obj in objects.items()}
    frame["number"] = 2
    assert send_until(server, frame, frame_applied(scene, 2))
    assert {key: obj.name for key, obj in stream_objects(scene).items()} == names_before


@pytest.mark.parametrize("local, server_address, connected, status", [
    ("127.0.0.1", "127.0.0.1", True, "no server answered at 127.0.0.1:1510; waiting for frames"),
    ("300.1.2.3", "127.0.0.1", False, "cannot connect: bad address"),
    ("127.0.0.1", "127.0.0.1.5", False, "cannot connect: bad address"),
])
def test_no_server_or_a_bad_address_gives_a_status_line(scene, local, server_address, connected, status):
    scene.tirzel.local_address, scene.tirzel.server_address = local, server_address
    assert bpy.ops.tirzel.connect() == ({"FINISHED"} if connected else {"CANCELLED"})
    assert scene.tirzel.connected == connected
    assert scene.tirzel.status.startswith(status)
    assert bpy.ops.tirzel.sync() == ({"FINISHED"} if connected else {"CANCELLED"})
    assert scene.tirzel.last_frame == -1 and not stream_objects(scene)
    if connected:  # frames are taken as soon as a server starts
        with tirzel.Server(LOCAL) as late:
            assert send_until(late, {"number": 4, "rigid_bodies": {7: body([1, 0, 0])}}, frame_applied(scene, 4))
        assert "body:7" in stream_objects(scene)


@needs_tools
def test_the_guides_quick_start_runs_as_printed(scene, sample_server):
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(guide_program("live"), GUIDE, "exec"), {})
    status, location = printed.getvalue().strip().splitlines()[-1].split(" <Vector ")  # after connect()'s report
    assert status.startswith("Tirzel.dll at 127.0.0.1 | ") and "skipped" in status
    assert location == "(-0.6000, -0.5000, 1.0000)>"  # the Turntable's centre, Z up
    assert not scene.tirzel.connected


def test_every_program_of_the_guide_is_run():
    """Each Python block of the Blender guide is one that a test runs."""
    blocks = support.code_blocks(GUIDE)
    found = [[name for name, phrase in GUIDE_PROGRAMS.items() if phrase in block] for block in blocks]
    assert sorted(sum(found, [])) == sorted(GUIDE_PROGRAMS) and all(len(names) == 1 for names in found), found
