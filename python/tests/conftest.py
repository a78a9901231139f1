"""Shared fixtures of the tirzel tests.

They run inside a private network namespace (scripts/test runs ctest under
scripts/in-netns) as root, where lo is the only interface: every datagram
stays on 127.0.0.1 and the group 225.1.1.1 on it.  Only one server can own
127.0.0.1:1510 at a time, so every test stops what it starts.
"""
import os
import select
import subprocess
import sys
import time

import numpy as np
import pytest

import tirzel

LOCAL = "127.0.0.1"
WAIT = 5.0  # upper bound for anything expected to arrive, in seconds
SAMPLE_SERVER = os.environ.get("TZL_SAMPLE_SERVER")
INSPECT = os.environ.get("TZL_INSPECT")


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


@pytest.fixture
def server():
    with tirzel.Server(LOCAL) as running:
        yield running


@pytest.fixture
def client(server):
    with tirzel.Client(LOCAL, LOCAL) as connected:
        yield connected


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
