"""File > Import > Tirzel capture: a recording of the sample server keyed
frame by frame at its own rate or resampled, names from the capture's
model definitions, files that cannot be imported, and the guide's import script."""
import contextlib
import io
import math
import re
import struct

import bpy
import numpy as np
import pytest
from mathutils import Quaternion

import tirzel
from conftest import (GUIDE, encode_frame, encode_models, guide_program, needs_tools, record_capture, same_rotation,
                      scene_state, stream_objects, support, write_pcap, y_up)


@pytest.fixture(scope="module")
def capture(tmp_path_factory):
    """120 frames of the sample server at 120 Hz, as tirzel-inspect records them."""
    path = tmp_path_factory.mktemp("capture") / "sample take.pcap"
    server = support.start_sample_server(rate=120)
    try:
        record_capture(path, ["-n", "120"])
    finally:
        support.stop(server)
    return path


def fitted_rate(capture):
    """The rate the frame clock fits to the capture's arrival times.  The
    sample server streams at 120 Hz, but a recording made on a busy machine
    need not come out at exactly that."""
    frames = list(tirzel.read_pcap(capture))
    return tirzel.frame_clock([f.number for f in frames], [f.captured_at for f in frames]).segments[0].rate


def keyed(obj):
    """frames (n,) and values (n, curves) of the object's Action."""
    curves = obj.animation_data.action.fcurves
    frames = np.array([point.co[0] for point in curves[0].keyframe_points])
    return frames, np.array([[point.co[1] for point in curve.keyframe_points] for curve in curves]).T


@needs_tools
def test_every_frame_is_keyed_at_the_capture_rate(scene, capture):
    frames = list(tirzel.read_pcap(capture))
    assert bpy.ops.import_scene.tirzel_pcap(filepath=str(capture)) == {"FINISHED"}
    # Whole rates within 1 % are taken as they are, the others kept exact.
    assert scene.render.fps / scene.render.fps_base == pytest.approx(fitted_rate(capture), rel=0.01)
    first = frames[0].number
    offsets = [frame.number - first for frame in frames]
    assert (scene.frame_start, scene.frame_end) == (1, 1 + offsets[-1])
    objects = stream_objects(scene)
    assert [objects[f"body:{i}"].name for i in (1, 2, 3)] == ["Turntable", "Propeller", "Gimbal"]
    assert objects["body:1"].animation_data.action.name == "Turntable sample take"
    assert len(objects) == 3 + 3 + 4 + 3 and len(bpy.data.actions) == len(objects)
    for key, obj in objects.items():
        got_frames, values = keyed(obj)
        np.testing.assert_array_equal(got_frames, [1 + offset for offset in offsets], err_msg=key)
        for frame, row in zip(frames, values):
            if key.startswith("body:"):
                source = frame.rigid_bodies[int(key[5:])]
                location, rotation = y_up(source.position, source.quaternion)
                assert same_rotation(row[3:], rotation), key
            else:
                kind, *rest = key.split(":")
                points = frame.other_markers if kind == "loose" else frame.marker_sets[rest[0]]
                location = y_up(points[int(rest[-1])], (0,) * 4)[0]
            np.testing.assert_array_equal(np.float32(row[:3]), np.float32(location), err_msg=key)


@needs_tools
def test_the_guides_import_script_runs_as_printed(scene, capture, tmp_path, monkeypatch):
    (tmp_path / "session.pcap").symlink_to(capture)
    monkeypatch.chdir(tmp_path)  # the script names the capture as a user in its folder does
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(guide_program("import"), GUIDE, "exec"), {})
    frames = list(tirzel.read_pcap(capture))
    rate, last = re.fullmatch(r"(\d+) fps, frames 1 to (\d+)", printed.getvalue().splitlines()[-2]).groups()
    assert rate == f"{scene.render.fps / scene.render.fps_base:.0f}"
    assert scene.render.fps / scene.render.fps_base == pytest.approx(fitted_rate(capture), rel=0.01)
    assert int(last) == 1 + frames[-1].number - frames[0].number
    assert printed.getvalue().splitlines()[-1] == "Turntable session"


@needs_tools
def test_resampled_to_the_scene_rate_the_motion_keeps_its_pace(scene, capture):
    assert bpy.ops.import_scene.tirzel_pcap(filepath=str(capture), resample=True) == {"FINISHED"}
    assert (scene.render.fps, scene.render.fps_base) == (24, 1.0)
    frames, values = keyed(stream_objects(scene)["body:1"])
    assert (np.diff(frames) == 1).all() and (frames[0], frames[-1]) == (1, scene.frame_end)
    assert abs(len(frames) - 24) <= 1  # 120 frames at 120 Hz: one second
    # The Turntable turns a tenth of a turn a second about the vertical:
    # 1.5 degrees from one scene frame to the next.  The last key, a little
    # after the last frame, holds that frame (as live Record would).
    turns = [Quaternion(a).rotation_difference(Quaternion(b)) for a, b in zip(values[:-2, 3:], values[1:-1, 3:])]
    np.testing.assert_allclose([math.degrees(t.angle) for t in turns], 1.5, atol=0.05)
    assert all(abs(t.axis.z) > 0.999 for t in turns)


def test_names_that_collide_or_are_not_utf8_are_kept_apart(scene, tmp_path):
    path = tmp_path / "names.pcap"
    models = [(b"Arm", [], {b"ID": 1}), (b"Arm", [], {b"ID": 2}), (b"Gimb\xe9l", [], {b"ID": 3}),
              (b"W\xffnd", [b"T\xefp", b"Grip"], {b"MarkerCount": 2})]
    bodies = [(i, [i, 0, 0, 0, 0, 0, 1], []) for i in (1, 2, 3)]
    sets = [(b"W\xffnd", [[0, 0, 0], [1, 0, 0]]), (b"W\xfend", [[2, 0, 0]])]
    write_pcap(path, [encode_models(models)] + [encode_frame(n, sets, [], bodies) for n in (1, 2, 3)])
    assert bpy.ops.import_scene.tirzel_pcap(filepath=str(path)) == {"FINISHED"}
    names = {key: obj.name for key, obj in stream_objects(scene).items()}
    assert names == {"body:1": "Arm", "body:2": "Arm.001", "body:3": "Gimb\ufffdl",
                     "set:W\\xffnd:0": "T\ufffdp", "set:W\\xffnd:1": "Grip", "set:W\\xfend:0": "W\ufffdnd_1"}
    assert sorted(c.name for c in bpy.data.collections["Tirzel"].children) == [
        "Rigid bodies", "W\ufffdnd", "W\ufffdnd.001"]


def test_untracked_or_lost_frames_leave_gaps_in_the_keys(scene, tmp_path):
    path = tmp_path / "gap.pcap"
    poses = {1: [1, 0, 0, 0, 0, 0, 1], 2: [0, 0, 0, 0, 0, 0, 0], 3: [3, 0, 0, 0, 0, 0, 1], 6: [6, 0, 0, 0, 0, 0, 1]}
    write_pcap(path, [encode_frame(n, [], [], [(7, pose, [])]) for n, pose in poses.items()])
    assert bpy.ops.import_scene.tirzel_pcap(filepath=str(path)) == {"FINISHED"}
    frames, values = keyed(stream_objects(scene)["body:7"])
    assert frames.tolist() == [1, 3, 6] and values[:, 0].tolist() == [1, 3, 6]
    assert scene.frame_end == 6


def write_stamped_pcap(path, stamped):
    """A capture of (arrival seconds, frame datagram) records, stamped to the microsecond."""
    with open(path, "wb") as capture:
        capture.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))
        for seconds, payload in stamped:
            udp = struct.pack(">HHHH", 1510, 1001, 8 + len(payload), 0) + payload
            ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 2, 17, 0, bytes([127, 0, 0, 1]),
                             bytes([225, 1, 1, 1]))
            whole, micros = divmod(round(seconds * 1e6), 1_000_000)
            capture.write(struct.pack("<IIII", whole, micros, len(ip) + len(udp), len(ip) + len(udp)) + ip + udp)


def jittered(numbers, start=1_700_000_000.0):
    """(arrival, frame) of frames sent at 120 Hz, arriving up to 30 ms early
    or late, the same every run; body 7's x is the frame's number."""
    first = numbers[0]
    body = [(7, [n, 0, 0, 0, 0, 0, 1], []) for n in numbers]
    return [(start + (n - first) / 120 + 0.03 * math.sin(n * 2.7), encode_frame(n, [], [], [pose]))
            for n, pose in zip(numbers, body)]


def test_frames_are_keyed_on_their_numbers_not_their_arrival(addon, scene, tmp_path):
    lost = {1001, 1100, 1101, 1102, 1103, 1104}
    stamped = jittered([n for n in range(1000, 1360) if n not in lost])
    late = next(i for i, (_, payload) in enumerate(stamped) if tirzel.decode_frame(payload).number == 1200)
    stamped.insert(late + 3, stamped.pop(late))  # frame 1200 arrives three places late
    stamped.insert(300, stamped[299])  # and one frame twice
    path = tmp_path / "jittered.pcap"
    write_stamped_pcap(path, stamped)
    summary = addon.importer.import_capture(scene, str(path), False)
    assert "6 of 360 frames lost" in summary
    assert (scene.render.fps, scene.render.fps_base) == (120, 1.0)
    frames, values = keyed(stream_objects(scene)["body:7"])
    arrived = [n for n in range(1000, 1360) if n not in lost]
    assert frames.tolist() == [1 + n - 1000 for n in arrived]
    assert values[:, 0].tolist() == arrived, "each key holds the frame of its number"
    assert scene.frame_end == 360


@pytest.mark.parametrize("frames, keys", [
    (360, 73),  # 3 s at 120 Hz: 73 keys at 24 fps, as live Record gives
    (361, 73),
    (120, 25),
    (100, 21),  # 0.825 s: the last key at 0.833 s takes the last frame
])
def test_resampled_the_capture_keeps_its_last_frame(addon, scene, tmp_path, frames, keys):
    path = tmp_path / "take.pcap"
    write_stamped_pcap(path, jittered(list(range(frames))))
    addon.importer.import_capture(scene, str(path), True)
    got, values = keyed(stream_objects(scene)["body:7"])
    assert got.tolist() == list(range(1, 1 + keys))
    assert values[-1, 0] == frames - 1


def test_a_restarted_numbering_imports_its_first_part_and_says_where(addon, scene, tmp_path):
    path = tmp_path / "restart.pcap"
    write_stamped_pcap(path, jittered(list(range(240))) + jittered(list(range(120)), 1_700_000_003.0))
    summary = addon.importer.import_capture(scene, str(path), False)
    assert "the frame numbers go back from 239 to 0" in summary and "part 1 of 2 imported" in summary
    frames, values = keyed(stream_objects(scene)["body:7"])
    assert frames.tolist() == list(range(1, 241)) and values[:, 0].tolist() == list(range(240))


@pytest.mark.parametrize("content", ["missing", "empty", "text", "cut in a record", "no frames"])
def test_a_file_that_cannot_be_imported_says_so_and_changes_nothing(scene, tmp_path, content):
    path = tmp_path / "bad.pcap"
    good = tmp_path / "good.pcap"
    write_pcap(good, [encode_frame(n, [(b"Wand", [[0, 0, 0]])], [], [(1, [0, 0, 0, 0, 0, 0, 1], [])])
                      for n in (1, 2)])
    if content == "empty":
        path.write_bytes(b"")
    elif content == "text":
        path.write_text("not a capture at all, just text")
    elif content == "cut in a record":
        path.write_bytes(good.read_bytes()[:-10])
    elif content == "no frames":
        write_pcap(path, [encode_models([(b"Arm", [], {b"ID": 1})])])
    bpy.ops.import_scene.tirzel_pcap(filepath=str(good))
    before = scene_state(scene)
    with pytest.raises(RuntimeError) as raised:
        bpy.ops.import_scene.tirzel_pcap(filepath=str(path))
    message = str(raised.value)
    assert message.startswith("Error: ") and str(path) in message and len(message.strip().splitlines()) == 1
    assert scene_state(scene) == before
