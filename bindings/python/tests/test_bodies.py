"""Rigid bodies by name and whether they are tracked: names from a server's
model definitions, from the definitions in a capture, and from a list of
models."""
import time

import numpy as np
import pytest

import tirzel
from conftest import WAIT, encode_frame, encode_models, write_pcap

# A marker set's model has no "ID"; two models naming ID 2 leave it to the first.
MODELS = [
    ("Turntable", [], {"MarkerCount": 0, "ID": 1}),
    ("Wand", ["w1", "w2"], {}),
    ("Arm", [], {"ID": 2}),
    ("Arm copy", [], {"ID": 2}),
    ("Gimb\udce9l", [], {"ID": -3}),
]
NAMES = {1: "Turntable", 2: "Arm", -3: "Gimb\udce9l"}
NAMES_ASK_INTERVAL = 1.0  # seconds between asks an unknown name makes
SEEN, UNSEEN = [0, 0, 0.6, 0.8], [0, 0, 0, 0]
# Body 2 is not seen this frame; body 4 is not defined.
POSES = {1: [1, 2, 3] + SEEN, 2: [0, 0, 0] + UNSEEN, -3: [4, 5, 6] + SEEN, 4: [7, 8, 9] + SEEN}


def frame_with_bodies(number=1):
    return tirzel.Frame(number=number, rigid_bodies={
        body_id: (np.array(pose[:3], np.float32), np.array(pose[3:], np.float32)) for body_id, pose in POSES.items()})


def check_named(frame):
    bodies = frame.rigid_bodies
    assert {body_id: body.name for body_id, body in bodies.items()} == {**NAMES, 4: None}
    assert {body_id: body.tracked for body_id, body in bodies.items()} == {1: True, 2: False, -3: True, 4: True}
    for body_id, name in NAMES.items():
        assert frame.body(name) is bodies[body_id]
        assert frame.body(body_id) is bodies[body_id]
    np.testing.assert_array_equal(frame.body("Turntable").position, [1, 2, 3])
    position, quaternion, markers = frame.body("Arm")  # still a 3-tuple
    assert markers.shape == (0, 3)


@pytest.mark.parametrize("key, error, text", [
    ("Wand", KeyError, "no rigid body named 'Wand'"),  # a marker set, not a body
    ("Arm copy", KeyError, "no rigid body named 'Arm copy'"),
    (5, KeyError, "no rigid body with ID 5"),
    (2**40, ValueError, "between"),
    (1.0, TypeError, "name .str. or an ID .int."),
])
def test_a_body_no_definition_names_is_a_clear_error(server, client, key, error, text):
    server.models = MODELS
    client.body_names()
    server.send(frame_with_bodies())
    frame = client.next_frame(timeout=WAIT)
    with pytest.raises(error, match=text):
        frame.body(key)


def test_client_names_the_bodies_of_the_frames_it_hands_out(server, client):
    server.models = MODELS
    assert client.body_names() == NAMES
    assert tirzel.body_names(client.models()) == NAMES
    server.send(frame_with_bodies(1))
    check_named(client.next_frame(timeout=WAIT))
    server.send(frame_with_bodies(2))
    server.send(frame_with_bodies(3))
    check_named(next(client.frames(timeout=WAIT)))
    check_named(client.current_frame())
    check_named(client.latest())


def test_a_name_defined_after_the_frame_came_is_asked_for_once(server, client):
    asked = []

    def answer(kind):
        asked.append(kind)
        return MODELS if len(asked) > 1 else [MODELS[0]]

    server.on_request = answer
    server.send(frame_with_bodies())
    frame = client.next_frame(timeout=WAIT)
    assert frame.rigid_bodies[2].name is None  # no definitions asked for yet
    assert frame.body("Turntable").name == "Turntable"
    assert asked == ["models"]
    # Looked up again at once, a name still missing costs no second request.
    with pytest.raises(KeyError):
        frame.body("Arm")
    assert asked == ["models"]
    # A second later it does: the server may have defined it meanwhile.
    time.sleep(NAMES_ASK_INTERVAL * 1.5)
    assert frame.body("Arm").name == "Arm"
    check_named(frame)
    assert asked == ["models", "models"]


def test_a_server_without_definitions_leaves_bodies_unnamed(server, client):
    server.send(frame_with_bodies())
    frame = client.next_frame(timeout=WAIT)
    with pytest.raises(KeyError, match="Turntable"):
        frame.body("Turntable")
    assert [body.name for body in frame.rigid_bodies.values()] == [None] * 4
    assert frame.body(1).tracked and not frame.body(2).tracked


def test_capture_definitions_name_the_frames_after_them(tmp_path):
    path = tmp_path / "named.pcap"
    datagram = encode_frame(1, rigid_bodies=[(body_id, pose, []) for body_id, pose in POSES.items()])
    write_pcap(path, [datagram, encode_models(MODELS), datagram, encode_models(MODELS[:1]), datagram])
    before, after, fewer = tirzel.read_pcap(path)
    assert [body.name for body in before.rigid_bodies.values()] == [None] * 4
    check_named(after)
    assert [body.name for body in fewer.rigid_bodies.values()] == ["Turntable", None, None, None]


@pytest.mark.parametrize("models, names", [
    (MODELS, NAMES),
    ([tirzel.Model("Bare", []), ("Set", ["m"])], {}),  # values None, or left out
    ([tirzel.Model("A", [], {"ID": 7}), ("B", [], {"Id": 8})], {7: "A"}),  # the name is case-sensitive
    ([{"name": "C", "marker_names": [], "values": {"ID": 9}}, {"name": "D", "marker_names": []}], {9: "C"}),
    ([], {}),
])
def test_body_names_of_a_model_list(models, names):
    assert tirzel.body_names(models) == names


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("position, quaternion, tracked", [
    ([1, 2, 3], SEEN, True),
    ([0, 0, 0], [0, 0, 0, -1], True),
    ([1, 2, 3], UNSEEN, False),
    ([1, 2, 3], [0, -0.0, 0, 0], False),
    ([NAN, 2, 3], SEEN, False),
    ([1, INF, 3], SEEN, False),
    ([1, 2, -INF], SEEN, False),
    ([1, 2, 3], [NAN, 0, 0.6, 0.8], False),
    ([1, 2, 3], [0, 0, 0, INF], False),
    ([NAN, NAN, NAN], [NAN] * 4, False),
])
def test_a_pose_is_tracked_only_when_finite_and_not_all_zeros(position, quaternion, tracked):
    received = tirzel.decode_frame(encode_frame(1, rigid_bodies=[(5, position + quaternion, [])])).body(5)
    made_here = tirzel.RigidBody(np.array(position, np.float64), quaternion, np.zeros((0, 3)))
    assert (received.tracked, made_here.tracked) == (tracked, tracked)


def test_a_pose_of_the_wrong_size_cannot_say_whether_it_is_tracked():
    with pytest.raises(ValueError, match="3 numbers and its quaternion 4"):
        tirzel.RigidBody([1, 2], SEEN, []).tracked


def test_a_rigid_body_made_here_is_unnamed_and_tracked_unless_all_zeros():
    body = tirzel.RigidBody(np.zeros(3, np.float32), np.array([0, 0, 0, 1], np.float32), np.zeros((0, 3), np.float32))
    assert body.name is None and body.tracked
    assert not body._replace(quaternion=np.zeros(4, np.float32)).tracked
