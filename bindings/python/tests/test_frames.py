"""Reading frames: every property is right whatever is read first, from
every source of frames; names that are not UTF-8; decode_frame's input."""
import itertools
import logging
import struct
import time

import numpy as np
import pytest

import tirzel
from conftest import WAIT, encode_frame, markers, write_pcap

# One frame, as the wire carries it: every value differs from every other,
# so an array that shows another part's floats cannot pass.
SETS = [(b"Wand", markers(3, 10)), (b"Pendulum", markers(2, 20))]
OTHERS = markers(2, 30)
BODIES = [(7, [1, 2, 3, 0, 0, 0.6, 0.8], markers(2, 40)), (9, [4, 5, 6, 0, 0, 0, 1], markers(0))]
DATAGRAM = encode_frame(5, SETS, OTHERS, BODIES, carried_value=-3)
FIELDS = {
    "number": 5,
    "marker_sets": {name.decode(): points for name, points in SETS},
    "other_markers": OTHERS,
    "rigid_bodies": {body_id: (np.array(pose[:3], np.float32), np.array(pose[3:], np.float32), points)
                     for body_id, pose, points in BODIES},
    "carried_value": -3,
}


def check_marker_sets(frame):
    assert list(frame.marker_sets) == [name.decode() for name, _ in SETS]
    for name, points in SETS:
        np.testing.assert_array_equal(frame.marker_sets[name.decode()], points)


def check_other_markers(frame):
    np.testing.assert_array_equal(frame.other_markers, OTHERS)


def check_rigid_bodies(frame):
    assert list(frame.rigid_bodies) == [body_id for body_id, _, _ in BODIES]
    for body_id, pose, points in BODIES:
        body = frame.rigid_bodies[body_id]
        np.testing.assert_array_equal(body.position, np.array(pose[:3], np.float32))
        np.testing.assert_array_equal(body.quaternion, np.array(pose[3:], np.float32))
        np.testing.assert_array_equal(body.markers, points)


CHECKS = {"marker_sets": check_marker_sets, "other_markers": check_other_markers,
          "rigid_bodies": check_rigid_bodies}
ORDERS = list(itertools.permutations(CHECKS))


def received_live(request, fields):
    server = request.getfixturevalue("server")
    client = request.getfixturevalue("client")
    server.send(fields)
    return client.next_frame(timeout=WAIT)


@pytest.fixture(params=["constructor", "decode_frame", "read_pcap", "live"])
def make_frame(request, tmp_path):
    """Makes the frame of FIELDS / DATAGRAM, fresh on each call, from one source."""
    if request.param == "constructor":
        return lambda: tirzel.Frame(**FIELDS)
    if request.param == "decode_frame":
        return lambda: tirzel.decode_frame(DATAGRAM)
    if request.param == "read_pcap":
        write_pcap(tmp_path / "one.pcap", [DATAGRAM])
        return lambda: next(tirzel.read_pcap(tmp_path / "one.pcap"))
    return lambda: received_live(request, FIELDS)


@pytest.mark.parametrize("order", ORDERS, ids=[" then ".join(order) for order in ORDERS])
def test_every_property_is_right_whatever_is_read_first(make_frame, order):
    frame = make_frame()
    assert (frame.number, frame.carried_value) == (5, -3)
    for name in order:
        CHECKS[name](frame)
    for check in CHECKS.values():  # read again: the views made first are unchanged
        check(frame)


# Not UTF-8: a Latin-1 name, and two names that differ only in their bad byte.
BAD_NAMES = [b"Ger\xe4t", b"W\xffnd", b"W\xfend"]
GOOD_NAME = "Zählung".encode()


@pytest.mark.parametrize("source", ["decode_frame", "read_pcap", "live"])
def test_names_that_are_not_utf8_keep_their_bytes(request, tmp_path, source):
    names = BAD_NAMES + [GOOD_NAME]
    sets = [(name, markers(1, i)) for i, name in enumerate(names)]
    if source == "live":
        frame = received_live(request, {"marker_sets": {n.decode("utf-8", "surrogateescape"): p for n, p in sets},
                                        "rigid_bodies": {1: (OTHERS[0], [0, 0, 0, 1])}})
    elif source == "decode_frame":
        frame = tirzel.decode_frame(encode_frame(1, sets, (), [(1, [*OTHERS[0], 0, 0, 0, 1], ())]))
    else:
        write_pcap(tmp_path / "names.pcap", [encode_frame(1, sets, (), [(1, [*OTHERS[0], 0, 0, 0, 1], ())])])
        frame = next(tirzel.read_pcap(tmp_path / "names.pcap"))
    got = frame.marker_sets
    assert [name.encode("utf-8", "surrogateescape") for name in got] == names
    assert "Zählung" in got
    for i, (name, points) in enumerate(sets):
        np.testing.assert_array_equal(got[name.decode("utf-8", "surrogateescape")], points)
    np.testing.assert_array_equal(frame.rigid_bodies[1].position, OTHERS[0])


@pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview])
def test_decode_frame_takes_any_bytes_like_object(wrap):
    frame = tirzel.decode_frame(wrap(DATAGRAM))
    for check in CHECKS.values():
        check(frame)


def test_decode_frame_refuses_text():
    with pytest.raises(TypeError, match="bytes-like"):
        tirzel.decode_frame(DATAGRAM.decode("latin-1"))


ONE_BODY = [(1, [0, 0, 0, 0, 0, 0, 1], markers(2))]
REJECTED = [
    ("shorter than a header", b"\x07\x00\x00", "3-byte datagram is not a frame datagram"),
    ("a ping", struct.pack("<HH", 0, 0), "not a frame datagram"),
    ("21 marker sets", encode_frame(1, [(b"s", markers(0))] * 21), "frame datagram is damaged"),
    ("-1 marker sets", struct.pack("<HHii", 7, 24, 1, -1) + bytes(16), "frame datagram is damaged"),
    ("last body cut short", encode_frame(1, rigid_bodies=ONE_BODY)[:-4], "frame datagram is damaged"),
]


@pytest.mark.parametrize("datagram, message", [case[1:] for case in REJECTED], ids=[case[0] for case in REJECTED])
def test_rejected_datagram_raises_value_error_and_logs_nothing(caplog, datagram, message):
    with caplog.at_level(logging.DEBUG, logger="tirzel"):
        with pytest.raises(ValueError, match=message):
            tirzel.decode_frame(datagram)
        tirzel._tirzel._drain_traces()
    assert caplog.records == []


def test_read_pcap_skips_a_damaged_frame_with_a_warning(tmp_path, caplog):
    path = tmp_path / "damaged.pcap"
    write_pcap(path, [encode_frame(1), encode_frame(2, [(b"s", markers(0))] * 21), encode_frame(3)])
    with caplog.at_level(logging.DEBUG, logger="tirzel"):
        assert [frame.number for frame in tirzel.read_pcap(path)] == [1, 3]
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("WARNING", "record 2 of the capture: a damaged frame datagram is skipped")]


def frames_with_clocks(source, request, tmp_path):
    """Frames of one source, with the two clocks read around their making."""
    before = (time.monotonic(), time.time())
    if source == "read_pcap":
        write_pcap(tmp_path / "clocks.pcap", [DATAGRAM] * 3, seconds=1_700_000_000)
        frames = list(tirzel.read_pcap(tmp_path / "clocks.pcap"))
    elif source == "current_frame":
        request.getfixturevalue("server").send(FIELDS)
        frames = [request.getfixturevalue("client").current_frame()]
    else:
        frames = [received_live(request, FIELDS)]
    return before, frames, (time.monotonic(), time.time())


@pytest.mark.parametrize("source", ["live", "current_frame", "read_pcap"])
def test_received_at_is_the_monotonic_clock_and_captured_at_the_wall_clock(request, tmp_path, source):
    before, frames, after = frames_with_clocks(source, request, tmp_path)
    received = [frame.received_at for frame in frames]
    assert before[0] <= received[0] <= after[0]
    if source == "read_pcap":
        # The capture's own times, and the same spacing on the monotonic clock.
        assert [frame.captured_at for frame in frames] == [1_700_000_000.0, 1_700_000_001.0, 1_700_000_002.0]
        assert np.diff(received) == pytest.approx([1.0, 1.0])
    else:
        assert before[1] <= frames[0].captured_at <= after[1]
    if source == "live":
        assert request.getfixturevalue("client").stats.last_arrival == received[0]


@pytest.mark.parametrize("make", [lambda: tirzel.Frame(**FIELDS), lambda: tirzel.decode_frame(DATAGRAM)],
                         ids=["constructor", "decode_frame"])
def test_a_frame_that_did_not_arrive_has_no_times(make):
    frame = make()
    assert (frame.received_at, frame.captured_at) == (0.0, 0.0)
