"""Tests of the sample server and tirzel-inspect, run as a user would run them.

ctest runs them inside a private network namespace (scripts/test), where
loopback is the only interface: every datagram stays on 127.0.0.1 and the
group 225.1.1.1 on it.  The programs come from the environment variables
TZL_SAMPLE_SERVER and TZL_INSPECT.
"""
import fcntl
import json
import os
import pty
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import termios
import time
import unittest

SERVER = os.environ.get("TZL_SAMPLE_SERVER", "sample_server")
INSPECT = os.environ.get("TZL_INSPECT", "tirzel-inspect")
MINIMAL_SERVER = os.environ.get("TZL_MINIMAL_SERVER", "minimal_server")
LOCAL = ["--local", "127.0.0.1", "--server", "127.0.0.1"]
WAIT = 30  # upper bound for any one program, in seconds

EXIT_USAGE, EXIT_NO_SERVER, EXIT_PERMISSION, EXIT_FILE, EXIT_UNRECOGNIZED, EXIT_NETWORK = 2, 3, 4, 5, 6, 7


def inspect(*args):
    return subprocess.run([INSPECT, *args], capture_output=True, text=True, timeout=WAIT)


def start_server(*args):
    process = subprocess.Popen([SERVER, "--local", "127.0.0.1", *args],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(0.4)  # let it bind its command port and make its data socket
    return process


def stop(process):
    if process.poll() is None:
        process.terminate()
    out, err = process.communicate(timeout=WAIT)
    return process.returncode, out, err


def record_sample_stream(path, frames, *queries):
    """Records `frames` frames of a fresh sample server into path, after
    asking it each query (inspect arguments).  Returns the results of the
    queries and of record."""
    server = start_server("--duration", "10")
    try:
        answers = [inspect(*LOCAL, *query) for query in queries]
        return answers + [inspect(*LOCAL, "record", path, "--frames", str(frames), "--duration", "8")]
    finally:
        stop(server)


def read_line_within(stream, seconds):
    """The next line of a process's pipe, or "" when none came in time."""
    ready, _, _ = select.select([stream], [], [], seconds)
    return stream.readline() if ready else ""


def json_lines(text):
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def without_receive_details(frame):
    return {key: value for key, value in frame.items() if key not in ("receivedAt",)}


class PcapFile:
    """The parts of a classic pcap file with raw-IP records that the tests check."""

    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        (self.magic, self.major, self.minor, self.zone, self.sigfigs,
         self.snaplen, self.linktype) = struct.unpack_from("<IHHiIII", data, 0)
        self.records = []
        at = 24
        while at < len(data):
            seconds, micros, captured, original = struct.unpack_from("<IIII", data, at)
            self.records.append((seconds, micros, captured, original, data[at + 16:at + 16 + captured]))
            at += 16 + captured
        self.size = len(data)
        self.end = at


def is_group_frame(packet):
    """A raw-IP record of a frame of data sent to the group."""
    return packet[16:20] == bytes([225, 1, 1, 1]) and struct.unpack_from("<H", packet, 28)[0] == 7


def ones_complement_sum(header):
    total = sum(struct.unpack("!10H", header))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total


class CliErrors(unittest.TestCase):
    """Every mistake gets a clear message, a meaningful exit code, and changes no file."""

    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.keep = os.path.join(self.directory, "keep.pcap")
        with open(self.keep, "wb") as f:
            f.write(b"precious bytes")
        self.junk = os.path.join(self.directory, "junk.pcap")
        with open(self.junk, "wb") as f:
            f.write(b"this is not a capture file at all")

    def tearDown(self):
        shutil.rmtree(self.directory)

    def test_mistakes_give_a_message_and_an_exit_code(self):
        cases = [
            # (arguments, exit code, words of the message)
            (["bogus"], EXIT_USAGE, "unknown subcommand \"bogus\""),
            ([], EXIT_USAGE, "subcommand"),
            (["ping", "--no-such-option"], EXIT_USAGE, "--no-such-option"),
            (["request"], EXIT_USAGE, "text"),
            (["--local", "1.2.3", "ping"], EXIT_USAGE, "bad local address \"1.2.3\""),
            (["--local", "127.0.0.1.5", "ping"], EXIT_USAGE, "bad local address"),
            (["--server", "300.1.1.1", "ping"], EXIT_USAGE, "bad server address \"300.1.1.1\""),
            (["--local", "10.9.8.7", "ping"], EXIT_NETWORK, "not an address of this computer"),
            (["--local", "10.9.8.7", "replay", self.keep], EXIT_FILE, "not a pcap capture"),
            (["replay", os.path.join(self.directory, "missing.pcap")], EXIT_FILE, "cannot read"),
            (["replay", self.junk], EXIT_FILE, "not a pcap capture"),
            ([*LOCAL, "record", os.path.join(self.directory, "no", "such", "dir.pcap"), "-d", "0.2"],
             EXIT_FILE, "cannot write"),
            (["--local", "1.2.3", "record", self.keep, "-d", "0.2"], EXIT_USAGE, "bad local address"),
            ([*LOCAL, "request", "GetUpAxis"], EXIT_NO_SERVER, "no server answered at 127.0.0.1"),
            ([*LOCAL, "models"], EXIT_NO_SERVER, "no server answered"),
            ([*LOCAL, "listen", "-d", "0.5"], EXIT_NO_SERVER, "no server answered"),
        ]
        for args, code, words in cases:
            with self.subTest(args=args):
                result = inspect(*args)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn(words, result.stderr)
        with open(self.keep, "rb") as f:
            self.assertEqual(f.read(), b"precious bytes")

    def test_server_mistakes(self):
        cases = [
            (["--local", "abc"], EXIT_USAGE, "bad local address \"abc\""),
            (["--local", "10.9.8.7"], EXIT_NETWORK, "not an address of this computer"),
            (["--rate", "0"], EXIT_USAGE, "rate"),
            (["--duration", "-1"], EXIT_USAGE, "duration"),
        ]
        for args, code, words in cases:
            with self.subTest(args=args):
                result = subprocess.run([SERVER, *args], capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn(words, result.stderr)

    def test_a_second_server_on_the_same_address_is_refused(self):
        first = start_server("--duration", "5")
        try:
            for program in ([SERVER, "--local", "127.0.0.1", "-d", "1"],
                            [INSPECT, "--local", "127.0.0.1", "replay", self.header_only_capture()]):
                with self.subTest(program=program[0]):
                    result = subprocess.run(program, capture_output=True, text=True, timeout=WAIT)
                    self.assertEqual(result.returncode, EXIT_NETWORK, result.stderr)
                    self.assertIn("port 1510 on 127.0.0.1 is taken", result.stderr)
        finally:
            stop(first)

    def header_only_capture(self):
        """A valid capture without records: replay opens it, then finds the port taken."""
        path = os.path.join(self.directory, "empty.pcap")
        with open(path, "wb") as f:
            f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))
        return path

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv to drop privilege")
    def test_port_1001_without_privilege_names_the_fixes(self):
        result = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 "--inh-caps=-all", INSPECT, *LOCAL, "listen", "-d", "0.5"],
                                capture_output=True, text=True, timeout=WAIT)
        if "Permission denied" in result.stderr and "port 1001" not in result.stderr:
            self.skipTest("the unprivileged user cannot run the program from here")
        self.assertEqual(result.returncode, EXIT_PERMISSION, result.stderr)
        for fix in ("root", "CAP_NET_BIND_SERVICE", "net.ipv4.ip_unprivileged_port_start"):
            self.assertIn(fix, result.stderr)


class NoServer(unittest.TestCase):
    """listen and record with no server say so at once, keep waiting, and end with code 3 leaving no empty file."""

    def setUp(self):
        self.directory = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.directory)

    def test_said_at_once_then_waits(self):
        cases = [
            # (subcommand and its arguments, how the run ends)
            (["listen", "--duration", "4"], "by itself"),
            (["record", "capture.pcap", "--duration", "4"], "by itself"),
            (["listen"], "Ctrl-C"),
            (["record", "capture.pcap"], "Ctrl-C"),
        ]
        for args, ending in cases:
            with self.subTest(args=args):
                started = time.monotonic()
                process = subprocess.Popen([INSPECT, *LOCAL, *args], cwd=self.directory,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    first = read_line_within(process.stderr, 3)
                    self.assertLess(time.monotonic() - started, 3, "not said at once")
                    self.assertIn("no server answered at 127.0.0.1", first)
                    self.assertIn("Ctrl-C stops", first)
                    time.sleep(1)
                    self.assertIsNone(process.poll(), "it stopped waiting")
                    if ending == "Ctrl-C":
                        process.send_signal(signal.SIGINT)
                    _, rest = process.communicate(timeout=WAIT)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.communicate()
                self.assertEqual(process.returncode, EXIT_NO_SERVER, rest)
                self.assertNotIn("multicast route", rest)
                if args[0] == "record":
                    self.assertIn("Removed the empty capture capture.pcap", rest)
                self.assertEqual(os.listdir(self.directory), [], "the empty capture is removed")

    def test_a_server_that_starts_late_is_heard(self):
        process = subprocess.Popen([INSPECT, *LOCAL, "listen", "--frames", "10"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertIn("no server answered", read_line_within(process.stderr, 15))
            server = start_server("--duration", "5")
            try:
                out, err = process.communicate(timeout=WAIT)
            finally:
                stop(server)
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()
        self.assertEqual(process.returncode, 0, err)
        self.assertIn("10 frames in", out)


class DefaultAddresses(unittest.TestCase):
    """With no address option at all, the tools find each other on this computer."""

    def test_ping_and_listen_need_no_address(self):
        server = subprocess.Popen([SERVER, "--duration", "8"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True)
        try:
            time.sleep(0.4)
            ping = inspect("ping", "--json")
            listen = inspect("listen", "--frames", "5", "--duration", "5")
        finally:
            code, out, err = stop(server)
        self.assertIn("streaming on 127.0.0.1", out)
        self.assertEqual(ping.returncode, 0, ping.stderr)
        self.assertEqual(json.loads(ping.stdout)["address"], "127.0.0.1")
        self.assertEqual(listen.returncode, 0, listen.stderr)


class StatusLines(unittest.TestCase):
    """Status lines keep to a terminal's width and are rewritten in place there; on a pipe they are plain lines."""

    @classmethod
    def setUpClass(cls):
        cls.server = start_server("--duration", "20")
        cls.directory = tempfile.mkdtemp()
        cls.capture = os.path.join(cls.directory, "capture.pcap")

    @classmethod
    def tearDownClass(cls):
        stop(cls.server)
        shutil.rmtree(cls.directory)

    def on_terminal(self, columns, *args):
        """Runs the inspector with its standard output on a terminal of that width; returns what it wrote."""
        leader, follower = pty.openpty()
        fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        process = subprocess.Popen([INSPECT, *LOCAL, *args], stdout=follower, stderr=subprocess.PIPE)
        os.close(follower)
        output = b""
        try:
            while True:
                ready, _, _ = select.select([leader], [], [], WAIT)
                if not ready:
                    break
                try:
                    chunk = os.read(leader, 4096)
                except OSError:  # the program ended and closed the terminal
                    break
                if not chunk:
                    break
                output += chunk
        finally:
            os.close(leader)
            process.communicate(timeout=WAIT)
        self.assertEqual(process.returncode, 0)
        return output.decode()

    def test_lines_fit_the_terminal(self):
        for columns in (80, 40):
            for command in (["listen", "--duration", "2.5"], ["record", self.capture, "--duration", "2.5"]):
                with self.subTest(columns=columns, command=command[0]):
                    output = self.on_terminal(columns, *command)
                    updates = [part.replace("\x1b[K", "") for part in re.split(r"[\r\n]+", output) if part]
                    # The totals that listen prints at the end are an ordinary line, not a status line.
                    status = [text for text in updates if "frames" in text and "frames in" not in text]
                    self.assertGreaterEqual(len(status), 2, output)
                    self.assertIn("\r", output, "updated in place")
                    for text in status:
                        self.assertLess(len(text), columns, text)

    def test_a_pipe_gets_plain_lines_with_every_field(self):
        result = inspect(*LOCAL, "listen", "--duration", "2.5")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("\r", result.stdout)
        status = [line for line in result.stdout.splitlines() if "Hz" in line and "frames in" not in line]
        self.assertGreaterEqual(len(status), 2, result.stdout)
        for line in status:
            self.assertRegex(line, r"frames .* Hz .*gaps .*ignored .*\| frame \d+ .*bodies 3")


class ServerQueries(unittest.TestCase):
    """ping, models, frame and request against the sample server."""

    @classmethod
    def setUpClass(cls):
        cls.server = start_server("--duration", "20")

    @classmethod
    def tearDownClass(cls):
        stop(cls.server)

    def run_json(self, *args):
        result = inspect(*LOCAL, *args, "--json")
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def test_ping_names_the_server(self):
        ping = self.run_json("ping")
        self.assertEqual(ping["application"], "Tirzel.dll")
        self.assertEqual(ping["version"], "1.1.0.0")
        self.assertEqual(ping["address"], "127.0.0.1")
        self.assertTrue(ping["pingAnswered"])
        self.assertGreater(ping["roundTripMs"]["samples"], 0)

    def test_models_match_the_frames(self):
        models = self.run_json("models")["models"]
        frame = self.run_json("frame")
        by_name = {model["name"]: model for model in models}
        for marker_set in frame["markerSets"]:
            self.assertEqual(len(by_name[marker_set["name"]]["markerNames"]), len(marker_set["markers"]))
        bodies = {model["values"]["ID"]: model for model in models if "ID" in model["values"]}
        self.assertEqual(sorted(bodies), sorted(body["id"] for body in frame["rigidBodies"]))
        for body in frame["rigidBodies"]:
            self.assertEqual(len(bodies[body["id"]]["markerNames"]), len(body["markers"]))
            self.assertAlmostEqual(sum(q * q for q in body["orientation"]), 1.0, places=5)

    def test_requests(self):
        cases = [("GetUpAxis", 0, {"int": 1}), ("GetContextFrameRate", 0, {"float": 60.0}),
                 ("Pause", 0, {"bytes": 0}), ("NoSuchCommand", EXIT_UNRECOGNIZED, None)]
        for command, code, expected in cases:
            with self.subTest(command=command):
                result = inspect(*LOCAL, "request", command, "--json")
                self.assertEqual(result.returncode, code, result.stderr)
                if expected:
                    answer = json.loads(result.stdout)
                    for key, value in expected.items():
                        self.assertEqual(answer[key], value)
                else:
                    self.assertIn("does not recognise \"NoSuchCommand\"", result.stderr)

    def test_listen_counts_frames_without_gaps(self):
        result = inspect(*LOCAL, "listen", "--json", "--frames", "30", "--duration", "10")
        self.assertEqual(result.returncode, 0, result.stderr)
        frames = json_lines(result.stdout)
        self.assertEqual(len(frames), 30)
        numbers = [frame["frame"] for frame in frames]
        self.assertEqual(numbers, list(range(numbers[0], numbers[0] + 30)))
        self.assertIn("gaps 0 (0 missing)", result.stderr)
        self.assertTrue(all(frame["bytes"] == frames[0]["bytes"] for frame in frames))

    def test_listen_to_another_sender_ignores_this_one(self):
        result = inspect("--local", "127.0.0.1", "--server", "127.0.0.2", "listen", "--duration", "1")
        self.assertEqual(result.returncode, EXIT_NO_SERVER, result.stderr)
        self.assertIn("came from other senders but none from 127.0.0.2", result.stderr)


class ServerWithoutHandler(unittest.TestCase):
    """Against the README's minimal server, which installs no request handler."""

    def test_data_requests_are_shown_as_unrecognised_and_text_commands_get_fixed_answers(self):
        server = subprocess.Popen([MINIMAL_SERVER], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            time.sleep(0.3)
            frame, models = inspect(*LOCAL, "frame"), inspect(*LOCAL, "models")
            rate = inspect(*LOCAL, "request", "GetContextFrameRate", "--json")
        finally:
            stop(server)
        for result, what in ((frame, "current frame"), (models, "model definitions")):
            with self.subTest(request=what):
                self.assertEqual(result.returncode, EXIT_UNRECOGNIZED, result.stderr)
                self.assertIn("answered \"unrecognised\" to the %s request" % what, result.stderr)
                self.assertEqual(result.stdout, "")
        self.assertEqual(rate.returncode, 0, rate.stderr)
        self.assertEqual(json.loads(rate.stdout)["float"], 60.0)


class RecordedStream(unittest.TestCase):
    """A capture of FRAMES frames of the sample server in cls.path, recorded
    after the QUERIES (inspect arguments) whose results are in cls.answers;
    record's result is cls.result."""

    FRAMES = 20
    QUERIES = ()

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp()
        cls.path = os.path.join(cls.directory, "stream.pcap")
        *cls.answers, cls.result = record_sample_stream(cls.path, cls.FRAMES, *cls.QUERIES)
        cls.capture = PcapFile(cls.path)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.directory)


class PcapFormat(RecordedStream):
    """record writes a classic pcap file with raw IPv4/UDP records."""

    def test_record_succeeds(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        self.assertIn("stored the model definitions", self.result.stdout)
        self.assertIn("recorded %d datagrams (%d frames)" % (self.FRAMES, self.FRAMES), self.result.stdout)

    def test_the_first_record_is_the_servers_model_reply(self):
        packet = self.capture.records[0][4]
        self.assertEqual(packet[12:16], bytes([127, 0, 0, 1]))
        self.assertEqual(packet[16:20], bytes([127, 0, 0, 1]))
        source, destination, length, _ = struct.unpack("!HHHH", packet[20:28])
        self.assertEqual(source, 1510)
        self.assertNotIn(destination, (1001, 1510))
        message, data_bytes = struct.unpack("<HH", packet[28:32])
        self.assertEqual(message, 5, "model definitions")
        self.assertEqual(data_bytes + 4, len(packet) - 28)
        self.assertEqual(length, len(packet) - 20)
        self.assertEqual(ones_complement_sum(packet[:20]), 0xFFFF, "IPv4 header checksum")

    def test_global_header(self):
        c = self.capture
        self.assertEqual((c.magic, c.major, c.minor, c.zone, c.sigfigs), (0xA1B2C3D4, 2, 4, 0, 0))
        self.assertEqual((c.snaplen, c.linktype), (65535, 101))
        self.assertEqual(c.end, c.size, "the last record ends at the end of the file")

    def test_records_are_ipv4_udp_to_the_group(self):
        self.assertEqual(len(self.capture.records), self.FRAMES + 1)
        previous = 0.0
        for seconds, micros, captured, original, packet in self.capture.records[1:]:
            self.assertEqual(captured, original)
            self.assertLess(micros, 1000000)
            self.assertGreaterEqual(seconds + micros / 1e6, previous)
            previous = seconds + micros / 1e6
            header = packet[:20]
            self.assertEqual(header[0], 0x45)
            self.assertEqual(struct.unpack("!H", header[2:4])[0], len(packet))
            self.assertEqual(header[9], 17)
            self.assertEqual(ones_complement_sum(header), 0xFFFF, "IPv4 header checksum")
            self.assertEqual(header[12:16], bytes([127, 0, 0, 1]))
            self.assertEqual(header[16:20], bytes([225, 1, 1, 1]))
            source, destination, length, _ = struct.unpack("!HHHH", packet[20:28])
            self.assertEqual(destination, 1001)
            self.assertEqual(length, len(packet) - 20)
            message, data_bytes = struct.unpack("<HH", packet[28:32])
            self.assertEqual(message, 7, "a frame of data")
            self.assertEqual(data_bytes + 4, len(packet) - 28)

    @unittest.skipUnless(shutil.which("tcpdump"), "tcpdump is not installed")
    def test_tcpdump_reads_it(self):
        result = subprocess.run(["tcpdump", "-n", "-r", self.path], capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = [line for line in result.stdout.splitlines() if "> 225.1.1.1.1001: UDP" in line]
        self.assertEqual(len(lines), self.FRAMES)
        self.assertEqual(len(result.stdout.splitlines()), self.FRAMES + 1)


class RoundTrip(unittest.TestCase):
    """The sample server streams, record captures, replay re-sends, and listen sees the same frames."""

    FRAMES = 60

    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.path = os.path.join(self.directory, "stream.pcap")

    def tearDown(self):
        shutil.rmtree(self.directory)

    def listen(self, frames, seconds):
        return subprocess.Popen([INSPECT, *LOCAL, "listen", "--json", "--frames", str(frames),
                                 "--duration", str(seconds)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def record_live_stream(self):
        server = start_server("--duration", "15")
        try:
            live = self.listen(self.FRAMES + 120, 4)
            time.sleep(0.5)  # listening before recording starts: every recorded frame is seen live
            recorded = inspect(*LOCAL, "record", self.path, "--frames", str(self.FRAMES), "--duration", "10")
            live_out, live_err = live.communicate(timeout=WAIT)
        finally:
            stop(server)
        self.assertEqual(recorded.returncode, 0, recorded.stderr)
        self.assertEqual(live.returncode, 0, live_err)
        return json_lines(live_out)

    def replay_recording(self, speed):
        replayed = self.listen(self.FRAMES, 10)
        time.sleep(0.4)
        replay = inspect("--local", "127.0.0.1", "replay", self.path, "--speed", str(speed))
        out, err = replayed.communicate(timeout=WAIT)
        self.assertEqual(replay.returncode, 0, replay.stderr)
        self.assertIn("replayed %d datagrams (%d frames)" % (self.FRAMES, self.FRAMES), replay.stdout)
        self.assertEqual(replayed.returncode, 0, err)
        return json_lines(out)

    def test_replayed_frames_equal_the_live_ones(self):
        live = {frame["frame"]: without_receive_details(frame) for frame in self.record_live_stream()}
        recorded_numbers = [struct.unpack_from("<i", packet, 32)[0]
                            for *_, packet in PcapFile(self.path).records if is_group_frame(packet)]
        self.assertEqual(len(recorded_numbers), self.FRAMES)
        replayed = self.replay_recording(speed=2)
        self.assertEqual([frame["frame"] for frame in replayed], recorded_numbers)
        for frame in replayed:
            with self.subTest(frame=frame["frame"]):
                self.assertIn(frame["frame"], live)
                self.assertEqual(without_receive_details(frame), live[frame["frame"]])

    def test_replay_keeps_the_recorded_pace(self):
        self.record_live_stream()
        replayed = self.replay_recording(speed=1)
        span = replayed[-1]["receivedAt"] - replayed[0]["receivedAt"]
        recorded_span = (self.FRAMES - 1) / 120.0
        # Frames are spread over the recorded time, not sent in one burst.
        self.assertGreater(span, recorded_span * 0.8)


class ReplayAnswers(RecordedStream):
    """replay answers requests from the capture as the recorded server did, once or in a loop."""

    FRAMES = 12
    QUERIES = (["models", "--json"],)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.live_models, = cls.answers
        cls.frames = [struct.unpack_from("<i", packet, 32)[0]
                      for *_, packet in cls.capture.records if is_group_frame(packet)]

    @staticmethod
    def start_replay(path, *args):
        process = subprocess.Popen([INSPECT, "--local", "127.0.0.1", "replay", path, *args],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(0.4)
        return process

    def test_requests_are_answered_from_the_capture(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        self.assertEqual(self.live_models.returncode, 0, self.live_models.stderr)
        # Slow enough that the requests come while the capture plays.
        replay = self.start_replay(self.path, "--speed", "0.1")
        try:
            models = inspect(*LOCAL, "models", "--json")
            frame = inspect(*LOCAL, "frame", "--json")
        finally:
            code, out, err = stop(replay)
        self.assertEqual(code, 0, err)
        self.assertEqual(models.returncode, 0, models.stderr)
        self.assertEqual(json.loads(models.stdout), json.loads(self.live_models.stdout))
        self.assertEqual(frame.returncode, 0, frame.stderr)
        self.assertIn(json.loads(frame.stdout)["frame"], self.frames)

    def test_a_capture_without_model_definitions_answers_unrecognised(self):
        stream_only = os.path.join(self.directory, "stream-only.pcap")
        with open(self.path, "rb") as f:
            data = f.read()
        with open(stream_only, "wb") as f:
            f.write(data[:24])
            at = 24
            for *_, captured, _, packet in self.capture.records:
                if is_group_frame(packet):
                    f.write(data[at:at + 16 + captured])
                at += 16 + captured
        replay = self.start_replay(stream_only, "--speed", "0.1")
        try:
            answers = [self.ask(request) for request in (4, 6)]
        finally:
            stop(replay)
        self.assertEqual(answers[0][:4], struct.pack("<HH", 100, 0), "model definitions: unrecognised")
        self.assertEqual(answers[1][:2], struct.pack("<H", 7), "the current frame comes from the capture")

    @staticmethod
    def ask(message):
        """The raw reply of the server's command port to a request without payload."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.settimeout(2)
            sock.bind(("127.0.0.1", 0))
            sock.sendto(struct.pack("<HH", message, 0), ("127.0.0.1", 1510))
            return sock.recv(4096)

    def test_loop_starts_again_until_interrupted(self):
        wanted = 3 * self.FRAMES
        listener = subprocess.Popen([INSPECT, *LOCAL, "listen", "--json", "--frames", str(wanted), "--duration", "10"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(0.4)
        replay = self.start_replay(self.path, "--loop", "--speed", "4")
        out, err = listener.communicate(timeout=WAIT)
        code, replay_out, replay_err = stop(replay)
        self.assertEqual(listener.returncode, 0, err)
        self.assertEqual(code, 0, replay_err)
        numbers = [frame["frame"] for frame in json_lines(out)]
        self.assertEqual(len(numbers), wanted)
        # Every pass plays the whole capture in order.
        start = numbers.index(self.frames[0])
        self.assertEqual(numbers[start:start + 2 * self.FRAMES], self.frames * 2)
        self.assertIn("again and again", replay_out)


if __name__ == "__main__":
    unittest.main()
