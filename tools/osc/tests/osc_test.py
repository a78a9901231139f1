"""Tests of tirzel-osc run as a user would run it, with receivers that are
not its code: liblo's Python module (python3-liblo) and oscdump.

ctest runs them inside a private network namespace (scripts/test).  Captures
come from osc_capture, which writes the datagrams a test describes; the live
stream from the sample server.  Programs come from the environment:
TZL_OSC, TZL_OSC_CAPTURE, TZL_SAMPLE_SERVER, TZL_OSCDUMP.
"""
import json
import math
import os
import re
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import liblo

OSC = os.environ.get("TZL_OSC", "tirzel-osc")
CAPTURE = os.environ.get("TZL_OSC_CAPTURE", "osc_capture")
SAMPLE_SERVER = os.environ.get("TZL_SAMPLE_SERVER", "sample_server")
OSCDUMP = os.environ.get("TZL_OSCDUMP", "oscdump")
LOCAL = ["--local", "127.0.0.1", "--server", "127.0.0.1"]
WAIT = 30  # upper bound for any one wait, in seconds
GUIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "docs", "osc.md")
EXIT_USAGE, EXIT_FILE = 2, 5


def f32(value):
    """The value as a 32-bit float carries it."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def wait_until(predicate, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


class Inbox:
    """A liblo server on a free port.  Each datagram becomes a list of
    (address, types, args): a bundle's messages, or one message alone."""

    def __init__(self):
        self.server = liblo.Server()
        self.port = self.server.port
        self.lock = threading.Lock()
        self.datagrams, self.current, self.bundled = [], None, []
        self.server.add_bundle_handlers(self._start, self._end)
        self.server.add_method(None, None, self._message)
        self.running = True
        self.thread = threading.Thread(target=self._receive, daemon=True)
        self.thread.start()

    def _start(self, timetag, data):
        self.current = []

    def _end(self, data):
        with self.lock:
            self.datagrams.append(self.current)
            self.bundled.append(True)
        self.current = None

    def _message(self, path, args, types, source):
        if self.current is not None:
            self.current.append((path, types, args))
            return
        with self.lock:
            self.datagrams.append([(path, types, args)])
            self.bundled.append(False)

    def _receive(self):
        while self.running:
            self.server.recv(20)

    def received(self):
        with self.lock:
            return list(self.datagrams)

    def close(self):
        self.running = False
        self.thread.join(timeout=WAIT)
        self.server.free()


def frames_of(datagrams):
    """Frame number -> every message of the frame after /frame and /part,
    joined from its bundles; each frame's list of part numbers too."""
    frames, parts = {}, {}
    for messages in datagrams:
        address, _, args = messages[0]
        assert address.endswith("/frame"), messages[0]
        rest = messages[1:]
        if rest and rest[0][0].endswith("/part"):
            parts.setdefault(args[0], []).append(tuple(rest[0][2]))
            rest = rest[1:]
        frames.setdefault(args[0], []).extend(rest)
    return frames, parts


def write_capture(directory, spec):
    path = os.path.join(directory, "stream.pcap")
    subprocess.run([CAPTURE, path], input=json.dumps(spec), text=True, check=True, timeout=WAIT)
    return path


def body(identifier, pose):
    return {"id": identifier, "pose": pose}


POSE = [0.5, 1.0, 1.5, 0.0, 0.6, 0.0, 0.8]


class Lines:
    """A running program whose standard output (or error) is collected line by line."""

    def __init__(self, args, stream="stdout"):
        pipe = {stream: subprocess.PIPE}
        self.process = subprocess.Popen(args, text=True, **pipe)
        self.source = getattr(self.process, stream)
        self.collected, self.lock = [], threading.Lock()
        self.reader = threading.Thread(target=self._collect, daemon=True)
        self.reader.start()

    def _collect(self):
        for line in self.source:
            with self.lock:
                self.collected.append(line.rstrip("\n"))

    def lines(self):
        with self.lock:
            return list(self.collected)

    def stop(self, sig=signal.SIGTERM):
        """Stops the program; returns its exit code."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            code = self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"{self.process.args[0]} did not stop")
        self.reader.join(timeout=WAIT)
        self.source.close()
        return code


class Run(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.inbox = Inbox()

    def tearDown(self):
        self.inbox.close()
        self.directory.cleanup()

    def forward(self, spec, *args, receivers=None):
        """Forwards a capture of `spec` to the inbox; returns the finished run."""
        path = write_capture(self.directory.name, spec)
        to = receivers if receivers is not None else ["--to", f"127.0.0.1:{self.inbox.port}"]
        run = subprocess.run([OSC, "--pcap", path, "--speed", "50", "-v", *to, *args],
                             capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run

    def wait_for_frames(self, count):
        """Waits for `count` whole frames: each in one bundle, or every part of it."""
        def whole():
            frames, parts = frames_of(self.inbox.received())
            return sum(1 for n in frames if n not in parts or len(parts[n]) == parts[n][0][1]) >= count
        wait_until(whole, f"{count} whole frames")
        return frames_of(self.inbox.received())


AWKWARD_MODELS = [{"name": "left arm #1", "id": 3}, {"name": [0x41, 0xFF, 0x42], "id": 4},
                  {"name": "body_9", "id": 5}, {"name": "", "id": 6}, {"name": "Wand", "markers": ["a"]}]
AWKWARD_FRAME = {"number": 11,
                 "bodies": [body(3, POSE), body(4, POSE), body(5, POSE), body(6, POSE), body(7, POSE),
                            body(8, [0, 0, 0, 0, 0, 0, 0]), body(9, ["nan", 1, 2, 0, 0, 0, 1]),
                            body(10, [1, 2, 3, "inf", 0, 0, 1])],
                 "sets": [{"name": "Wand", "points": [[1, 2, 3], [4, 5, 6]]}, {"name": "a/b?{c}", "points": [[7, 8, 9]]},
                          {"name": "Wand!", "points": []}, {"name": [0xC3, 0x28], "points": [[1, 1, 1]]}],
                 "other": [[0.25, 0.5, 0.75]]}


class AddressSpace(Run):
    def test_a_frame_becomes_one_bundle_of_the_fixed_addresses(self):
        self.forward({"models": AWKWARD_MODELS, "frames": [AWKWARD_FRAME]})
        self.wait_for_frames(1)
        datagrams = self.inbox.received()
        self.assertEqual(len(datagrams), 1)
        self.assertEqual(self.inbox.bundled, [True])
        messages = datagrams[0]
        self.assertEqual(messages[0], ("/tirzel/frame", "i", [11]))
        self.assertEqual([(address, types) for address, types, _ in messages[1:]], [
            ("/tirzel/body/left_arm_1", "ifffffffi"), ("/tirzel/body/A_B", "ifffffffi"),
            ("/tirzel/body/body_9_id5", "ifffffffi"), ("/tirzel/body/body_6", "ifffffffi"),
            ("/tirzel/body/body_7", "ifffffffi"), ("/tirzel/body/body_8", "ifffffffi"),
            ("/tirzel/body/body_9", "ifffffffi"), ("/tirzel/body/body_10", "ifffffffi"),
            ("/tirzel/set/Wand", "ffffff"), ("/tirzel/set/a_b_c", "fff"), ("/tirzel/set/Wand_id3", ""),
            ("/tirzel/set/set_4", "fff"), ("/tirzel/markers", "fff")])
        self.assertEqual(messages[1][2], [3] + [f32(v) for v in POSE] + [1])
        tracked = {args[0]: args[-1] for address, _, args in messages if "/body/" in address}
        self.assertEqual(tracked, {3: 1, 4: 1, 5: 1, 6: 1, 7: 1, 8: 0, 9: 0, 10: 0})
        non_finite = {args[0]: args[1:8] for address, _, args in messages if "/body/body_" in address}
        self.assertTrue(math.isnan(non_finite[9][0]))  # sent as it is, marked untracked
        self.assertEqual(non_finite[10][3], math.inf)
        self.assertEqual(messages[9][2], [1, 2, 3, 4, 5, 6])
        self.assertEqual(messages[-1][2], [0.25, 0.5, 0.75])

    def test_prefix_z_up_and_separate_messages(self):
        frame = {"number": 3, "bodies": [body(1, POSE)], "other": [[1, 2, 3]]}
        self.forward({"frames": [frame]}, "--prefix", "/stage/mocap", "--z-up", "--no-bundle")
        wait_until(lambda: len(self.inbox.received()) >= 3, "three messages")
        self.assertEqual(self.inbox.bundled, [False, False, False])
        self.assertEqual([d[0] for d in self.inbox.received()], [
            ("/stage/mocap/frame", "i", [3]),
            ("/stage/mocap/body/body_1", "ifffffffi", [1, 0.5, -1.5, 1.0, 0.0, 0.0, f32(0.6), f32(0.8), 1]),
            ("/stage/mocap/markers", "fff", [1, -3, 2])])

    def test_oscdump_reads_the_same_addresses(self):
        """A second receiver, liblo's own command-line dump, beside the first."""
        port = self.inbox.port + 1
        dump = Lines([OSCDUMP, "-L", str(port)])
        try:
            def ready():
                liblo.send(liblo.Address("127.0.0.1", port), "/ready")
                return any("/ready" in line for line in dump.lines())
            wait_until(ready, "oscdump")
            frames = [{"number": n, "bodies": [body(2, POSE)], "sets": [{"name": "Wand", "points": [[1, 2, 3]]}]}
                      for n in (1, 2)]
            self.forward({"models": [{"name": "Arm", "id": 2}], "frames": frames},
                         receivers=["--to", f"127.0.0.1:{port}", "--to", f"localhost:{self.inbox.port}"])
            self.wait_for_frames(2)
            wait_until(lambda: len([l for l in dump.lines() if "/tirzel/" in l]) >= 8, "oscdump's lines")
        finally:
            dump.stop()
        fields = [line.split()[1:3] for line in dump.lines() if "/tirzel/" in line]
        self.assertEqual(fields, [["/tirzel/frame", "i"], ["/tirzel/body/Arm", "ifffffffi"],
                                  ["/tirzel/set/Wand", "fff"], ["/tirzel/markers"]] * 2)


class Splitting(Run):
    def test_a_large_frame_arrives_in_numbered_bundles_within_the_safe_size(self):
        raw = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(raw.close)
        raw.bind(("127.0.0.1", 0))
        raw.settimeout(WAIT)
        bodies = [body(i, POSE) for i in range(1, 41)]
        sets = [{"name": f"group {s}", "points": [[s, 1, 2]] * 6} for s in range(5)]
        frames = [{"number": n, "bodies": bodies, "sets": sets, "other": [[1, 2, 3]] * 5} for n in (1, 2)]
        self.forward({"frames": frames}, receivers=["--to", f"127.0.0.1:{self.inbox.port}",
                                                    "--to", f"127.0.0.1:{raw.getsockname()[1]}"])
        frames_seen, parts = self.wait_for_frames(2)
        count = parts[1][0][1]
        self.assertGreater(count, 2)
        for number in (1, 2):
            self.assertEqual(parts[number], [(p, count) for p in range(1, count + 1)])
            addresses = [m[0] for m in frames_seen[number]]
            self.assertEqual(addresses, [f"/tirzel/body/body_{i}" for i in range(1, 41)] +
                             [f"/tirzel/set/group_{s}" for s in range(5)] + ["/tirzel/markers"])
        sizes = []
        for _ in range(2 * count):
            datagram = raw.recv(65536)
            self.assertEqual(datagram[:16], b"#bundle\0" + struct.pack(">II", 0, 1))  # time tag: immediately
            sizes.append(len(datagram))
        self.assertLessEqual(max(sizes), 1472)

    def test_the_size_can_be_chosen(self):
        frames = [{"number": 1, "bodies": [body(i, POSE) for i in range(1, 30)]}]
        run = self.forward({"frames": frames}, "--max-datagram", "600")
        _, parts = self.wait_for_frames(1)
        self.assertGreater(len(parts[1]), 3)
        self.assertIn("1 frames split", run.stderr)


class Ordering(Run):
    # Every 5th frame comes twice and every 10th three places late.
    NUMBERS = [1, 2, 3, 4, 5, 5, 6, 7, 8, 9, 11, 12, 13, 10, 14, 15, 15, 16, 17, 18, 19, 21, 22, 23, 20, 24]

    def test_late_and_repeated_frames_are_held_back_and_counted(self):
        frames = [{"number": n, "bodies": [body(1, POSE)]} for n in self.NUMBERS]
        run = self.forward({"frames": frames})
        wait_until(lambda: 24 in frames_of(self.inbox.received())[0], "the last frame")
        numbers = [d[0][2][0] for d in self.inbox.received()]
        self.assertEqual(numbers, sorted(set(numbers)))
        self.assertEqual(numbers, [n for n in range(1, 25) if n not in (10, 20)])
        self.assertIn("forwarded 22 of 26 frames", run.stderr)
        self.assertIn("held back 2 late and 2 repeated", run.stderr)

    def test_a_looping_replay_starts_each_pass_afresh(self):
        path = write_capture(self.directory.name, {"frames": [{"number": n} for n in (1, 2, 3)], "interval": 0.01})
        program = subprocess.Popen([OSC, "--pcap", path, "--loop", "--to", f"127.0.0.1:{self.inbox.port}"],
                                   stderr=subprocess.PIPE, text=True)
        try:
            wait_until(lambda: len(self.inbox.received()) >= 9, "three passes")
        finally:
            program.send_signal(signal.SIGINT)
            self.assertEqual(program.wait(timeout=WAIT), 0)
            program.stderr.close()
        self.assertEqual([d[0][2][0] for d in self.inbox.received()[:9]], [1, 2, 3] * 3)


class LiveStream(Run):
    def test_the_sample_server_reaches_a_receiver_by_name_and_a_stop_is_said(self):
        server = Lines([SAMPLE_SERVER, "--local", "127.0.0.1", "--rate", "100"])
        program = None
        try:
            wait_until(lambda: any("streaming on" in line for line in server.lines()), "the sample server")
            program = Lines([OSC, *LOCAL, "--to", f"127.0.0.1:{self.inbox.port}", "--stall", "0.5"], "stderr")
            wait_until(lambda: any(m[0] == "/tirzel/body/Turntable" for d in self.inbox.received() for m in d),
                       "a body named from the definitions")
            server.stop(signal.SIGINT)
            wait_until(lambda: any("no frames from 127.0.0.1" in line for line in program.lines()), "the stall line")
        finally:
            server.stop(signal.SIGINT)
            if program:
                self.assertEqual(program.stop(signal.SIGINT), 0)
        lines = program.lines()
        self.assertTrue(lines[0].startswith("tirzel-osc: forwarding 127.0.0.1 to 127.0.0.1:"), lines)
        numbers = [d[0][2][0] for d in self.inbox.received()]
        self.assertEqual(numbers, sorted(set(numbers)))
        last = self.inbox.received()[-1]
        self.assertEqual([m[0] for m in last], ["/tirzel/frame", "/tirzel/body/Turntable", "/tirzel/body/Propeller",
                                               "/tirzel/body/Gimbal", "/tirzel/set/Wand", "/tirzel/set/Pendulum",
                                               "/tirzel/markers"])


def guide_program(holding):
    """The one Python block of the OSC guide that holds the text."""
    with open(GUIDE, encoding="utf-8") as guide:
        blocks = [b for b in re.findall(r"```python\n(.*?)```", guide.read(), re.S) if holding in b]
    assert len(blocks) == 1, f"{len(blocks)} Python blocks of docs/osc.md hold {holding!r}"
    return blocks[0]


class Guide(unittest.TestCase):
    def test_the_python_receiver_prints_the_quick_starts_bodies(self):
        """The guide's quick start (the sample server, then tirzel-osc with
        its defaults) feeding the guide's Python receiver on port 9000."""
        receiver = Lines(["/usr/bin/python3", "-u", "-c", guide_program("liblo.Server(9000)")])
        server = Lines([SAMPLE_SERVER])
        program = None
        names = {"Turntable", "Propeller", "Gimbal"}
        try:
            wait_until(lambda: any("streaming on" in line for line in server.lines()), "the sample server")
            program = Lines([OSC], "stderr")
            wait_until(lambda: names <= {line.split()[1] for line in receiver.lines() if len(line.split()) == 5},
                       "a line for each body, named from the definitions")
        finally:
            receiver.stop()
            server.stop(signal.SIGINT)
            if program:
                self.assertEqual(program.stop(signal.SIGINT), 0)
        frames = []
        for line in receiver.lines():
            frame, name, *position = line.split()
            frames.append(int(frame))  # the bundle's /tirzel/frame came before its bodies
            self.assertTrue(all(math.isfinite(float(v)) for v in position), line)
        self.assertEqual(frames, sorted(frames))


class BadInput(unittest.TestCase):
    CASES = [
        (["--to", "127.0.0.1"], "give the receiver as HOST:PORT"),
        (["--to", "127.0.0.1:0"], "from 1 to 65535"),
        (["--to", "127.0.0.1:65536"], "from 1 to 65535"),
        (["--to", "no-such-host.invalid:9000"], "does not resolve"),
        (["--prefix", "tirzel"], "must start with /"),
        (["--prefix", "/a b"], "not a valid name part"),
        (["--max-datagram", "100"], "--max-datagram"),
        (["--rate-limit", "nan"], "--rate-limit"),
    ]

    def test_bad_options_end_with_one_clear_line(self):
        for args, text in self.CASES:
            with self.subTest(args=args):
                run = subprocess.run([OSC, *LOCAL, *args], capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(run.returncode, EXIT_USAGE, run.stderr)
                lines = run.stderr.splitlines()
                self.assertEqual(len(lines), 1, run.stderr)
                self.assertIn(text, lines[0])

    def test_a_missing_capture_ends_with_one_clear_line(self):
        run = subprocess.run([OSC, "--pcap", "/nonexistent/stream.pcap"], capture_output=True, text=True,
                             timeout=WAIT)
        self.assertEqual(run.returncode, EXIT_FILE, run.stderr)
        self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
        self.assertIn("/nonexistent/stream.pcap", run.stderr)

    def test_a_receiver_that_is_not_there_is_counted_not_fatal(self):
        closed = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        closed.close()
        with tempfile.TemporaryDirectory() as directory:
            frames = [{"number": n, "bodies": [body(1, POSE)]} for n in range(1, 401)]
            path = write_capture(directory, {"frames": frames})
            started = time.monotonic()
            run = subprocess.run([OSC, "--pcap", path, "--speed", "4", "--to", f"127.0.0.1:{port}"],
                                 capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(run.returncode, 0, run.stderr)
        warnings = [line for line in run.stderr.splitlines() if "not sent" in line]
        self.assertGreaterEqual(len(warnings), 1, run.stderr)
        self.assertLessEqual(len(warnings), 2 + int(time.monotonic() - started) // 10, run.stderr)
        self.assertIn("nothing receives on that port", warnings[0])


if __name__ == "__main__":
    unittest.main()
