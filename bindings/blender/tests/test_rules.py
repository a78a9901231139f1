"""The add-on's rules on their own: axes and units, tracked bodies, names
Blender can hold, frame rates, and the model definitions kept in a capture."""
import math

import numpy as np
import pytest
from mathutils import Quaternion, Vector

import tirzel

from conftest import encode_frame, encode_models, write_pcap

UP_VECTORS = {"X": (1, 0, 0), "Y": (0, 1, 0), "Z": (0, 0, 1)}


@pytest.mark.parametrize("up_axis", ["X", "Y", "Z"])
def test_each_up_axis_turns_into_blender_z_as_a_rotation(addon, up_axis):
    conversion = addon.convert.Conversion(up_axis, "METERS")
    assert conversion.positions([UP_VECTORS[up_axis]]).tolist() == [[0.0, 0.0, 1.0]]
    matrix = conversion.rotation
    assert np.linalg.det(matrix) == pytest.approx(1.0)  # a rotation, not a mirror
    # A body's pose means the same in both frames: turning a point of the
    # stream and converting it agrees with converting both and turning.
    rng = np.random.default_rng(7)
    for _ in range(5):
        q = rng.normal(size=4)
        q /= np.linalg.norm(q)
        point = rng.normal(size=3)
        turned = Quaternion((q[3], q[0], q[1], q[2])) @ Vector(point)
        converted = Quaternion(conversion.quaternions([q])[0].tolist())
        expected = conversion.positions([turned])[0]
        np.testing.assert_allclose(converted @ Vector(conversion.positions([point])[0]), expected, atol=1e-6)  # mathutils is float32
    # A body at rest in the stream is at rest in Blender.
    assert conversion.quaternions([[0, 0, 0, 1]]).tolist() == [[1.0, 0.0, 0.0, 0.0]]


def test_millimetres_become_metres(addon):
    conversion = addon.convert.Conversion("Z", "MILLIMETERS")
    np.testing.assert_allclose(conversion.positions([[1000, -250, 3]]), [[1.0, -0.25, 0.003]])


@pytest.mark.parametrize("quaternion, tracked", [
    ([0, 0, 0, 0], False),
    ([0, 0, 0, 1], True),
    ([0.5, 0.5, 0.5, 0.5], True),
    ([math.nan, 0, 0, 1], False),
    ([math.inf, 0, 0, 0], False),
    ([0, 0, -0.0, 0], False),
])
def test_a_quaternion_of_zeros_or_not_finite_is_untracked(addon, quaternion, tracked):
    assert addon.convert.tracked([quaternion]).tolist() == [tracked]


@pytest.mark.parametrize("position, quaternion, tracked", [
    ([1, 2, 3], [0, 0, 0.6, 0.8], True),
    ([1, 2, 3], [0, 0, 0, 0], False),
    ([math.nan, 2, 3], [0, 0, 0.6, 0.8], False),
    ([1, math.inf, 3], [0, 0, 0, 1], False),
    ([1, 2, -math.inf], [0, 0, 0, 1], False),
    ([1, 2, 3], [0, 0, 0, math.nan], False),
])
def test_a_pose_is_tracked_only_when_finite_and_not_all_zeros(addon, position, quaternion, tracked):
    assert addon.convert.poses_tracked([position], [quaternion]).tolist() == [tracked]


@pytest.mark.parametrize("given, shown", [
    ("Turntable", "Turntable"),
    (b"Gimb\xe9l", "Gimb\ufffdl"),
    ("W\udcffnd", "W\ufffdnd"),  # as the package hands over bytes that are not UTF-8
    ("Tab\there\nline", "Tab\ufffdhere\ufffdline"),
    ("L" * 100, "L" * 63),
    ("é" * 40, "é" * 31),  # 62 bytes: a character is never cut in two
])
def test_names_are_made_fit_for_blender(addon, given, shown):
    assert addon.convert.display_name(given) == shown
    assert len(shown.encode("utf-8")) <= 63


def test_names_that_differ_only_in_bad_bytes_stay_apart(addon):
    identity = addon.convert.identity_text
    names = ["W\udcffnd", "W\udcfend", "W\ufffdnd", b"W\xffnd"]
    keys = [identity(name) for name in names]
    assert keys[0] == keys[3] and len(set(keys)) == 3
    for key in keys:
        key.encode("utf-8")  # storable in a custom property


@pytest.mark.parametrize("rate, fps, fps_base", [
    (120.0, 120, 1.0),
    (119.93, 120, 1.0),
    (59.94, 60, 1.0),
    (47.0, 47, 1.0),
    (12.5, 12, 12 / 12.5),
])
def test_capture_rates_become_scene_rates(addon, rate, fps, fps_base):
    assert addon.convert.scene_rate(rate) == (fps, pytest.approx(fps_base))


def test_a_rate_that_is_not_one_is_refused(addon):
    for rate in (0.0, -1.0, math.nan, math.inf):
        with pytest.raises(ValueError):
            addon.convert.scene_rate(rate)


def test_continuous_quaternions_take_the_short_way(addon):
    q = np.array([[1, 0, 0, 0], [-0.99, -0.1, 0, 0], [0.98, 0.2, 0, 0], [-0.97, -0.3, 0, 0]])
    out = addon.convert.continuous_quaternions(q)
    assert (np.einsum("ij,ij->i", out[1:], out[:-1]) > 0).all()
    np.testing.assert_array_equal(np.abs(out), np.abs(q))


MODELS = [(b"Wand", [b"Tip", b"Middle", b"Grip"], {b"MarkerCount": 3}),
          (b"Arm", [b"A"], {b"ID": 4, b"MarkerCount": 1}),
          (b"Gimb\xe9l", [], {b"ID": 5})]


def test_a_capture_gives_its_model_definitions(addon, tmp_path):
    path = tmp_path / "models.pcap"
    write_pcap(path, [encode_models(MODELS), encode_frame(1)])
    models = addon.capture.Models(addon.capture.model_definitions(path))
    assert models.body_names == {4: "Arm", 5: "Gimb\udce9l"}
    assert models.marker_names == {"Wand": ["Tip", "Middle", "Grip"]}


@pytest.mark.parametrize("damage", ["cut", "huge count", "negative count", "after the first frame", "not a pcap"])
def test_damaged_or_missing_model_definitions_give_none(addon, tmp_path, damage):
    models = encode_models(MODELS)
    datagrams = {
        "cut": [models[:-3], encode_frame(1)],
        "huge count": [models[:4] + (21).to_bytes(4, "little") + models[8:]],
        "negative count": [models[:4] + (-1).to_bytes(4, "little", signed=True) + models[8:]],
        "after the first frame": [encode_frame(1), models],
    }.get(damage)
    path = tmp_path / "damaged.pcap"
    if datagrams is None:
        path.write_bytes(b"plain text, not a capture at all")
    else:
        write_pcap(path, datagrams)
    assert addon.capture.model_definitions(path) == []


class Stamped:
    def __init__(self, number, received_at):
        self.number, self.received_at = number, received_at


def stamped(numbers, late=()):
    """Frames sent at 120 Hz, each arriving `late` seconds after its time (0 when not given)."""
    late = list(late) + [0.0] * (len(numbers) - len(late))
    return [Stamped(n, 1000.0 + n / 120.0 + d) for n, d in zip(numbers, late)]


@pytest.mark.parametrize("frames, rate, offsets", [
    (stamped(range(1, 121)), 120.0, list(range(120))),
    # the first frame late by 4 ms, the last one on time: the span alone would say 121 Hz
    (stamped(range(1, 121), late=[0.004] + [0.001] * 118), 120.0, list(range(120))),
    (stamped([1, 2, 5, 6]), 120.0, [0, 1, 4, 5]),  # lost frames leave gaps
    (stamped([5, 6, 1, 2]), 120.0, [0, 1, 4, 5]),  # frames that came late take their places
    (stamped([1, 2, 2, 3]), 120.0, [0, 1, 2]),  # a copy is left out
    (stamped(list(range(100, 400)) + list(range(100))), 120.0, list(range(300))),  # a restart: the first part
    (stamped([7]), 0.0, [0]),
])
def test_a_capture_timeline_follows_its_frame_numbers(addon, frames, rate, offsets):
    got_rate, got_offsets, order, _ = addon.capture.timeline(tirzel, frames)
    assert got_offsets.tolist() == offsets
    assert [frames[i].number - frames[order[0]].number for i in order] == offsets
    if rate is not None:
        assert round(got_rate, 1) == rate
