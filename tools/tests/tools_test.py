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
WAIT = 30  # upper bound for any one program or awaited line, in seconds
SERVER_LIFETIME = 120  # a safety net: every test stops the servers it starts

EXIT_USAGE, EXIT_NO_SERVER, EXIT_PERMISSION, EXIT_FILE, EXIT_UNRECOGNIZED, EXIT_NETWORK = 2, 3, 4, 5, 6, 7


def inspect(*args):
    return subprocess.run([INSPECT, *args], capture_output=True, text=True, timeout=WAIT)


def start(command, ready, stream="stdout", serves=False):
    """Starts a program and waits until it writes a line holding `ready`,
    which it keeps as process.ready_line; a program that `serves` also
    until it answers a ping on 127.0.0.1."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    process.ready_line = wait_for_line(getattr(process, stream), ready)
    if not process.ready_line or (serves and not answers_pings()):
        _, out, err = stop(process)
        raise AssertionError("%s never said %r or never answered:\n%s%s" %
                             (os.path.basename(command[0]), ready, out, err))
    return process


def answers_pings():
    """Pings 127.0.0.1:1510 until a reply comes; false when none came within WAIT.
    A server says it streams once its data socket works, but its command
    port is bound by a thread of its own, which may not have run yet."""
    deadline = time.monotonic() + WAIT
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("127.0.0.1", 0))
        sock.settimeout(0.1)
        while time.monotonic() < deadline:
            sock.sendto(struct.pack("<HH", 0, 0), ("127.0.0.1", 1510))
            try:
                if sock.recv(4096)[:2] == struct.pack("<H", 1):
                    return True
            except socket.timeout:
                pass
    return False


def start_server(*args):
    """A sample server on 127.0.0.1, started once it streams and answers on its command port."""
    return start([SERVER, "--local", "127.0.0.1", "--duration", str(SERVER_LIFETIME), *args], "streaming on",
                 serves=True)


def start_waiting_listener(*args):
    """listen with no server yet, started once it has joined the group (it says so)."""
    return start([INSPECT, *LOCAL, "listen", *args], "Still listening", stream="stderr")


def finish(process):
    """Waits for a program to end (it is killed after WAIT); returns its exit code and output."""
    try:
        out, err = process.communicate(timeout=WAIT)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
    return process.returncode, out, err


def stop(process, how=signal.SIGTERM):
    if process.poll() is None:
        process.send_signal(how)
    return finish(process)


def kill_if_running(process):
    """For a finally block: a test that failed half way leaves no program behind."""
    if process.poll() is None:
        process.kill()
        process.communicate()


def record_sample_stream(path, frames, *queries):
    """Records `frames` frames of a fresh sample server into path, after
    asking it each query (inspect arguments).  Returns the results of the
    queries and of record."""
    server = start_server()
    try:
        answers = [inspect(*LOCAL, *query) for query in queries]
        return answers + [inspect(*LOCAL, "record", path, "--frames", str(frames), "--duration", "20")]
    finally:
        stop(server)


def wait_for_line(pipe, words="", seconds=WAIT):
    """Reads a running program's pipe up to the first line that holds
    `words` (any line when none are given), and returns that line; "" when
    the program closed the pipe or no such line came within `seconds`.
    Lines before it are dropped.  The descriptor is read a byte at a time,
    so nothing after the line is taken out of the pipe: communicate() gets
    the rest."""
    deadline = time.monotonic() + seconds
    line = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([pipe], [], [], left)[0]:
            return ""
        byte = os.read(pipe.fileno(), 1)
        if not byte:
            return ""
        line += byte
        if byte == b"\n":
            text = line.decode(errors="replace")
            if words in text:
                return text
            line = b""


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


def recorded_frame_numbers(path):
    return [struct.unpack_from("<i", packet, 32)[0] for *_, packet in PcapFile(path).records if is_group_frame(packet)]


def live_frames_until(pipe, last):
    """The frames that listen --json writes, read up to frame number `last`
    (up to the first frame when None); they end early when none comes within WAIT."""
    frames = []
    while not frames or (last is not None and frames[-1]["frame"] != last):
        line = wait_for_line(pipe, '"frame"')
        if not line:
            break
        frames.append(json.loads(line))
    return frames


def frame_span(path):
    """Seconds from the first to the last frame of data in a capture."""
    times = [seconds + micros / 1e6
             for seconds, micros, *_, packet in PcapFile(path).records if is_group_frame(packet)]
    return times[-1] - times[0]


GROUP = ("225.1.1.1", 1001)
FRAME_HEADER = struct.pack("<HH", 7, 0)  # a frame of data without a body


def group_sender():
    """A socket that sends from 127.0.0.1 to the group on loopback; use it in a with block."""
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.bind(("127.0.0.1", 0))
    sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    return sender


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
        first = start_server()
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
    """listen and record with no server say so at once, keep waiting, and end with code 3 leaving no empty file.
    Nothing here bounds how soon they say it: a loaded machine may take seconds."""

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
                    # Without an end of its own, the run must say it before it is interrupted.
                    first = wait_for_line(process.stderr)
                    self.assertIn("no server answered at 127.0.0.1", first)
                    self.assertIn("Ctrl-C stops", first)
                    if ending == "Ctrl-C":
                        time.sleep(1)
                        self.assertIsNone(process.poll(), "it stopped waiting")
                        process.send_signal(signal.SIGINT)
                    _, _, rest = finish(process)
                finally:
                    kill_if_running(process)
                if ending == "by itself":
                    self.assertGreaterEqual(time.monotonic() - started, 4, "it stopped waiting")
                self.assertEqual(process.returncode, EXIT_NO_SERVER, rest)
                self.assertNotIn("multicast route", rest)
                if args[0] == "record":
                    self.assertIn("Removed the empty capture capture.pcap", rest)
                self.assertEqual(os.listdir(self.directory), [], "the empty capture is removed")

    def test_a_server_that_starts_late_is_heard(self):
        process = start_waiting_listener("--frames", "10")
        try:
            server = start_server()
            try:
                code, out, err = finish(process)
            finally:
                stop(server)
        finally:
            kill_if_running(process)
        self.assertEqual(code, 0, err)
        self.assertIn("10 frames in", out)


class DefaultAddresses(unittest.TestCase):
    """With no address option at all, the tools find each other on this computer."""

    def test_ping_and_listen_need_no_address(self):
        server = start([SERVER, "--duration", str(SERVER_LIFETIME)], "streaming on", serves=True)
        try:
            ping = inspect("ping", "--json")
            listen = inspect("listen", "--frames", "5", "--duration", "20")
        finally:
            stop(server)
        self.assertIn("streaming on 127.0.0.1", server.ready_line)
        self.assertEqual(ping.returncode, 0, ping.stderr)
        self.assertEqual(json.loads(ping.stdout)["address"], "127.0.0.1")
        self.assertEqual(listen.returncode, 0, listen.stderr)


class StatusLines(unittest.TestCase):
    """Status lines keep to a terminal's width and are rewritten in place there; on a pipe they are plain lines."""

    @classmethod
    def setUpClass(cls):
        cls.server = start_server()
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
            # A status line a second: 3.5 s leaves room for a late one on a loaded machine.
            for command in (["listen", "--duration", "3.5"], ["record", self.capture, "--duration", "3.5"]):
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
        result = inspect(*LOCAL, "listen", "--duration", "3.5")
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
        cls.server = start_server()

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
        result = inspect(*LOCAL, "listen", "--json", "--frames", "30", "--duration", "20")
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

    @staticmethod
    def ask_a_fresh_server(*args):
        """The inspector's result against a minimal server that answers pings:
        each question gets a server of its own, which serves for a few seconds."""
        server = subprocess.Popen([MINIMAL_SERVER], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            if not answers_pings():
                raise AssertionError("the minimal server never answered a ping")
            return inspect(*LOCAL, *args)
        finally:
            stop(server)

    def test_data_requests_are_shown_as_unrecognised_and_text_commands_get_fixed_answers(self):
        frame, models = self.ask_a_fresh_server("frame"), self.ask_a_fresh_server("models")
        rate = self.ask_a_fresh_server("request", "GetContextFrameRate", "--json")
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

    def record_live_stream(self):
        server = start_server()
        try:
            live = subprocess.Popen([INSPECT, *LOCAL, "listen", "--json"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                # A frame seen before recording starts: every recorded frame is seen live.
                seen = live_frames_until(live.stdout, None)
                self.assertTrue(seen, "listen saw no frame")
                recorded = inspect(*LOCAL, "record", self.path, "--frames", str(self.FRAMES), "--duration", "20")
                self.assertEqual(recorded.returncode, 0, recorded.stderr)
                # Read until the last recorded frame, however far behind listen is.
                seen += live_frames_until(live.stdout, recorded_frame_numbers(self.path)[-1])
            finally:
                code, _, live_err = stop(live, signal.SIGINT)
        finally:
            stop(server)
        self.assertEqual(code, 0, live_err)
        return seen

    def replay_recording(self, speed):
        replayed = start_waiting_listener("--json", "--frames", str(self.FRAMES))
        try:
            replay = inspect("--local", "127.0.0.1", "replay", self.path, "--speed", str(speed))
            code, out, err = finish(replayed)
        finally:
            kill_if_running(replayed)
        self.assertEqual(replay.returncode, 0, replay.stderr)
        self.assertIn("replayed %d datagrams (%d frames)" % (self.FRAMES, self.FRAMES), replay.stdout)
        self.assertEqual(code, 0, err)
        return json_lines(out)

    def test_replayed_frames_equal_the_live_ones(self):
        live = {frame["frame"]: without_receive_details(frame) for frame in self.record_live_stream()}
        recorded_numbers = recorded_frame_numbers(self.path)
        self.assertEqual(len(recorded_numbers), self.FRAMES)
        replayed = self.replay_recording(speed=2)
        self.assertEqual([frame["frame"] for frame in replayed], recorded_numbers)
        for frame in replayed:
            with self.subTest(frame=frame["frame"]):
                self.assertIn(frame["frame"], live)
                self.assertEqual(without_receive_details(frame), live[frame["frame"]])

    def test_replay_keeps_the_recorded_pace(self):
        """The replay, recorded again, spans the time of the first recording.
        Both are stamped by the kernel, so a busy machine does not bunch them."""
        self.assertEqual(record_sample_stream(self.path, self.FRAMES)[-1].returncode, 0)
        again = os.path.join(self.directory, "again.pcap")
        recorder = start([INSPECT, *LOCAL, "record", again, "--frames", str(self.FRAMES)], "Still recording",
                         stream="stderr")
        try:
            replay = inspect("--local", "127.0.0.1", "replay", self.path, "--speed", "1")
            code, _, err = finish(recorder)
        finally:
            kill_if_running(recorder)
        self.assertEqual(replay.returncode, 0, replay.stderr)
        self.assertEqual(code, 0, err)
        recorded, replayed = frame_span(self.path), frame_span(again)
        # Frames are spread over the recorded time, not sent in one burst.
        self.assertGreater(replayed, recorded * 0.8)
        self.assertGreater(recorded, 0)

    def test_a_datagram_read_late_keeps_the_time_it_came(self):
        """Two datagrams come a second apart while record is stopped: their
        records are a second apart all the same."""
        recorder = start([INSPECT, *LOCAL, "record", self.path, "--frames", "2"], "Still recording", stream="stderr")
        try:
            recorder.send_signal(signal.SIGSTOP)
            with group_sender() as sender:
                sender.sendto(FRAME_HEADER, GROUP)
                time.sleep(1)
                sender.sendto(FRAME_HEADER, GROUP)
            recorder.send_signal(signal.SIGCONT)
            code, _, err = finish(recorder)
        finally:
            kill_if_running(recorder)
        self.assertEqual(code, 0, err)
        first, second = [seconds + micros / 1e6 for seconds, micros, *_ in PcapFile(self.path).records]
        self.assertGreaterEqual(second - first, 0.9)


class ReplayAnswers(RecordedStream):
    """replay answers requests from the capture as the recorded server did, once or in a loop."""

    FRAMES = 12
    QUERIES = (["models", "--json"],)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.live_models, = cls.answers
        cls.frames = recorded_frame_numbers(cls.path)

    @staticmethod
    def start_replay(path, *args):
        return start([INSPECT, "--local", "127.0.0.1", "replay", path, *args], "replaying", serves=True)

    def test_requests_are_answered_from_the_capture(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        self.assertEqual(self.live_models.returncode, 0, self.live_models.stderr)
        # In a loop, so that the requests come while the capture plays, however slow they are.
        replay = self.start_replay(self.path, "--loop", "--speed", "0.1")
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
        replay = self.start_replay(stream_only, "--loop", "--speed", "0.1")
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
            sock.settimeout(WAIT)
            sock.bind(("127.0.0.1", 0))
            sock.sendto(struct.pack("<HH", message, 0), ("127.0.0.1", 1510))
            return sock.recv(4096)

    def test_loop_starts_again_until_interrupted(self):
        wanted = 3 * self.FRAMES
        listener = start_waiting_listener("--json", "--frames", str(wanted))
        try:
            replay = self.start_replay(self.path, "--loop", "--speed", "4")
            listened, out, err = finish(listener)
            code, _, replay_err = stop(replay)
        finally:
            kill_if_running(listener)
        self.assertEqual(listened, 0, err)
        self.assertEqual(code, 0, replay_err)
        numbers = [frame["frame"] for frame in json_lines(out)]
        self.assertEqual(len(numbers), wanted)
        # Every pass plays the whole capture in order.
        start = numbers.index(self.frames[0])
        self.assertEqual(numbers[start:start + 2 * self.FRAMES], self.frames * 2)
        self.assertIn("again and again", replay.ready_line)


if __name__ == "__main__":
    unittest.main()
