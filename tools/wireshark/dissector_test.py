"""Tests of the Wireshark dissector tirzel.lua with tshark, on files only.

The stream test records the sample server with tirzel-inspect (inside the
private network namespace that ctest runs in) and checks that what tshark
decodes equals what the library decoded for `listen --json` and `models
--json`.  The malformed test feeds a written capture of broken datagrams.
"""
import math
import os
import subprocess
import sys
import tempfile
import shutil
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import tools_test  # noqa: E402  (the tools' own test helpers)
import make_malformed  # noqa: E402

TSHARK = os.environ.get("TZL_TSHARK", "tshark")
DISSECTOR = os.path.join(HERE, "tirzel.lua")
SEPARATOR = ";"


def tshark(path, *args, env=None):
    result = subprocess.run([TSHARK, "-X", "lua_script:" + DISSECTOR, "-r", path, *args],
                            capture_output=True, text=True, timeout=120, env=env)
    if result.returncode != 0 or "Lua" in result.stderr:
        raise AssertionError("tshark failed: " + result.stderr)
    return result.stdout


def field_rows(path, display_filter, fields):
    """One dict per packet: field name -> list of its values as text."""
    args = ["-Y", display_filter, "-T", "fields", "-E", "separator=/t", "-E", "aggregator=" + SEPARATOR]
    for field in fields:
        args += ["-e", field]
    rows = []
    for line in tshark(path, *args).splitlines():
        cells = line.split("\t")
        rows.append({field: cell.split(SEPARATOR) if cell else [] for field, cell in zip(fields, cells)})
    return rows


def take(values, count):
    """The first `count` entries of a list, removed from it."""
    head = values[:count]
    del values[:count]
    return head


FRAME_FIELDS = ["tirzel.bytes", "tirzel.frame", "tirzel.sets", "tirzel.set.name", "tirzel.set.markers",
                "tirzel.set.extras", "tirzel.others", "tirzel.marker.x", "tirzel.marker.y", "tirzel.marker.z",
                "tirzel.carried", "tirzel.bodies", "tirzel.body.id", "tirzel.body.x", "tirzel.body.y",
                "tirzel.body.z", "tirzel.body.qx", "tirzel.body.qy", "tirzel.body.qz", "tirzel.body.qw",
                "tirzel.body.markers"]
MODEL_FIELDS = ["tirzel.models", "tirzel.model.name", "tirzel.model.markers", "tirzel.model.marker",
                "tirzel.model.values", "tirzel.model.value.name", "tirzel.model.value"]


def frame_from_fields(row):
    """The frame in the shape `listen --json` prints it."""
    markers = list(zip(*(map(float, row["tirzel.marker." + axis]) for axis in "xyz")))
    markers = [list(marker) for marker in markers]
    sets = [{"name": name, "markers": take(markers, int(count)), "extraEntries": int(extras)}
            for name, count, extras in zip(row["tirzel.set.name"], row["tirzel.set.markers"],
                                           row["tirzel.set.extras"])]
    others = take(markers, int(row["tirzel.others"][0]))
    bodies = []
    for j, identifier in enumerate(row["tirzel.body.id"]):
        pose = [float(row["tirzel.body." + name][j]) for name in ("x", "y", "z", "qx", "qy", "qz", "qw")]
        bodies.append({"id": int(identifier), "position": pose[:3], "orientation": pose[3:],
                       "markers": take(markers, int(row["tirzel.body.markers"][j]))})
    return {"frame": int(row["tirzel.frame"][0]), "markerSets": sets, "otherMarkers": others,
            "carriedValue": int(row["tirzel.carried"][0]), "rigidBodies": bodies,
            "bytes": int(row["tirzel.bytes"][0]) + 4}


def models_from_fields(row):
    """The definitions in the shape `models --json` prints them."""
    marker_names, value_names, values = row["tirzel.model.marker"], row["tirzel.model.value.name"], \
        row["tirzel.model.value"]
    models = []
    for name, marker_count, value_count in zip(row["tirzel.model.name"], row["tirzel.model.markers"],
                                               row["tirzel.model.values"]):
        names = take(value_names, int(value_count))
        numbers = [int(v) for v in take(values, int(value_count))]
        models.append({"name": name, "markerNames": take(marker_names, int(marker_count)),
                       "values": dict(zip(names, numbers))})
    return {"models": models}


class StreamDecoding(unittest.TestCase):
    """A recorded stream decodes in tshark exactly as the library decodes it."""

    FRAMES = 30

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp()
        cls.path = os.path.join(cls.directory, "stream.pcap")
        server = tools_test.start_server()
        try:
            live = subprocess.Popen([tools_test.INSPECT, *tools_test.LOCAL, "listen", "--json", "--frames",
                                     str(cls.FRAMES + 120), "--duration", "4"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            time.sleep(0.5)  # listening before recording starts: every recorded frame is seen live
            cls.models = tools_test.inspect(*tools_test.LOCAL, "models", "--json")
            cls.recorded = tools_test.inspect(*tools_test.LOCAL, "record", cls.path, "--frames", str(cls.FRAMES),
                                              "--duration", "10")
            out, cls.live_errors = live.communicate(timeout=tools_test.WAIT)
        finally:
            tools_test.stop(server)
        cls.live = {frame["frame"]: tools_test.without_receive_details(frame)
                    for frame in tools_test.json_lines(out)}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.directory)

    def assert_same(self, decoded, expected, where):
        if isinstance(expected, float) or isinstance(decoded, float):
            # tshark prints floats with six significant digits.
            self.assertTrue(math.isclose(decoded, expected, rel_tol=1e-5, abs_tol=1e-6),
                            "%s: %r != %r" % (where, decoded, expected))
        elif isinstance(expected, dict):
            self.assertEqual(sorted(decoded), sorted(expected), where)
            for key in expected:
                self.assert_same(decoded[key], expected[key], where + "." + key)
        elif isinstance(expected, list):
            self.assertEqual(len(decoded), len(expected), where)
            for i, (a, b) in enumerate(zip(decoded, expected)):
                self.assert_same(a, b, "%s[%d]" % (where, i))
        else:
            self.assertEqual(decoded, expected, where)

    def test_frames_equal_what_listen_decoded(self):
        self.assertEqual(self.recorded.returncode, 0, self.recorded.stderr)
        rows = field_rows(self.path, "tirzel.id == 7", FRAME_FIELDS)
        self.assertEqual(len(rows), self.FRAMES)
        for row in rows:
            frame = frame_from_fields(row)
            with self.subTest(frame=frame["frame"]):
                self.assertIn(frame["frame"], self.live)
                self.assert_same(frame, self.live[frame["frame"]], "frame")

    def test_model_definitions_equal_what_models_decoded(self):
        self.assertEqual(self.models.returncode, 0, self.models.stderr)
        rows = field_rows(self.path, "tirzel.id == 5", MODEL_FIELDS)
        self.assertEqual(len(rows), 1)
        self.assertEqual(models_from_fields(rows[0]), tools_test.json.loads(self.models.stdout))

    def test_nothing_is_marked(self):
        text = tshark(self.path, "-V")
        self.assertNotIn("Lua Error", text)
        self.assertEqual(tshark(self.path, "-Y", "tirzel.malformed || tirzel.extra_bytes || _ws.malformed"), "")


class MalformedDatagrams(unittest.TestCase):
    """Broken datagrams are marked in the tree; tshark never meets a Lua error."""

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp()
        cls.path = os.path.join(cls.directory, "malformed.pcap")
        make_malformed.write(cls.path)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.directory)

    def test_no_lua_error_anywhere(self):
        text = tshark(self.path, "-V")
        self.assertNotIn("Lua Error", text)
        self.assertEqual(text.count("TirzelLib motion capture"), len(make_malformed.CASES) + 1)

    def test_each_datagram_gets_its_verdict(self):
        marks = ["tirzel.malformed", "tirzel.unknown_id", "tirzel.snapped"]
        rows = field_rows(self.path, "udp", marks + ["_ws.expert.message"])
        cases = make_malformed.CASES + [make_malformed.SNAPPED[:4]]
        self.assertEqual(len(rows), len(cases))
        expected_marks = {"ok": set(), "malformed": {"tirzel.malformed"}, "unknown": {"tirzel.unknown_id"},
                          "snapped": {"tirzel.snapped"}}
        for (name, _, _, verdict), row in zip(cases, rows):
            if name == make_malformed.SNAPPED[0]:
                verdict = "snapped"
            with self.subTest(case=name):
                found = {mark for mark in marks if row[mark]}
                self.assertEqual(found, expected_marks[verdict], row["_ws.expert.message"])

    def test_well_formed_messages_decode(self):
        fields = ["tirzel.sender.name", "tirzel.sender.version", "tirzel.text", "tirzel.command",
                  "tirzel.command.value", "tirzel.result.int", "tirzel.result.float", "tirzel.set.extras",
                  "tirzel.set.extra", "tirzel.others", "tirzel.body.id", "tirzel.carried", "tirzel.model.value.name",
                  "tirzel.model.value", "tirzel.model.marker"]
        rows = {name: row for (name, *_), row in zip(make_malformed.CASES, field_rows(self.path, "udp", fields))}
        cases = [
            ("ping", "tirzel.sender.name", ["ClientTest"]),
            ("ping", "tirzel.sender.version", ["1.0.0.0"]),
            ("ping reply", "tirzel.sender.version", ["1.1.0.0"]),
            ("request with a value", "tirzel.command", ["SetFrame"]),
            ("request with a value", "tirzel.command.value", ["12"]),
            ("request A", "tirzel.text", ["A"]),
            ("response float", "tirzel.result.float", ["60"]),
            ("message string", "tirzel.text", ["hello"]),
            ("full frame", "tirzel.set.extras", ["2"]),
            ("full frame", "tirzel.set.extra", ["11" * 56, "11" * 56]),
            ("full frame", "tirzel.others", ["1"]),
            ("full frame", "tirzel.body.id", ["9"]),
            ("full frame", "tirzel.carried", ["5"]),
            ("one model", "tirzel.model.marker", ["a", "b"]),
            ("one model", "tirzel.model.value.name", ["ID"]),
            ("one model", "tirzel.model.value", ["3"]),
            ("ping name without NUL", "tirzel.sender.name", ["C" * 127]),
        ]
        for name, field, values in cases:
            with self.subTest(case=name, field=field):
                self.assertEqual(rows[name][field], values)


class InstalledDissector(unittest.TestCase):
    """cmake --install puts the dissector where Wireshark reads Lua plugins,
    and naming it with -X lua_script: as well does not break the load."""

    def setUp(self):
        self.home = tempfile.mkdtemp()
        self.capture = os.path.join(self.home, "malformed.pcap")
        make_malformed.write(self.capture)

    def tearDown(self):
        shutil.rmtree(self.home)

    def install(self, prefix):
        result = subprocess.run([os.environ.get("TZL_CMAKE", "cmake"), "--install", os.environ["TZL_BUILD_DIR"],
                                 "--component", "wireshark", "--prefix", prefix],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)

    @unittest.skipUnless("TZL_BUILD_DIR" in os.environ, "needs the build tree (run through ctest)")
    def test_installed_into_the_personal_plugin_folder_and_named_again(self):
        plugin_dir = os.environ.get("TZL_WIRESHARK_PLUGIN_DIR", "lib/wireshark/plugins")
        self.install(os.path.join(self.home, ".local"))
        installed = os.path.join(self.home, ".local", plugin_dir, "tirzel.lua")
        with open(installed) as copy, open(DISSECTOR) as source:
            self.assertEqual(copy.read(), source.read())
        if plugin_dir != "lib/wireshark/plugins":
            self.skipTest("configured to install into " + plugin_dir)
        env = dict(os.environ, HOME=self.home)
        # Loaded from the plugin folder alone, then from both places at once.
        alone = subprocess.run([TSHARK, "-r", self.capture, "-Y", "tirzel", "-T", "fields", "-e", "tirzel.bytes"],
                               capture_output=True, text=True, timeout=120, env=env)
        self.assertEqual(alone.returncode, 0, alone.stderr)
        self.assertEqual(len(alone.stdout.splitlines()), len(make_malformed.CASES) + 1, alone.stdout)
        both = tshark(self.capture, "-Y", "tirzel.id == 7", "-T", "fields", "-e", "tirzel.frame", env=env)
        self.assertIn("77", both.split())


if __name__ == "__main__":
    unittest.main()
