"""Shared fixtures of the tirzel tests.

They run inside a private network namespace (scripts/test runs ctest under
scripts/in-netns) as root, where lo is the only interface: every datagram
stays on 127.0.0.1 and the group 225.1.1.1 on it.  Only one server can own
127.0.0.1:1510 at a time, so every test stops what it starts.
"""
import os
import re
import select
import struct
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import tirzel

LOCAL = "127.0.0.1"
WAIT = 5.0  # upper bound for anything expected to arrive, in seconds
SAMPLE_SERVER = os.environ.get("TZL_SAMPLE_SERVER")
INSPECT = os.environ.get("TZL_INSPECT")
ROOT = Path(__file__).resolve().parents[3]  # the checkout


def code_blocks(page, language="python"):
    """The code of every block fenced as `language` in a page of the
    checkout (README.md, docs/python.md, ...), in order."""
    text = (ROOT / page).read_text(encoding="utf-8")
    return re.findall(rf"^```{language}\n(.*?)^```$", text, re.MULTILINE | re.DOTALL)


def markers(n, base=0.0):
    """(n, 3) float32 markers whose values say where they came from."""
    return (np.arange(n * 3, dtype=np.float32).reshape(n, 3) + np.float32(base))


def sample_frame(number=1):
    return tirzel.Frame(
        number=number,
        marker_sets={"Wand": markers(3, number), "Pendulum": markers(4, -number)},
        other_markers=markers(2, 100),
        rigid_bodies={
            7: (np.array([1, 2, 3], np.float32), np.array([0, 0, 0.6, 0.8], np.float32), markers(2, 7)),
            9: tirzel.RigidBody(np.zeros(3, np.float32), np.array([0, 0, 0, 1], np.float32), markers(0)),
        },
        carried_value=-12345,
    )


def assert_same_frame(got, sent):
    assert got.number == sent.number
    assert got.carried_value == sent.carried_value
    assert list(got.marker_sets) == list(sent.marker_sets)
    for name, array in sent.marker_sets.items():
        np.testing.assert_array_equal(got.marker_sets[name], array)
    np.testing.assert_array_equal(got.other_markers, sent.other_markers)
    assert list(got.rigid_bodies) == list(sent.rigid_bodies)
    for body_id, body in sent.rigid_bodies.items():
        for got_part, sent_part in zip(got.rigid_bodies[body_id], body):
            np.testing.assert_array_equal(got_part, sent_part)


def start_sample_server(rate=200):
    """The sample server, once it says it streams."""
    process = subprocess.Popen([SAMPLE_SERVER, "--local", LOCAL, "--rate", str(rate)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert "streaming on" in process.stdout.readline()
    return process


def stop(process):
    process.terminate()
    process.communicate(timeout=WAIT)


@pytest.fixture
def sample_server():
    process = start_sample_server()
    yield process
    stop(process)


@pytest.fixture
def server():
    with tirzel.Server(LOCAL) as running:
        yield running


@pytest.fixture
def client(server):
    with tirzel.Client(LOCAL, LOCAL) as connected:
        yield connected


FRAME_MESSAGE = 7


def encode_frame(number=0, marker_sets=(), other_markers=(), rigid_bodies=(), carried_value=0):
    """One frame datagram as a server sends it, written out by hand: header,
    then the payload fields in wire order.  Names are bytes; marker_sets is a
    sequence of (name, markers) and rigid_bodies of (id, pose of 7, markers)."""
    def markers_of(points):
        points = np.asarray(points, np.float32).reshape(-1, 3)
        return struct.pack("<i", len(points)) + points.astype("<f4").tobytes()

    payload = struct.pack("<ii", number, len(marker_sets))
    for name, points in marker_sets:
        payload += name + b"\0" + markers_of(points) + struct.pack("<i", 0)  # no extra entries
    payload += markers_of(other_markers) + struct.pack("<iii", 0, carried_value, len(rigid_bodies))
    for body_id, pose, points in rigid_bodies:
        payload += struct.pack("<i7f", body_id, *pose) + markers_of(points)
    return struct.pack("<HH", FRAME_MESSAGE, len(payload)) + payload


MODEL_DEFINITIONS = 5


def encode_models(models):
    """One model-definitions datagram: (name, marker names, {value name: value})
    per model, every name as str."""
    def text(name):
        return name.encode("utf-8", "surrogateescape") + b"\0"

    payload = struct.pack("<i", len(models))
    for name, marker_names, values in models:
        payload += text(name) + struct.pack("<i", len(marker_names)) + b"".join(map(text, marker_names))
        payload += struct.pack("<i", len(values)) + b"".join(text(k) + struct.pack("<i", v) for k, v in values.items())
    return struct.pack("<HH", MODEL_DEFINITIONS, len(payload)) + payload


def write_pcap(path, datagrams, seconds=1_700_000_000):
    """A capture of the datagrams (link type raw IPv4), one record per datagram."""
    with open(path, "wb") as capture:
        capture.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))
        for i, payload in enumerate(datagrams):
            udp = struct.pack(">HHHH", 1510, 1001, 8 + len(payload), 0) + payload
            ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), i, 0, 2, 17, 0,
                             bytes([127, 0, 0, 1]), bytes([225, 1, 1, 1]))
            capture.write(struct.pack("<IIII", seconds + i, 0, len(ip) + len(udp), len(ip) + len(udp)) + ip + udp)


def wait_for(condition, seconds=WAIT):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def run_python(code, **kwargs):
    """Runs code in a fresh interpreter (this one), with this package importable."""
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=dict(os.environ), **kwargs)


def read_line(child, seconds=WAIT):
    """The child's next line of output, or "" when none comes in time."""
    ready, _, _ = select.select([child.stdout], [], [], seconds)
    return child.stdout.readline() if ready else ""
