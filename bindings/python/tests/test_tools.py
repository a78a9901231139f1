"""tirzel against the C++ programs: the sample server, `tirzel-inspect
listen --json` and captures written by `tirzel-inspect record`."""
import json
import subprocess
import threading
import time

import numpy as np
import pytest

import tirzel
from conftest import INSPECT, LOCAL, SAMPLE_SERVER, WAIT, assert_same_frame, markers

pytestmark = pytest.mark.skipif(not (SAMPLE_SERVER and INSPECT), reason="the tools are not built")
ADDRESSES = ["--local", LOCAL, "--server", LOCAL]


def odd_frame(number):
    """Values that do not survive a careless float conversion."""
    rng = np.random.default_rng(number)
    return tirzel.Frame(
        number=number,
        marker_sets={"Wand": rng.normal(size=(3, 3)).astype(np.float32), "Empty": markers(0)},
        other_markers=rng.normal(size=(2, 3)).astype(np.float32) * np.float32(1e6),
        rigid_bodies={number: (rng.normal(size=3).astype(np.float32), np.array([0.1, 0.2, 0.3, 0.9], np.float32),
                               rng.normal(size=(1, 3)).astype(np.float32))},
        carried_value=-number,
    )


def run_while_sending(command, server, frames):
    """Runs a tool while sending the frames over and over: it may join late."""
    tool = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    stop = threading.Event()

    def keep_sending():
        while not stop.is_set():
            for frame in frames:
                server.send(frame)
                time.sleep(0.01)

    sender = threading.Thread(target=keep_sending)
    sender.start()
    try:
        out, err = tool.communicate(timeout=WAIT * 3)
    finally:
        stop.set()
        sender.join()
    assert tool.returncode == 0, err
    return out


def as_float32(values):
    return np.array(values, dtype=np.float32).reshape(-1, 3) if values else np.zeros((0, 3), np.float32)


def test_python_client_receives_the_sample_server(sample_server):
    with tirzel.Client(LOCAL, LOCAL) as client:
        assert client.host.app_name == "Tirzel.dll"
        names = [model.name for model in client.models()]
        assert names[:2] == ["Wand", "Pendulum"] and "Turntable" in names
        frames = [frame for frame, _ in zip(client.frames(timeout=WAIT), range(20))]
        assert len(frames) == 20
        for frame in frames:
            assert {name: a.shape for name, a in frame.marker_sets.items()} == {"Wand": (3, 3), "Pendulum": (4, 3)}
            assert sorted(frame.rigid_bodies) == [1, 2, 3]
            for body in frame.rigid_bodies.values():
                assert np.linalg.norm(body.quaternion) == pytest.approx(1.0, abs=1e-5)
        assert [f.number for f in frames] == list(range(frames[0].number, frames[0].number + 20))
        assert client.request("GetUpAxis") == 1
        assert client.current_frame().number >= frames[0].number
        assert (client.stats.gaps, client.stats.dropped) == (0, 0)


def test_inspect_listen_shows_exactly_what_python_sent(server):
    sent = {n: odd_frame(n) for n in (11, 12, 13)}
    out = run_while_sending([INSPECT, *ADDRESSES, "listen", "--json", "-n", "6"], server, list(sent.values()))
    lines = [json.loads(line) for line in out.splitlines()]
    assert len(lines) == 6
    for line in lines:
        frame = sent[line["frame"]]
        assert line["carriedValue"] == frame.carried_value
        assert [s["name"] for s in line["markerSets"]] == list(frame.marker_sets)
        for listed in line["markerSets"]:
            np.testing.assert_array_equal(as_float32(listed["markers"]), frame.marker_sets[listed["name"]])
        np.testing.assert_array_equal(as_float32(line["otherMarkers"]), frame.other_markers)
        for body in line["rigidBodies"]:
            mine = frame.rigid_bodies[body["id"]]
            np.testing.assert_array_equal(np.array(body["position"], np.float32), mine.position)
            np.testing.assert_array_equal(np.array(body["orientation"], np.float32), mine.quaternion)
            np.testing.assert_array_equal(as_float32(body["markers"]), mine.markers)


def test_read_pcap_gives_back_the_recorded_frames(server, tmp_path):
    capture = tmp_path / "stream.pcap"
    sent = {n: odd_frame(n) for n in range(1, 6)}
    run_while_sending([INSPECT, *ADDRESSES, "record", str(capture), "-n", "10"], server, list(sent.values()))
    frames = list(tirzel.read_pcap(capture))
    assert len(frames) >= 10
    for frame in frames:
        assert_same_frame(frame, sent[frame.number])
        assert abs(frame.captured_at - time.time()) < 60  # capture time, since 1970
        assert abs(frame.received_at - time.monotonic()) < 60  # the clock of live frames


@pytest.mark.parametrize("content, error", [
    (None, FileNotFoundError),
    (b"", ValueError),
    (b"not a capture at all, just text", ValueError),
], ids=["missing", "empty", "text"])
def test_read_pcap_refuses_what_is_not_a_capture(tmp_path, content, error):
    path = tmp_path / "file.pcap"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(error):
        list(tirzel.read_pcap(path))
