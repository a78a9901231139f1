"""Every Python program of the Python guide (docs/python.md) and the
README runs as printed, against the sample server, tirzel-inspect record
or a client of this test, and prints what the page says it prints.

Each program is found by a phrase only it holds; a program added to the
guide without a case here fails the first test."""
import math
import re
import subprocess
import sys
import threading

import numpy as np
import pytest

import tirzel
from conftest import (INSPECT, LOCAL, SAMPLE_SERVER, WAIT, code_blocks, start_sample_server, stop, wait_for)

pytestmark = pytest.mark.skipif(not (SAMPLE_SERVER and INSPECT), reason="the tools are not built")
GUIDE = "docs/python.md"
# The phrase that picks out each program of the guide.
QUICK_START, BODIES, THREAD, ASYNCIO, SERVE, CAPTURE = (
    "client.frames(", "client.body_names()", "threading.Thread", "aframes(", "tirzel.Server(", "read_pcap(")
PHRASES = [QUICK_START, BODIES, THREAD, ASYNCIO, SERVE, CAPTURE]
TURNTABLE_CENTRE = "[-0.6  1.   0.5]"  # the sample server's Turntable turns about its own centre


def program(phrase, page=GUIDE):
    [code] = [block for block in code_blocks(page) if phrase in block]
    return code


def run(code, cwd, timeout=WAIT * 4):
    """Runs a program to its end; its output lines."""
    done = subprocess.run([sys.executable, "-c", code], cwd=cwd, capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_every_program_of_the_guide_has_a_case():
    found = [[phrase for phrase in PHRASES if phrase in block] for block in code_blocks(GUIDE)]
    assert all(len(phrases) == 1 for phrases in found), f"a program no case (or two) runs: {found}"
    assert sorted(sum(found, [])) == sorted(PHRASES)


@pytest.mark.parametrize("page", ["README.md", GUIDE])
def test_quick_start_runs_as_printed(page):
    """The program prints frames until none comes for two seconds.  The
    server streams until the program has printed enough and only then
    stops: a server with a deadline of its own can be gone before a busy
    machine has started the client."""
    code = program(QUICK_START, page)
    server = start_sample_server(rate=50)
    lines = []
    try:
        example = subprocess.Popen([sys.executable, "-u", "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
        reader = threading.Thread(target=lambda: [lines.append(line.rstrip("\n")) for line in example.stdout])
        reader.start()
        wait_for(lambda: len(lines) > 10 or example.poll() is not None, WAIT * 4)
    finally:
        stop(server)
    example.wait(timeout=WAIT * 4)  # two seconds after the last frame
    reader.join()
    assert example.returncode == 0, example.stderr.read()
    assert lines[0].startswith("Host(") and "Tirzel.dll" in lines[0]
    assert len(lines) > 10
    for line in lines[1:]:
        number, wand = line.split(" ", 1)
        assert number.isdigit() and vector(wand)[1] == pytest.approx(1.2), line  # the Wand's mean is 1.2 up


def vector(printed):
    """A numpy array as print() shows it, in whichever notation."""
    return np.array(printed.strip().strip("[]").split(), float)


def numbers_of(lines):
    return [int(line.split(" ", 1)[0]) for line in lines]


def check_bodies(lines):
    assert lines[:2] == ["{1: 'Turntable', 2: 'Propeller', 3: 'Gimbal'}", "up axis: Y"]
    assert TURNTABLE_CENTRE in lines[2] and lines[2].endswith(" True") and len(lines) == 3


def check_thread(lines):
    [line] = lines
    count, last, dropped = re.fullmatch(r"(\d+) frames, the last (\d+); (\d+) dropped", line).groups()
    assert int(count) > 0 and int(last) >= int(count) - 1 and dropped == "0"


def check_asyncio(lines):
    numbers = numbers_of(lines)  # a datagram may be lost on a loaded machine
    assert numbers == sorted(set(numbers)) and numbers[-1] % 10 == 0 and all(n % 10 for n in numbers[:-1])
    for line in lines:
        assert np.linalg.norm(vector(line.split(" ", 1)[1])) == pytest.approx(1.0, abs=1e-5), line


@pytest.mark.parametrize("phrase, check", [(BODIES, check_bodies), (THREAD, check_thread), (ASYNCIO, check_asyncio)],
                         ids=["bodies", "thread", "asyncio"])
def test_client_programs_read_the_sample_server(sample_server, tmp_path, phrase, check):
    check(run(program(phrase), tmp_path))


def test_serve_program_is_read_by_a_client(tmp_path):
    served = subprocess.Popen([sys.executable, "-c", program(SERVE)], cwd=tmp_path, stderr=subprocess.PIPE, text=True)
    try:
        with tirzel.Client(LOCAL, LOCAL, connect_timeout=WAIT * 2) as client:
            assert [(model.name, model.marker_names) for model in client.models()] == [
                ("Wand", ["tip", "base"]), ("Tool", [])]
            assert client.body_names() == {7: "Tool"}
            frame = client.next_frame(timeout=WAIT)
            np.testing.assert_array_equal(frame.marker_sets["Wand"], np.array([[0, 1.2, 0], [0, 0.8, 0]], np.float32))
            tool = frame.body("Tool")
            turn = frame.number / 120
            np.testing.assert_allclose(tool.position, [math.cos(turn), 1, -math.sin(turn)], rtol=1e-6)
            np.testing.assert_allclose(tool.quaternion, [0, math.sin(turn / 2), 0, math.cos(turn / 2)], rtol=1e-6)
    finally:
        _, err = served.communicate(timeout=WAIT * 4)  # it ends after 240 frames
    assert served.returncode == 0, err


def test_capture_program_reads_what_inspect_recorded(sample_server, tmp_path):
    recorded = subprocess.run([INSPECT, "--local", LOCAL, "--server", LOCAL, "record", "session.pcap", "-n", "60"],
                              cwd=tmp_path, capture_output=True, text=True, timeout=WAIT * 4)
    assert recorded.returncode == 0, recorded.stderr
    lines = run(program(CAPTURE), tmp_path)
    frames, rate, lost = re.fullmatch(r"(\d+) frames at ([\d.]+) Hz, (\d+) lost", lines[0]).groups()
    assert int(frames) == 60 and float(rate) > 0 and int(lost) >= 0
    assert len(lines) == 4 and lines[1] == f"0.000 s {TURNTABLE_CENTRE}"
    assert all(line.endswith(f" s {TURNTABLE_CENTRE}") for line in lines[2:])
