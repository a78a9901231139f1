"""Python client against Python server: frames, models, requests, the
current frame, stream statistics, the queue, and the request handler."""
import logging
import socket
import sys
import threading

import numpy as np
import pytest

import tirzel
from conftest import LOCAL, WAIT, assert_same_frame, encode_frame, markers, sample_frame, wait_for


def test_host_names_the_server(client):
    host = client.host
    assert host.app_name == "Tirzel.dll"
    assert host.address == LOCAL
    assert len(host.version) == 4


def test_frames_arrive_whole_and_in_order(server, client):
    sent = [sample_frame(n) for n in range(1, 6)]
    for frame in sent:
        assert server.send(frame) > 4
    got = list(client.frames(timeout=1.0))
    assert [f.number for f in got] == [1, 2, 3, 4, 5]
    for received, original in zip(got, sent):
        assert_same_frame(received, original)


def test_arrays_are_owned_by_python_and_outlive_later_frames(server, client):
    server.send(sample_frame(1))
    first = client.next_frame(timeout=WAIT)
    wand = first.marker_sets["Wand"]
    for n in range(2, 40):
        server.send(sample_frame(n))
    assert wait_for(lambda: client.stats.frames == 39)
    # The frame's arrays are views into one array of the frame's own.
    owner = wand if wand.base is None else wand.base
    assert isinstance(owner, np.ndarray) and owner.flags.owndata
    assert wand.flags.writeable and wand.dtype == np.float32
    np.testing.assert_array_equal(wand, markers(3, 1))
    np.testing.assert_array_equal(first.marker_sets["Wand"], markers(3, 1))


@pytest.mark.parametrize("as_dict", [False, True], ids=["Frame", "dict"])
def test_send_takes_a_frame_or_plain_dicts_and_arrays(server, client, as_dict):
    frame = {"number": 4, "marker_sets": {"Wand": markers(3)},
             "rigid_bodies": {1: {"position": [1, 2, 3], "quaternion": [0, 0, 0, 1]}}}
    server.send(frame if as_dict else tirzel.Frame(**frame))
    got = client.next_frame(timeout=WAIT)
    np.testing.assert_array_equal(got.marker_sets["Wand"], markers(3))
    np.testing.assert_array_equal(got.rigid_bodies[1].position, [1, 2, 3])
    assert got.rigid_bodies[1].markers.shape == (0, 3)


def test_models_come_from_the_server(server, client):
    server.models = [tirzel.Model("Wand", ["w1", "w2", "w3"], {"ID": 3}), ("Bare", [])]
    assert client.models() == [tirzel.Model("Wand", ["w1", "w2", "w3"], {"ID": 3}), tirzel.Model("Bare", [], {})]


@pytest.mark.parametrize("command, value, answer", [
    ("GetUpAxis", 1, b"\x01\x00\x00\x00"),
    ("getcontextframerate", 60.0, np.float32(60).tobytes()),
    (" GetContextFrameRate\r\n", 60.0, np.float32(60).tobytes()),
    ("GetConversionToMillimeters", 1.0, np.float32(1).tobytes()),
    ("LiveMode", None, b""),
    ("SetOutputName = take 3", None, b""),
    ("stoprecording", None, b""),
])
def test_text_commands_are_answered(client, command, value, answer):
    got = client.request(command)
    assert got == value and type(got) is type(value)
    assert client.request(command, raw=True) == answer


def test_unknown_command_raises_request_error(client):
    with pytest.raises(tirzel.RequestError, match="did not recognise 'NoSuchCommand'"):
        client.request("NoSuchCommand")


def test_current_frame_is_the_last_frame_sent(server, client):
    with pytest.raises(tirzel.RequestError, match="no current frame"):
        client.current_frame()  # none sent yet
    for n in (1, 2, 3):
        server.send(sample_frame(n))
    assert_same_frame(client.current_frame(), sample_frame(3))


def test_request_handler_answers_both_kinds(server, client):
    kinds = []

    def handler(kind):
        kinds.append(kind)
        return [("FromHandler", ["m"])] if kind == "models" else sample_frame(77)

    server.on_request = handler
    assert client.models()[0].name == "FromHandler"
    assert client.current_frame().number == 77
    assert kinds == ["models", "frame"]


TOO_BIG = tirzel.Frame(number=77, other_markers=np.zeros((300, 3), np.float32))


@pytest.mark.parametrize("kind, handler, message", [
    ("models", lambda kind: 1 / 0, "ZeroDivisionError"),
    ("models", lambda kind: [("m\0", [])], "NUL"),
    ("models", lambda kind: [("m" * 100, ["n" * 100] * 30)], "do not fit one datagram"),
    ("frame", lambda kind: {"marker_sets": {"x" * 200: []}}, "127 fit"),
    ("frame", lambda kind: TOO_BIG, "does not fit"),
])
def test_failing_request_handler_is_logged_and_answered_unrecognised(server, client, caplog, kind, handler,
                                                                      message):
    server.on_request = handler
    ask = client.models if kind == "models" else client.current_frame
    with caplog.at_level(logging.ERROR, logger="tirzel"):
        with pytest.raises(tirzel.RequestError, match="no model definitions" if kind == "models" else "no current"):
            ask()
    assert any("Request handler failed" in r.getMessage() and message in r.getMessage() for r in caplog.records), \
        caplog.text


# The sequence every binding's test counts: 1..7 with 4 two places late and
# 5 twice, then a new server from 1; the C++ counter's table holds the rest.
COUNTED_SEQUENCE = (1, 2, 3, 5, 6, 4, 5, 7, 1, 2, 3, 4, 5)


def test_stats_count_late_duplicated_and_a_restart_as_the_tools_do(server, client):
    for number in COUNTED_SEQUENCE:
        server.send(sample_frame(number))
    assert wait_for(lambda: client.stats.frames == len(COUNTED_SEQUENCE))
    stats = client.stats
    assert (stats.gaps, stats.missing, stats.late, stats.duplicated, stats.restarts) == (1, 0, 1, 1, 1)
    assert (stats.out_of_order, stats.dropped) == (2, 0)
    assert stats.rate_hz > 0 and stats.last_arrival is not None


def test_full_queue_drops_the_oldest_and_counts_them(server):
    with tirzel.Client(LOCAL, LOCAL, queue_size=4) as client:
        for number in range(1, 11):
            server.send(sample_frame(number))
        assert wait_for(lambda: client.stats.frames == 10)
        assert client.stats.dropped == 6
        assert [f.number for f in client.frames(timeout=0.2)] == [7, 8, 9, 10]


def test_latest_takes_the_newest_without_waiting(server, client):
    assert client.latest() is None
    for number in (1, 2, 3):
        server.send(sample_frame(number))
    assert wait_for(lambda: client.stats.frames == 3)
    assert client.latest().number == 3
    assert client.latest() is None
    assert client.next_frame(timeout=0.05) is None


NO_LIMIT = {
    "next_frame(inf)": lambda client: client.next_frame(timeout=float("inf")),
    "next_frame(1e10)": lambda client: client.next_frame(timeout=1e10),
    "next_frame(largest float)": lambda client: client.next_frame(timeout=sys.float_info.max),
    "frames(inf)": lambda client: next(client.frames(timeout=float("inf")), None),
}


@pytest.mark.parametrize("wait", NO_LIMIT.values(), ids=NO_LIMIT.keys())
def test_unlimited_timeouts_wait_for_the_frame(server, client, wait):
    sender = threading.Timer(0.3, server.send, [sample_frame(8)])
    sender.start()
    frame = wait(client)
    sender.join()
    assert frame is not None and frame.number == 8


BAD_TIMEOUTS = {
    "next_frame(-1)": lambda client: client.next_frame(timeout=-1),
    "next_frame(nan)": lambda client: client.next_frame(timeout=float("nan")),
    "frames(-0.5)": lambda client: client.frames(timeout=-0.5),
    "frames(nan)": lambda client: client.frames(timeout=float("nan")),
}


@pytest.mark.parametrize("call", BAD_TIMEOUTS.values(), ids=BAD_TIMEOUTS.keys())
def test_negative_or_nan_timeout_is_a_value_error(client, call):
    guard = threading.Timer(WAIT, client.close)  # a timeout taken for "no limit" must not hang the test
    guard.start()
    try:
        with pytest.raises(ValueError, match="timeout must be None or seconds from 0 to inf"):
            call(client)
    finally:
        guard.cancel()


def test_timeout_of_another_type_is_a_type_error(client):
    with pytest.raises(TypeError):
        client.next_frame(timeout="1")


def test_names_that_are_not_utf8_round_trip_in_models(server, client):
    models = [tirzel.Model("Ger\udce4t", ["m\udcff", "Zählung"], {"v\udcfe": 1})]
    server.models = models
    got = client.models()
    assert got == models
    assert got[0].name.encode("utf-8", "surrogateescape") == b"Ger\xe4t"


def test_traces_reach_the_tirzel_logger(caplog, server):
    with caplog.at_level(logging.INFO, logger="tirzel"):
        with tirzel.Client(LOCAL, LOCAL):
            pass
    assert any(r.name == "tirzel" and "AutoConnected" in r.getMessage() for r in caplog.records), caplog.text


# A server that multicasts frames but answers nothing on the command port:
# the client does not know it, and every request times out the same way.
@pytest.fixture
def silent_server_client():
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(LOCAL))
    sender.bind((LOCAL, 0))
    with tirzel.Client(LOCAL, LOCAL, connect_timeout=0) as client:
        yield sender, client
    sender.close()


def test_frames_without_a_ping_reply_leave_the_host_unknown(silent_server_client):
    sender, client = silent_server_client

    def frame_arrived():
        sender.sendto(encode_frame(number=1), ("225.1.1.1", 1001))
        return client.stats.frames > 0

    assert wait_for(frame_arrived)
    assert client.host is None


@pytest.mark.parametrize("ask", [lambda c: c.request("GetUpAxis"), lambda c: c.models(), lambda c: c.current_frame()],
                         ids=["request", "models", "current_frame"])
def test_no_answer_in_time_is_a_timeout_error_for_every_request(silent_server_client, ask):
    with pytest.raises(TimeoutError, match="did not answer|no reply"):
        ask(silent_server_client[1])
