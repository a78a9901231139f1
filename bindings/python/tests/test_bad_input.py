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
    ("(3, 0) markers", {"marker_sets": {"Wand": np.zeros((3, 0), np.float32)}}, ValueError, r"not \(3, 0\)"),
    ("(0, 5) markers", {"other_markers": np.zeros((0, 5), np.float32)}, ValueError, r"not \(0, 5\)"),
    ("[[]] as markers", {"rigid_bodies": {1: (ORIGIN, ROTATION, [[]])}}, ValueError, r"not \(1, 0\)"),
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
    ("set name not str", {"marker_sets": {b"Wand": markers(1)}}, TypeError, "marker set name must be str, not bytes"),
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


BAD_MODELS = [
    ("value above 32 bits", ("m", ["a"], {"v": 2**31}), ValueError, "'v' must be between -2147483648 and 2147483647"),
    ("value below 32 bits", ("m", ["a"], {"v": -2**31 - 1}), ValueError, "not -2147483649"),
    ("value of 2**70", ("m", ["a"], {"v": 2**70}), ValueError, "must be between"),
    ("value as text", ("m", ["a"], {"v": "3"}), TypeError, "'v' must be int, not str"),
    ("value as float", ("m", ["a"], {"v": 1.0}), TypeError, "must be int, not float"),
    ("values as a list", ("m", ["a"], [1, 2]), TypeError, "values must be a dict"),
    ("marker names as one str", ("m", "mm"), TypeError, "marker_names must be a list of str, not a single str"),
    ("a marker name not str", ("m", ["a", 2]), TypeError, "marker name must be str, not int"),
    ("model name not str", (7, ["a"]), TypeError, "model name must be str, not int"),
    ("value name not str", ("m", [], {1: 2}), TypeError, "value name must be str, not int"),
]


@pytest.mark.parametrize("model, error, message", [case[1:] for case in BAD_MODELS],
                         ids=[case[0] for case in BAD_MODELS])
def test_model_of_the_wrong_type_or_range_is_refused_clearly(model, error, message):
    with pytest.raises(error, match=message):
        tirzel.Server(LOCAL, models=[model])


def test_model_values_take_the_whole_32_bit_range_and_numpy_ints(server):
    server.models = [("m", ("a", "b"), {"low": -2**31, "high": np.int64(2**31 - 1)})]
    with tirzel.Client(LOCAL, LOCAL) as client:
        assert client.models() == [tirzel.Model("m", ["a", "b"], {"low": -2**31, "high": 2**31 - 1})]


def test_send_refuses_other_types(server):
    with pytest.raises(TypeError, match="tirzel.Frame or a dict"):
        server.send(42)
