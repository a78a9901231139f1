"""Frames that cannot be sent whole are refused before anything goes on the wire."""
import numpy as np
import pytest

import tirzel
from conftest import LOCAL, WAIT, markers

ROTATION = np.array([0, 0, 0, 1], np.float32)
ORIGIN = np.zeros(3, np.float32)

BAD_FRAMES = [
    ("(n, 2) markers", {"marker_sets": {"Wand": np.zeros((3, 2), np.float32)}}, ValueError, r"shape \(n, 3\)"),
    ("float64 markers", {"marker_sets": {"Wand": np.zeros((3, 3))}}, TypeError, "float32 array, not float64"),
    ("int markers", {"other_markers": np.zeros((3, 3), np.int32)}, TypeError, "float32 array, not int32"),
    ("3-d markers", {"other_markers": np.zeros((1, 3, 3), np.float32)}, ValueError, r"shape \(n, 3\)"),
    ("text markers", {"other_markers": "abc"}, TypeError, "float32 array or a sequence"),
    ("128-byte set name", {"marker_sets": {"x" * 128: markers(1)}}, ValueError, "at most 127 fit"),
    ("NUL in a set name", {"marker_sets": {"a\0b": markers(1)}}, ValueError, "NUL"),
    ("21 marker sets", {"marker_sets": {f"s{i}": markers(0) for i in range(21)}}, ValueError, "at most 20 marker sets"),
    ("1001 rigid bodies", {"rigid_bodies": {i: (ORIGIN, ROTATION) for i in range(1001)}}, ValueError,
     "at most 1000 rigid bodies"),
    ("position of 4", {"rigid_bodies": {1: (np.zeros(4, np.float32), ROTATION)}}, ValueError, r"shape \(3,\)"),
    ("float64 quaternion", {"rigid_bodies": {1: (ORIGIN, np.array([0, 0, 0, 1.0]))}}, TypeError, "float32"),
    ("body id not int", {"rigid_bodies": {"one": (ORIGIN, ROTATION)}}, TypeError, "ids must be int"),
    ("body as a list", {"rigid_bodies": {1: [ORIGIN, ROTATION]}}, TypeError, "RigidBody"),
    ("sets as a list", {"marker_sets": [markers(1)]}, TypeError, "must be a dict"),
    ("unknown field", {"markers": markers(1)}, TypeError, "markers"),
    ("165 other markers: 2004 bytes", {"other_markers": np.zeros((165, 3), np.float32)}, ValueError,
     "does not fit the 2000-byte payload"),
    ("56 bodies: 2040 bytes", {"rigid_bodies": {i: (ORIGIN, ROTATION) for i in range(56)}}, ValueError,
     "does not fit"),
]


@pytest.fixture
def listening(server):
    with tirzel.Client(LOCAL, LOCAL) as client:
        yield server, client


@pytest.mark.parametrize("fields, error, message", [case[1:] for case in BAD_FRAMES],
                         ids=[case[0] for case in BAD_FRAMES])
def test_bad_frame_is_refused_and_nothing_is_sent(listening, fields, error, message):
    server, client = listening
    with pytest.raises(error, match=message):
        server.send(fields)
    server.send({"number": 42})
    assert client.next_frame(timeout=WAIT).number == 42
    assert client.stats.frames == 1


@pytest.mark.parametrize("fields", [
    {"other_markers": np.zeros((164, 3), np.float32)},  # 24 + 164 * 12 = 1992 bytes
    {"marker_sets": {"x" * 127: markers(1)}},
    {"marker_sets": {f"s{i}": markers(0) for i in range(20)}},
    {"other_markers": [[1, 2, 3]]},  # a plain list is converted to float32
], ids=["164 other markers", "127-byte name", "20 sets", "list of numbers"])
def test_frames_at_the_limits_are_sent(listening, fields):
    server, client = listening
    server.send(fields)
    assert client.next_frame(timeout=WAIT) is not None


@pytest.mark.parametrize("models, message", [
    ([("m", [])] * 21, "at most 20 models"),
    ([("m\0", [])], "NUL"),
    ([42], "a model must be"),
])
def test_bad_model_definitions_are_refused(models, message):
    with pytest.raises((ValueError, TypeError), match=message):
        tirzel.Server(LOCAL, models=models)


def test_send_refuses_other_types(server):
    with pytest.raises(TypeError, match="tirzel.Frame or a dict"):
        server.send(42)
