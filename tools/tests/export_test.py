"""tirzel-inspect export, run as a user would run it: crafted captures
with lost, late and repeated frames, restarts and jumps of the numbering,
and a recorded stream checked against listen --json.

The programs come from the environment variables TZL_SAMPLE_SERVER and
TZL_INSPECT, as for tools_test.
"""
import csv
import io
import json
import math
import os
import resource
import shutil
import signal
import struct
import subprocess
import tempfile
import unittest

from tools_test import (EXIT_FILE, EXIT_USAGE, INSPECT, WAIT, PcapFile, RecordedStream, finish, inspect,
                        json_lines, kill_if_running, ones_complement_sum, start_waiting_listener)

try:
    import pandas
except ImportError:  # the checks below read the cells with csv and struct instead
    pandas = None


def points_bytes(points):
    return struct.pack("<i", len(points)) + b"".join(struct.pack("<3f", *point) for point in points)


def frame_datagram(number, sets=(), loose=(), bodies=()):
    """A frame of data: sets are (name, points), bodies (id, (x, y, z, qx, qy, qz, qw), points)."""
    payload = struct.pack("<ii", number, len(sets))
    for name, points in sets:
        payload += name.encode() + b"\0" + points_bytes(points) + struct.pack("<i", 0)
    payload += points_bytes(loose) + struct.pack("<iii", 0, 0, len(bodies))
    for identifier, pose, points in bodies:
        payload += struct.pack("<i7f", identifier, *pose) + points_bytes(points)
    return struct.pack("<HH", 7, len(payload)) + payload


def models_datagram(models):
    """Model definitions: models are (name, marker names, {value name: value})."""
    payload = struct.pack("<i", len(models))
    for name, markers, values in models:
        payload += name.encode() + b"\0" + struct.pack("<i", len(markers))
        payload += b"".join(marker.encode() + b"\0" for marker in markers) + struct.pack("<i", len(values))
        payload += b"".join(key.encode() + b"\0" + struct.pack("<i", value) for key, value in values.items())
    return struct.pack("<HH", 5, len(payload)) + payload


def write_capture(path, datagrams):
    """A classic pcap file of raw-IP records: datagrams are (seconds, payload);
    frames go to the group, model definitions come from the command port."""
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))
        for seconds, payload in datagrams:
            to_group = payload[0] == 7
            destination, ports = (bytes([225, 1, 1, 1]), (40000, 1001)) if to_group else (bytes([127, 0, 0, 1]),
                                                                                            (1510, 40000))
            header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 28 + len(payload), 0, 0, 2, 17, 0,
                                 bytes([127, 0, 0, 1]), destination)
            header = header[:10] + struct.pack("!H", ~ones_complement_sum(header) & 0xFFFF) + header[12:]
            packet = header + struct.pack("!HHHH", *ports, 8 + len(payload), 0) + payload
            whole, fraction = divmod(seconds, 1)
            out.write(struct.pack("<IIII", int(whole), round(fraction * 1e6), len(packet), len(packet)) + packet)



def export(path, *args):
    return inspect("export", path, *args)


def read_trc(text):
    """The header values by name, the marker names and the data rows (lists of cells) of a TRC file."""
    lines = text.split("\n")
    assert lines[-1] == "", "the file ends with a line end"
    values = dict(zip(lines[1].split("\t"), lines[2].split("\t")))
    names = lines[3].split("\t")[2::3]
    assert lines[5] == "", "a blank line before the data"
    return lines[0].split("\t"), values, names, lines[4].split("\t"), [line.split("\t") for line in lines[6:-1]]


def float32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def same_float32(cell, value):
    """A cell reads back as this 32-bit float, sign of zero included, and as a float, not an integer."""
    number = float(cell)
    return ("." in cell or "e" in cell) and float32(number) == float32(value) and math.copysign(
        1, number) == math.copysign(1, value)


class ExportFromFile(unittest.TestCase):
    """export turns a capture into a table, naming columns from the model
    definitions and leaving untracked cells empty; a bad capture writes nothing."""

    NAN = float("nan")
    MODELS = [("Wand", ["tip", "mid"], {"MarkerCount": 2}),
              ("Cup", ["tip"], {"ID": 1, "MarkerCount": 1}),
              ("Cup", [], {"ID": 3}),
              ("mid", [], {"ID": 2}),  # a body named as a marker of the wand
              ("Loop", ['ring, "big"\tone'], {})]
    START = 1700000000.25
    FRAMES = [  # frame 12 was lost
        (10, [("Wand", [(1, 2, 3), (4, 5, 6)])], [(7, 8, 9)],
         [(1, (0.5, 0.25, -1.5, 0, 0, 0.6, 0.8), [(1.5, 1, 1)]), (2, (2, 2, 2, 0, 0, 0, 1), [])]),
        (11, [("Wand", [(1.25, 2, 3), (NAN, 0, 0)]), ("Loop", [(0.125, 0, 0)])], [],
         [(1, (0.5, 0.25, -1.5, 0, 0, 0, 0), [(1.5, 1, 1)]), (2, (NAN, 0, 0, 0, 0, 0, 1), [])]),
        (13, [("Wand", [(1, 2, 3)])], [], [(3, (3, 3, 3, 1, 0, 0, 0), []), (2, (0, 0, 0, 0, 0, float("inf"), 1), [])]),
    ]

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp()
        cls.path = os.path.join(cls.directory, "crafted.pcap")
        datagrams = [(cls.START - 1, models_datagram(cls.MODELS))]
        datagrams += [(cls.START + (number - 10) / 100, frame_datagram(number, sets, loose, bodies))
                      for number, sets, loose, bodies in cls.FRAMES]
        write_capture(cls.path, datagrams)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.directory)

    def out_path(self, name):
        return os.path.join(self.directory, name)

    def test_csv_columns_and_cells(self):
        out = self.out_path("table.csv")
        result = export(self.path, "--format", "csv", "--out", out)
        self.assertEqual((result.returncode, result.stdout), (0, ""))
        self.assertEqual(result.stderr, "tirzel-inspect: 1 of 4 frames were lost: their rows have a number and a "
                                        "time and empty cells\n")
        with open(out, newline="") as f:
            rows = list(csv.reader(f))
        header, rows = rows[0], [dict(zip(rows[0], row)) for row in rows[1:]]
        pose = [name + "." + axis for name in ("Cup", "mid", "Cup_2") for axis in
                ("x", "y", "z", "qx", "qy", "qz", "qw")]
        markers = [name + "." + axis for name in ("tip", "mid_2", 'ring, "big"\tone', "tip_2", "loose_1")
                   for axis in "xyz"]
        self.assertEqual(header, ["frame", "time", "arrival_time"] + pose + markers)
        self.assertEqual(len(set(header)), len(header), "every column has a name of its own")
        self.assertEqual([row["frame"] for row in rows], ["10", "11", "12", "13"])
        self.assertTrue(all(len(row) == len(header) for row in rows))
        cases = [  # (row, column, cell)
            (0, "time", "0.0"), (1, "time", "0.01"), (2, "time", "0.02"), (3, "time", "0.03"),
            (0, "arrival_time", "0.0"), (1, "arrival_time", "0.01"), (2, "arrival_time", ""),
            (3, "arrival_time", "0.03"),
            (0, "Cup.qz", "0.6"), (0, "Cup.z", "-1.5"), (0, "mid.qw", "1.0"), (0, "tip_2.x", "1.5"),
            (0, "loose_1.z", "9.0"), (0, 'ring, "big"\tone.x', ""), (0, "Cup_2.x", ""),
            (1, "tip.x", "1.25"), (1, "mid_2.x", ""), (1, "mid_2.y", ""), (1, 'ring, "big"\tone.x', "0.125"),
            (1, "Cup.x", ""), (1, "Cup.qw", ""), (1, "tip_2.x", "1.5"), (1, "loose_1.x", ""),
            (1, "mid.x", ""), (1, "mid.qw", ""),  # a pose that is not finite is not tracked
            (3, "mid.qw", ""), (3, "mid.qz", ""),
            (3, "mid_2.x", ""), (3, "Cup_2.qx", "1.0"), (3, "Cup_2.x", "3.0"),
        ]
        for row, column, cell in cases:
            with self.subTest(frame=rows[row]["frame"], column=column):
                self.assertEqual(rows[row][column], cell)
        self.assertEqual([cell for name, cell in rows[2].items() if name not in ("frame", "time")],
                         [""] * (len(header) - 2), "the lost frame's row is empty")

    def test_trc_header_units_and_untracked_markers(self):
        result = export(self.path, "--format", "trc", "--stream-units", "m", "--units", "mm")
        self.assertEqual(result.returncode, 0, result.stderr)
        first, values, names, axes, rows = read_trc(result.stdout)
        self.assertEqual(first, ["PathFileType", "4", "(X/Y/Z)", "stdout"])
        self.assertEqual(values, {"DataRate": "100", "CameraRate": "100", "NumFrames": "4", "NumMarkers": "5",
                                  "Units": "mm", "OrigDataRate": "100", "OrigDataStartFrame": "10",
                                  "OrigNumFrames": "4"})
        self.assertEqual(names, ["tip", "mid_2", 'ring, "big"_one', "tip_2", "loose_1"])
        self.assertEqual(axes[:5], ["", "", "X1", "Y1", "Z1"])
        self.assertEqual(axes[-1], "Z5")
        self.assertEqual([row[:2] for row in rows], [["1", "0.0"], ["2", "0.01"], ["3", "0.02"], ["4", "0.03"]])
        self.assertTrue(all(len(row) == 2 + 3 * 5 for row in rows))
        self.assertEqual(rows[0][2:5], ["1000.0", "2000.0", "3000.0"])
        self.assertEqual(rows[1][2:11], ["1250.0", "2000.0", "3000.0", "", "", "", "125.0", "0.0", "0.0"])
        self.assertEqual(rows[0][-3:], ["7000.0", "8000.0", "9000.0"])
        self.assertEqual(rows[2][2:], [""] * 15, "the lost frame's row")
        self.assertEqual(rows[3][5:], [""] * 12)

    def test_units(self):
        cases = [  # (options, tip.x of the first frame, whose stream value is 1)
            ([], "1.0"),
            (["--units", "mm"], "1000.0"),
            (["--stream-units", "mm", "--units", "m"], "0.001"),
            (["--stream-units", "cm", "--units", "mm"], "10.0"),
            (["--stream-units", "mm"], "1.0"),
        ]
        for options, cell in cases:
            with self.subTest(options=options):
                result = export(self.path, "--format", "csv", *options)
                self.assertEqual(result.returncode, 0, result.stderr)
                rows = list(csv.DictReader(result.stdout.splitlines()))
                self.assertEqual(rows[0]["tip.x"], cell)
                self.assertEqual(rows[0]["Cup.qz"], "0.6", "orientations are not scaled")

    def test_rate_is_given_or_fitted(self):
        cases = [  # (options, DataRate, time of frame 13)
            ([], "100", "0.03"),
            (["--rate", "250"], "250", "0.012"),
            (["--rate", "59.94"], "59.94", "0.05005005"),
        ]
        for options, rate, time in cases:
            with self.subTest(options=options):
                result = export(self.path, "--format", "trc", *options)
                self.assertEqual(result.returncode, 0, result.stderr)
                _, values, _, _, rows = read_trc(result.stdout)
                self.assertEqual((values["DataRate"], rows[3][1]), (rate, time))

    def test_bad_captures_and_options_write_nothing(self):
        with open(self.path, "rb") as f:
            data = f.read()
        files = {
            "cut.pcap": data[:-7],
            "text.pcap": b"frame,time\n",
            "models-only.pcap": data[:24 + 16 + PcapFile(self.path).records[0][2]],
        }
        for name, content in files.items():
            with open(self.out_path(name), "wb") as f:
                f.write(content)
        one_frame = self.out_path("one-frame.pcap")
        write_capture(one_frame, [(self.START, frame_datagram(1, loose=[(1, 2, 3)]))])
        cases = [  # (capture, options, exit code, words of the message)
            ("cut.pcap", ["--format", "csv"], EXIT_FILE, "ends inside the record"),
            ("text.pcap", ["--format", "csv"], EXIT_FILE, "not a pcap capture"),
            ("missing.pcap", ["--format", "csv"], EXIT_FILE, "cannot read"),
            ("models-only.pcap", ["--format", "trc"], EXIT_FILE, "holds no frames"),
            (one_frame, ["--format", "trc"], EXIT_USAGE, "--rate"),
            (self.path, ["--format", "trc", "--time", "arrival"], EXIT_USAGE, "--time frames"),
            (self.path, ["--format", "csv", "--segment", "2"], EXIT_USAGE, "holds 1 part"),
            (self.path, ["--format", "csv", "--out", self.path], EXIT_USAGE, "the capture itself"),
            (self.path, ["--format", "csv", "--out", self.out_path("no/such/folder.csv")], EXIT_FILE, "cannot write"),
        ]
        for capture, options, code, words in cases:
            with self.subTest(capture=capture, options=options):
                out = self.out_path("table.out")
                result = export(self.out_path(capture), *options, *([] if "--out" in options else ["--out", out]))
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertEqual(result.stdout, "")
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertTrue(lines[0].startswith("tirzel-inspect: ") and words in lines[0], lines[0])
                self.assertFalse(os.path.exists(out))
        with open(self.path, "rb") as f:
            self.assertEqual(f.read(), data, "the capture is left as it was")

    def test_a_failed_write_removes_the_table_but_not_a_device(self):
        device = self.out_path("full")
        os.symlink("/dev/full", device)  # were it removed, the link would go, not the device

        def small_files():  # a write past 100 bytes fails (EFBIG) instead of ending the program
            resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        cases = [  # (--out, limit, still there afterwards)
            (self.out_path("big.csv"), small_files, False),
            (device, None, True),
        ]
        for out, limit, kept in cases:
            with self.subTest(out=out):
                result = subprocess.run([INSPECT, "export", self.path, "--format", "csv", "--out", out],
                                        capture_output=True, text=True, timeout=WAIT, preexec_fn=limit)
                self.assertEqual(result.returncode, EXIT_FILE, result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertIn("cannot write " + out, result.stderr)
                self.assertEqual(os.path.lexists(out), kept)

    def test_usage_mistakes(self):
        mistakes = (["--format", "xml"], [], ["--format", "csv", "--units", "ft"], ["--format", "trc", "--rate", "0"],
                    ["--format", "csv", "--time", "wall"], ["--format", "csv", "--segment", "0"])
        for options in mistakes:
            with self.subTest(options=options):
                result = export(self.path, *options)
                self.assertEqual(result.returncode, EXIT_USAGE, result.stderr)
                self.assertEqual(result.stdout, "")


def steady_frames(first, last, start, lost=(), jitter=0.03, rate=120):
    """(arrival, number) of frames first..last sent at `rate` from `start`,
    arriving up to `jitter` seconds early or late, the same every run."""
    return [(start + (n - first) / rate + jitter * math.sin(n * 2.7), n)
            for n in range(first, last + 1) if n not in lost]


def marked_frame(number):
    """A frame whose values tell its number: a marker and a body's pose,
    with values that only a 32-bit float holds exactly and a negative zero."""
    return frame_datagram(number, [("S", [(number * 0.1, -0.0, 1.0)])], [],
                          [(1, (number / 3, 0.0, -0.0, 0, 0, 0.6, 0.8), [])])


def capture_of(path, frames):
    write_capture(path, [(seconds, marked_frame(number)) for seconds, number in frames])


class ExportOnTheFrameClock(unittest.TestCase):
    """A capture with lost, late and repeated frames and jittered arrival
    stamps exports one row per frame number on an even clock, with empty
    cells where frames were lost, in CSV and TRC."""

    LOST = {101, 300, 301, 302, 303, 304, 698}
    FIRST, LAST = 100, 699

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp()
        cls.path = os.path.join(cls.directory, "jittered.pcap")
        frames = steady_frames(cls.FIRST, cls.LAST, 1700000000.0, cls.LOST)
        late = frames.index(next(f for f in frames if f[1] == 400))
        frames.insert(late + 3, frames.pop(late))  # frame 400 arrives three places late
        frames.insert(300, frames[299])  # and one frame twice
        capture_of(cls.path, frames)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.directory)

    def check_row(self, number, time, cells):
        """cells: the marker's x y z, then (CSV only) the body's pose."""
        self.assertLess(abs(float(time) - (number - self.FIRST) / 120), 1e-9)
        if number in self.LOST:
            self.assertEqual(cells, [""] * len(cells))
            return
        expected = [number * 0.1, -0.0, 1.0, number / 3, 0.0, -0.0, 0, 0, 0.6, 0.8][:len(cells)]
        for cell, value in zip(cells, expected):
            self.assertTrue(same_float32(cell, value), (cell, value))

    def test_csv(self):
        result = export(self.path, "--format", "csv")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr.splitlines(), [
            "tirzel-inspect: 7 of 600 frames were lost: their rows have a number and a time and empty cells",
            "tirzel-inspect: left out 1 duplicate frame(s): their numbers had arrived already"])
        rows = list(csv.reader(io.StringIO(result.stdout)))
        self.assertEqual(rows[0], ["frame", "time", "arrival_time", "body_1.x", "body_1.y", "body_1.z", "body_1.qx",
                                   "body_1.qy", "body_1.qz", "body_1.qw", "S_1.x", "S_1.y", "S_1.z"])
        self.assertEqual([int(row[0]) for row in rows[1:]], list(range(self.FIRST, self.LAST + 1)))
        for row in rows[1:]:
            with self.subTest(frame=row[0]):
                self.check_row(int(row[0]), row[1], row[10:] + row[3:10])
                self.assertEqual(row[2] == "", int(row[0]) in self.LOST, "an arrival time where a frame arrived")
        arrivals = [float(row[2]) for row in rows[1:] if row[2]]
        self.assertGreater(max(abs(a - float(row[1])) for a, row in zip(arrivals, rows[1:])), 0.01,
                           "the arrival times jitter: the time column is not theirs")

    @unittest.skipIf(pandas is None, "python3-pandas is not installed")
    def test_csv_in_pandas(self):
        result = export(self.path, "--format", "csv")
        table = pandas.read_csv(io.StringIO(result.stdout))
        values = table.drop(columns=["frame"])
        self.assertEqual({str(dtype) for dtype in values.dtypes}, {"float64"}, "every value column reads as floats")
        self.assertEqual(len(table), self.LAST - self.FIRST + 1)
        lost = table["frame"][table["S_1.x"].isna()]
        self.assertEqual(set(lost), self.LOST)
        self.assertTrue(all(math.copysign(1, v) < 0 for v in table["S_1.y"].dropna()), "the sign of zero")
        steps = table["time"].diff().dropna()
        self.assertLess((steps - 1 / 120).abs().max(), 1e-8, "an even clock")

    def test_trc(self):
        result = export(self.path, "--format", "trc")
        self.assertEqual(result.returncode, 0, result.stderr)
        _, values, names, _, rows = read_trc(result.stdout)
        self.assertEqual((values["DataRate"], values["NumFrames"], values["OrigDataStartFrame"]), ("120", "600", "100"))
        self.assertEqual(names, ["S_1"])
        self.assertEqual([int(row[0]) for row in rows], list(range(1, 601)))
        for row in rows:
            with self.subTest(frame=row[0]):
                self.check_row(self.FIRST + int(row[0]) - 1, row[1], row[2:])

    def test_time_by_arrival(self):
        result = export(self.path, "--format", "csv", "--time", "arrival")
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = list(csv.DictReader(io.StringIO(result.stdout)))
        self.assertEqual(len(rows), 600)
        self.assertTrue(all(row["time"] == row["arrival_time"] for row in rows))
        self.assertEqual({int(row["frame"]) for row in rows if not row["time"]}, self.LOST)


class ExportBrokenNumbering(unittest.TestCase):
    """Where the numbering goes back (a restart) or jumps far ahead, export
    writes one part and says where the numbering broke, and --segment
    chooses the part; an outage is one part with its frames lost."""

    CAPTURES = {  # name: frames (arrival, number)
        "restart": steady_frames(0, 239, 100) + steady_frames(0, 119, 103),
        "jump": steady_frames(0, 239, 100) + steady_frames(40000000, 40000119, 102),
        "outage": steady_frames(0, 239, 100) + steady_frames(1440, 1559, 112),
    }

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp()
        for name, frames in cls.CAPTURES.items():
            capture_of(os.path.join(cls.directory, name), frames)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.directory)

    def test_parts(self):
        cases = [  # (capture, options, exit code, first and last frame, words on stderr)
            ("restart", [], 0, (0, 239), ["go back from 239 to 0 at 3.0", "exported part 1 of 2 (frames 0 to 239)",
                                          "--segment N"]),
            ("restart", ["--segment", "2"], 0, (0, 119), []),
            ("restart", ["--segment", "3"], EXIT_USAGE, None, ["holds 2 part(s)"]),
            ("jump", [], 0, (0, 239), ["jump ahead from 239 to 40000000", "part 1 of 2"]),
            ("jump", ["--segment", "2"], 0, (40000000, 40000119), []),
            ("outage", [], 0, (0, 1559), ["1200 of 1560 frames were lost"]),
            ("outage", ["--max-jump", "1"], 0, (0, 1559), ["1200 of 1560 frames were lost"]),
        ]
        for capture, options, code, span, words in cases:
            with self.subTest(capture=capture, options=options):
                result = export(os.path.join(self.directory, capture), "--format", "csv", *options)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1 if words else 0, result.stderr)
                for word in words:
                    self.assertIn(word, result.stderr)
                if span:
                    numbers = [int(row["frame"]) for row in csv.DictReader(io.StringIO(result.stdout))]
                    self.assertEqual(numbers, list(range(span[0], span[1] + 1)))


class ExportMatchesListen(RecordedStream):
    """A recorded stream exported as CSV and TRC holds, value for value, what
    listen --json shows when the capture is replayed."""

    FRAMES = 40
    QUERIES = (["models", "--json"],)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        listener = start_waiting_listener("--json", "--frames", str(cls.FRAMES))
        try:
            cls.replay = inspect("--local", "127.0.0.1", "replay", cls.path, "--speed", "2")
            code, out, err = finish(listener)
        finally:
            kill_if_running(listener)
        assert code == 0, err
        cls.listened = json_lines(out)
        cls.models = json.loads(cls.answers[0].stdout)["models"]

    def expected_columns(self, frame):
        """Column name -> value for the bodies' poses and for the markers of a frame in listen's JSON."""
        names = {model["name"]: model for model in self.models}
        bodies = {model["values"]["ID"]: model for model in self.models if "ID" in model["values"]}
        poses, markers = {}, {}

        def put(columns, name, values, axes):
            columns.update({name + "." + axis: value for axis, value in zip(axes, values)})
        for body in frame["rigidBodies"]:
            model = bodies[body["id"]]
            put(poses, model["name"], body["position"] + body["orientation"], ("x", "y", "z", "qx", "qy", "qz", "qw"))
            for name, point in zip(model["markerNames"], body["markers"]):
                put(markers, name, point, "xyz")
        for marker_set in frame["markerSets"]:
            for name, point in zip(names[marker_set["name"]]["markerNames"], marker_set["markers"]):
                put(markers, name, point, "xyz")
        for index, point in enumerate(frame["otherMarkers"]):
            put(markers, "loose_%d" % (index + 1), point, "xyz")
        return poses, markers

    def test_csv_equals_listen(self):
        self.assertEqual(self.replay.returncode, 0, self.replay.stderr)
        result = export(self.path, "--format", "csv")
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = {int(row["frame"]): row for row in csv.DictReader(result.stdout.splitlines())}
        numbers = [frame["frame"] for frame in self.listened]
        self.assertEqual(list(rows), list(range(numbers[0], numbers[-1] + 1)), "a row for every frame number")
        for frame in self.listened:
            row = rows[frame["frame"]]
            poses, markers = self.expected_columns(frame)
            expected = {**poses, **markers}
            with self.subTest(frame=frame["frame"]):
                self.assertEqual(sorted(row), sorted(["frame", "time", "arrival_time", *expected]))
                self.assertEqual({name: float(row[name]) for name in expected}, expected)
        times = [float(row["time"]) for row in rows.values()]
        self.assertEqual(times, sorted(times))

    def test_trc_in_millimetres_equals_listen(self):
        result = export(self.path, "--format", "trc", "--units", "mm")
        self.assertEqual(result.returncode, 0, result.stderr)
        _, values, names, _, rows = read_trc(result.stdout)
        first = int(values["OrigDataStartFrame"])
        self.assertEqual(first, self.listened[0]["frame"])
        self.assertEqual((values["Units"], values["NumFrames"]), ("mm", str(len(rows))))
        # The sample server streams at 120 Hz; a loaded machine may stretch the recorded times.
        self.assertLess(abs(float(values["DataRate"]) - 120), 60)
        by_number = {first + int(row[0]) - 1: row for row in rows}
        for frame in self.listened:
            row = by_number[frame["frame"]]
            _, expected = self.expected_columns(frame)
            cells = dict(zip((name + "." + axis for name in names for axis in "xyz"), row[2:]))
            with self.subTest(frame=frame["frame"]):
                self.assertEqual(sorted(cells), sorted(expected))
                for name, cell in cells.items():
                    # Converted as 32-bit floats: equal to float precision.
                    self.assertAlmostEqual(float(cell), expected[name] * 1000, delta=abs(expected[name]) * 1e-3)


if __name__ == "__main__":
    unittest.main()
