"""Tests of tirzel-dds, the DDS bridge, run as a user would run it.

ctest runs them inside a private network namespace (scripts/test) with
CYCLONEDDS_URI naming loopback.xml: DDS stays on lo, found by unicast.
The subscriber is dds_listen, a Cyclone DDS program built from the same
IDL, not a ROS 2 node.  Programs come from the environment: TZL_DDS,
TZL_DDS_LISTEN, TZL_DDS_ECHO, TZL_DDS_FRAME_SERVER, TZL_SAMPLE_SERVER,
TZL_INSPECT.
"""
import json
import os
import re
import signal
import struct
import subprocess
import tempfile
import threading
import time
import unittest

BRIDGE = os.environ.get("TZL_DDS", "tirzel-dds")
LISTEN = os.environ.get("TZL_DDS_LISTEN", "dds_listen")
ECHO = os.environ.get("TZL_DDS_ECHO", "tirzel-dds-echo")
FRAME_SERVER = os.environ.get("TZL_DDS_FRAME_SERVER", "dds_frame_server")
SAMPLE_SERVER = os.environ.get("TZL_SAMPLE_SERVER", "sample_server")
INSPECT = os.environ.get("TZL_INSPECT", "tirzel-inspect")
LOCAL = ["--local", "127.0.0.1", "--server", "127.0.0.1"]
WAIT = 30  # upper bound for any one wait, in seconds
EXIT_SETUP = 2


def f32(value):
    """The value as the wire's 32-bit float carries it."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def f32_list(values):
    return [f32(v) for v in values]


class Program:
    """A running program whose standard output and error are collected line by line."""

    def __init__(self, args, stdin=None, env=None):
        self.process = subprocess.Popen(args, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, env=env)
        self.out, self.err = [], []
        self.lock = threading.Lock()
        self.readers = [threading.Thread(target=self._collect, args=(s, l), daemon=True)
                        for s, l in ((self.process.stdout, self.out), (self.process.stderr, self.err))]
        for reader in self.readers:
            reader.start()

    def _collect(self, stream, lines):
        for line in stream:
            with self.lock:
                lines.append(line.rstrip("\n"))

    def lines(self):
        with self.lock:
            return list(self.out)

    def errors(self):
        with self.lock:
            return "\n".join(self.err)

    def wait_for(self, predicate, what, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate(self):
                return
            time.sleep(0.02)
        raise AssertionError(f"timed out waiting for {what}; stderr: {self.errors()[-2000:]}")

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"{self.process.args[0]} did not stop")
        for reader in self.readers:
            reader.join(timeout=WAIT)
        return self.process.returncode


class Listener(Program):
    def __init__(self, *poses, count_pose_writers=False, domain=0):
        args = [LISTEN, "--domain", str(domain)] + (["--pose-writers"] if count_pose_writers else [])
        for pose in poses:
            args += ["--pose", pose]
        super().__init__(args)

    def samples(self, topic=None):
        found = [json.loads(line) for line in self.lines() if line.startswith("{")]
        return [s for s in found if "event" not in s and (topic is None or s["topic"] == topic)]

    def matched(self, topic):
        return any(json.loads(line).get("event") == "matched" and json.loads(line)["topic"] == topic
                   for line in self.lines() if line.startswith("{"))

    def wait_for_bridge(self):
        self.wait_for(lambda l: l.matched("rt/tf") and l.matched("rt/tirzel/markers"), "the bridge's writers")

    def pose_writers(self):
        """What --pose-writers counted; the listener must have stopped."""
        return next(json.loads(line) for line in self.lines() if '"pose_writers"' in line)


def start_bridge(*args, env=None):
    return Program([BRIDGE, *LOCAL, "-v", *args], env=env)


def run_bridge(*args, env=None):
    return subprocess.run([BRIDGE, *args], capture_output=True, text=True, timeout=WAIT, env=env)


class Processes(unittest.TestCase):
    """Stops every program a test started, in reverse order."""

    def setUp(self):
        self.programs = []

    def tearDown(self):
        for program in reversed(self.programs):
            program.stop()

    def keep(self, program):
        self.programs.append(program)
        return program

    def start_sample_server(self):
        server = self.keep(Program([SAMPLE_SERVER, "--local", "127.0.0.1", "--rate", "100"]))
        # The ready line comes once its data socket sends; the bridge asks
        # for definitions again until the command port answers.
        server.wait_for(lambda p: any("streaming on" in line for line in p.lines()), "the sample server")
        return server


# Frames sent before any model definitions exist, then definitions, then
# frames after them.  Bodies are (id, position, rotation); a rotation of
# all zeros is a body that lost tracking.
BEFORE_MODELS = [
    {"number": 110, "sets": [{"name": "Wand", "points": [[0.1, 0.2, 0.3], [1.5, -2.25, 3.0], [0, 0, 0]]}],
     "other": [[9.5, 8.5, 7.5], [-1, -2, -3]],
     "bodies": [{"id": 1, "position": [0.5, 1.0, 1.5], "rotation": [0, 0, 0.7071, 0.7071]},
                {"id": 2, "position": [-3.0, 0.25, 2.0], "rotation": [0.5, 0.5, 0.5, 0.5]}]},
]
MODELS = [
    {"name": "Wand", "markers": ["Wand_1", "Wand_2", "Wand_3"], "value_names": ["MarkerCount"], "values": [3]},
    {"name": "Turn table", "markers": ["t1"], "value_names": ["ID", "MarkerCount"], "values": [1, 1]},
    {"name": "Propeller", "markers": [], "value_names": ["ID"], "values": [2]},
    {"name": "3D Gimbal", "markers": [], "value_names": ["ID"], "values": [3]},
]
AFTER_MODELS = [
    {"number": 120, "sets": [{"name": "Wand", "points": [[1, 2, 3]]}, {"name": "Pendulum", "points": [[4, 5, 6]]}],
     "bodies": [{"id": 1, "position": [0.1, 0.2, 0.3], "rotation": [0, 0, 0, 1]},
                {"id": 2, "position": [1e6, -1e-6, 123.456], "rotation": [1, 0, 0, 0]},
                {"id": 3, "position": [7, 7, 7], "rotation": [0, 0, 0, 0]},
                {"id": 4, "position": [-0.5, -0.5, -0.5], "rotation": [0, 1, 0, 0]}]},
    {"number": 130},
    {"number": 140, "sets": [{"name": "Empty set", "points": []}], "other": [[0.125, 0.25, 0.5]],
     "bodies": [{"id": 2, "position": [2, 2, 2], "rotation": [0, 0, 0.6, 0.8]}]},
]
# The topic name of each body in each phase (the mapping rule is tested on its own).
NAMES_BEFORE = {1: "body_1", 2: "body_2"}
NAMES_AFTER = {1: "Turn_table", 2: "Propeller", 3: "body_3D_Gimbal", 4: "body_4"}
ALL_NAMES = sorted(set(NAMES_BEFORE.values()) | set(NAMES_AFTER.values()))


def tracked(body):
    return any(body["rotation"])


class FrameServerTests(Processes):
    """Tests that send frames and definitions of their own through dds_frame_server."""

    def start_frame_server(self):
        server = self.keep(Program([FRAME_SERVER], stdin=subprocess.PIPE))
        server.wait_for(lambda s: "ready" in s.lines(), "the frame server")
        return server

    def command(self, server, message):
        def answers():
            return [line for line in server.lines() if line in ("ok", "failed")]
        count = len(answers())
        server.process.stdin.write(json.dumps(message) + "\n")
        server.process.stdin.flush()
        server.wait_for(lambda s: len(answers()) > count, "the frame server")
        self.assertEqual(answers()[-1], "ok")

    # Copies of a frame go before it, numbered up to it, so that a pose topic
    # the frame brings is found before the frame itself is published (the
    # bridge publishes a frame number only once).  Table frames are numbered
    # at least LEAD_IN apart, and checks skip the copies.
    LEAD_IN = 4

    def send_frames(self, server, frames):
        for frame in frames:
            lead_in = dict(frame, number=frame["number"] - self.LEAD_IN + 1)
            self.command(server, {"frame": lead_in, "repeat": self.LEAD_IN, "interval": 0.05, "count_up": True})
            time.sleep(0.1)


class FrameTable(FrameServerTests):
    """Every frame of a table reaches a Cyclone DDS subscriber as poses, transforms and markers equal to it."""

    def test_frames_arrive_as_sent(self):
        server = self.start_frame_server()
        listener = self.keep(Listener(*ALL_NAMES))
        # The stream pauses while the definitions come: a bridge that took the
        # pause for a stop would no longer ask for them.
        bridge = self.keep(start_bridge("--stall", "1000"))
        listener.wait_for_bridge()
        self.send_frames(server, BEFORE_MODELS)
        self.command(server, {"models": MODELS})
        listener.wait_for(lambda l: l.samples("rt/tirzel/model_definitions"), "the model definitions")
        self.send_frames(server, AFTER_MODELS)
        last = AFTER_MODELS[-1]["number"]
        listener.wait_for(lambda l: any(m["frame_number"] == last for m in l.samples("rt/tirzel/markers")),
                          "the last frame's markers")
        self.assertEqual(bridge.stop(signal.SIGINT), 0, bridge.errors())

        frame_of_stamp = self.check_markers(listener)
        self.check_poses(listener, frame_of_stamp)
        self.check_transforms(listener, frame_of_stamp)
        self.check_models(listener)

    def check_markers(self, listener):
        frame_of_stamp = {}
        for frame in BEFORE_MODELS + AFTER_MODELS:
            received = [m for m in listener.samples("rt/tirzel/markers") if m["frame_number"] == frame["number"]]
            self.assertTrue(received, f"no markers of frame {frame['number']}")
            expected_sets = [{"name": s["name"], "points": [f32_list(p) for p in s["points"]]}
                             for s in frame.get("sets", [])]
            for message in received:
                self.assertEqual(message["sets"], expected_sets)
                self.assertEqual(message["other"], [f32_list(p) for p in frame.get("other", [])])
                self.assertEqual(message["frame_id"], "world")
                frame_of_stamp[tuple(message["stamp"])] = frame
        return frame_of_stamp

    def expected_poses(self, frame):
        names = NAMES_BEFORE if frame in BEFORE_MODELS else NAMES_AFTER
        return {names[b["id"]]: (f32_list(b["position"]), f32_list(b["rotation"]))
                for b in frame.get("bodies", []) if tracked(b)}

    def check_poses(self, listener, frame_of_stamp):
        seen = set()
        for name in ALL_NAMES:
            for pose in listener.samples(f"rt/tirzel/{name}/pose"):
                frame = frame_of_stamp.get(tuple(pose["stamp"]))
                if frame is None:
                    continue  # a lead-in copy
                expected = self.expected_poses(frame)
                self.assertIn(name, expected, f"frame {frame['number']} has no tracked body called {name}")
                self.assertEqual((pose["position"], pose["orientation"]), expected[name])
                self.assertEqual(pose["frame_id"], "world")
                seen.add((frame["number"], name))
        for frame in BEFORE_MODELS + AFTER_MODELS:
            for name in self.expected_poses(frame):
                self.assertIn((frame["number"], name), seen, f"no pose of {name} in frame {frame['number']}")

    def check_transforms(self, listener, frame_of_stamp):
        numbers = set()
        for message in listener.samples("rt/tf"):
            frame = frame_of_stamp.get(tuple(message["transforms"][0]["stamp"]))
            if frame is None:
                continue  # a lead-in copy
            got = {t["child"]: (t["translation"], t["rotation"]) for t in message["transforms"]}
            self.assertEqual(got, self.expected_poses(frame))
            self.assertTrue(all(t["frame_id"] == "world" for t in message["transforms"]))
            numbers.add(frame["number"])
        self.assertEqual(numbers, {110, 120, 140})  # the empty frame 130 has no transforms

    def check_models(self, listener):
        models = listener.samples("rt/tirzel/model_definitions")[-1]["models"]
        self.assertEqual([{"name": m["name"], "markers": m["marker_names"], "value_names": m["value_names"],
                           "values": m["values"]} for m in models], MODELS)


# Y-up values and the Z-up values --z-up must turn them into: a quarter turn
# about X, so that Y-up's up (0, 1, 0) is ROS's up (0, 0, 1).
Z_UP_POINTS = {(1, 2, 3): (1, -3, 2), (0, 1, 0): (0, 0, 1), (4, 5, 6): (4, -6, 5), (-1, -2, -3): (-1, 3, -2),
               (7, 8, 9): (7, -9, 8)}
Z_UP_ROTATIONS = {(0, 0.7071, 0, 0.7071): (0, 0, 0.7071, 0.7071),  # a turn about up stays a turn about up
                  (0.5, 0.5, 0.5, 0.5): (0.5, -0.5, 0.5, 0.5)}
Z_UP_FRAMES = [
    {"number": 410, "sets": [{"name": "Wand", "points": [[1, 2, 3], [0, 1, 0]]},
                             {"name": "Pendulum", "points": [[4, 5, 6]]}],
     "other": [[-1, -2, -3]],
     "bodies": [{"id": 1, "position": [1, 2, 3], "rotation": [0, 0.7071, 0, 0.7071]},
                {"id": 2, "position": [0, 1, 0], "rotation": [0.5, 0.5, 0.5, 0.5]}]},
    {"number": 420, "sets": [{"name": "Empty set", "points": []}, {"name": "Pendulum", "points": [[7, 8, 9]]}]},
    {"number": 430},
]
SPHERE_LIST, DELETE_ALL = 7, 3


def rotate(q, v):
    """The vector v turned by the unit quaternion q = (x, y, z, w)."""
    x, y, z, w = q
    tx, ty, tz = 2 * (y * v[2] - z * v[1]), 2 * (z * v[0] - x * v[2]), 2 * (x * v[1] - y * v[0])
    return (v[0] + w * tx + y * tz - z * ty, v[1] + w * ty + z * tx - x * tz, v[2] + w * tz + x * ty - y * tx)


def z_up(point):
    return f32_list(Z_UP_POINTS[tuple(point)])


class RosConventions(FrameServerTests):
    """--z-up turns poses, transforms and markers to ROS's Z-up; the MarkerArray holds one sphere list per set."""

    def test_rotations_table_is_a_change_of_axes(self):
        # Turning a Y-up vector and then changing axes equals changing axes and turning with the new rotation.
        for y_up, z in Z_UP_ROTATIONS.items():
            for vector in ((1, 0, 0), (0, 1, 0), (0.3, -2, 5)):
                with self.subTest(rotation=y_up, vector=vector):
                    turned = rotate(y_up, vector)
                    expected = (turned[0], -turned[2], turned[1])
                    for got, want in zip(rotate(z, (vector[0], -vector[2], vector[1])), expected):
                        self.assertAlmostEqual(got, want, places=3)

    def test_z_up_poses_markers_and_marker_array(self):
        server = self.start_frame_server()
        listener = self.keep(Listener("body_1", "body_2"))
        bridge = self.keep(start_bridge("--z-up", "--marker-size", "0.02"))
        listener.wait_for(lambda l: l.matched("rt/tf") and l.matched("rt/tirzel/marker_array"), "the bridge's writers")
        self.send_frames(server, Z_UP_FRAMES)
        listener.wait_for(lambda l: any(m["markers"][1:] == [] for m in l.samples("rt/tirzel/marker_array"))
                          and l.samples("rt/tirzel/markers")[-1]["frame_number"] == 430, "the last frame")
        self.assertEqual(bridge.stop(signal.SIGINT), 0, bridge.errors())
        self.assertIn("(turned to Z-up)", bridge.errors())

        poses = {1: (z_up([1, 2, 3]), f32_list(Z_UP_ROTATIONS[(0, 0.7071, 0, 0.7071)])),
                 2: (z_up([0, 1, 0]), f32_list(Z_UP_ROTATIONS[(0.5, 0.5, 0.5, 0.5)]))}
        for body, (position, rotation) in poses.items():
            got = {(tuple(p["position"]), tuple(p["orientation"])) for p in listener.samples(f"rt/tirzel/body_{body}/pose")}
            self.assertEqual(got, {(tuple(position), tuple(rotation))})
        for message in listener.samples("rt/tf"):
            self.assertEqual({t["child"]: [t["translation"], t["rotation"]] for t in message["transforms"]},
                             {f"body_{b}": [p, r] for b, (p, r) in poses.items()})

        number_of_stamp = {}
        for message in listener.samples("rt/tirzel/markers"):
            frame = next((f for f in Z_UP_FRAMES if f["number"] == message["frame_number"]), None)
            if frame is None:
                continue  # a lead-in copy
            self.assertEqual(message["sets"], [{"name": s["name"], "points": [z_up(p) for p in s["points"]]}
                                               for s in frame.get("sets", [])])
            self.assertEqual(message["other"], [z_up(p) for p in frame.get("other", [])])
            number_of_stamp[tuple(message["stamp"])] = frame["number"]
        self.check_marker_array(listener, number_of_stamp)

    def check_marker_array(self, listener, number_of_stamp):
        colours, numbers = {}, set()
        for message in listener.samples("rt/tirzel/marker_array"):
            first, spheres = message["markers"][0], message["markers"][1:]
            if tuple(first["stamp"]) not in number_of_stamp:
                continue  # a lead-in copy
            frame = next(f for f in Z_UP_FRAMES if f["number"] == number_of_stamp[tuple(first["stamp"])])
            numbers.add(frame["number"])
            self.assertEqual(first["action"], DELETE_ALL)  # sets of earlier frames go
            # The Wand is gone from 420, and RViz warns of an empty sphere list.
            expected = [(s["name"], [z_up(p) for p in s["points"]]) for s in frame.get("sets", []) if s["points"]]
            expected += [("other_markers", [z_up(p) for p in frame["other"]])] if frame.get("other") else []
            self.assertEqual([(m["ns"], m["points"]) for m in spheres], expected)
            for m in spheres:
                self.assertEqual((m["type"], m["action"], m["frame_id"]), (SPHERE_LIST, 0, "world"))
                self.assertEqual(m["scale"], [0.02] * 3)
                self.assertEqual(m["color"][3], 1)
                self.assertEqual(colours.setdefault(m["ns"], m["color"]), m["color"], "a set changed colour")
            self.assertEqual(len({(m["ns"], m["id"]) for m in spheres}), len(spheres))
        self.assertEqual(numbers, {410, 420, 430})
        self.assertNotEqual(colours["Wand"], colours["Pendulum"])


# A server that defines a body while it streams; body 9 it never defines.
EARLY_MODELS = [{"name": "Turn table", "markers": [], "value_names": ["ID"], "values": [1]}]
LATE_MODELS = EARLY_MODELS + [{"name": "Late body", "markers": [], "value_names": ["ID"], "values": [4]}]
LATE_FRAME = {"number": 301, "bodies": [{"id": body, "position": [1, 2, 3], "rotation": [0, 0, 0, 1]}
                                        for body in (1, 4, 9)]}

# Names a server may send: bytes that are not UTF-8 (lists of byte values)
# and a name longer than a topic may be.
AWKWARD_MODELS = [
    {"name": [0x4B, 0xF6, 0x70, 0x66], "markers": [[0xE0, 0x80], "m2"], "value_names": ["ID"], "values": [5]},
    {"name": "x" * 1500, "markers": [], "value_names": ["ID"], "values": [6]},
    {"name": [0x57, 0xFF], "markers": [], "value_names": [[0xC0, 0xAF]], "values": [1]},
]
AWKWARD_FRAME = {"number": 201, "sets": [{"name": [0x57, 0xFF], "points": [[1, 2, 3]]}],
                 "bodies": [{"id": 5, "position": [1, 2, 3], "rotation": [0, 0, 0, 1]},
                            {"id": 6, "position": [4, 5, 6], "rotation": [0, 0, 0, 1]}]}
AWKWARD_POSES = {5: "K_pf", 6: "x" * 100}


def utf8(name):
    """The name as a subscriber should read it: invalid bytes replaced by U+FFFD."""
    return bytes(name).decode("utf-8", "replace") if isinstance(name, list) else name


class UnusualStreams(FrameServerTests):
    """Servers that change their definitions, send awkward names or ever-new body IDs."""

    def test_awkward_names_arrive_as_utf8_within_bounds(self):
        server = self.start_frame_server()
        listener = self.keep(Listener(*AWKWARD_POSES.values()))
        bridge = self.keep(start_bridge())
        listener.wait_for_bridge()
        self.command(server, {"models": AWKWARD_MODELS})
        listener.wait_for(lambda l: l.samples("rt/tirzel/model_definitions"), "the model definitions")
        self.send_frames(server, [AWKWARD_FRAME])
        listener.wait_for(lambda l: all(l.samples(f"rt/tirzel/{name}/pose") for name in AWKWARD_POSES.values()),
                          "the poses")
        self.assertEqual(bridge.stop(signal.SIGINT), 0, bridge.errors())

        self.assertEqual([line for line in listener.lines() if "invalid_utf8" in line], [])
        models = listener.samples("rt/tirzel/model_definitions")[-1]["models"]
        self.assertEqual([(m["name"], m["marker_names"], m["value_names"]) for m in models],
                         [(utf8(m["name"]), [utf8(n) for n in m["markers"]], [utf8(n) for n in m["value_names"]])
                          for m in AWKWARD_MODELS])
        markers = listener.samples("rt/tirzel/markers")[-1]
        self.assertEqual([s["name"] for s in markers["sets"]], [utf8(s["name"]) for s in AWKWARD_FRAME["sets"]])
        children = {t["child"] for message in listener.samples("rt/tf") for t in message["transforms"]}
        self.assertEqual(children, set(AWKWARD_POSES.values()))

    def test_definitions_that_change_while_frames_flow(self):
        server = self.start_frame_server()
        listener = self.keep(Listener("Turn_table", "Late_body"))
        bridge = self.keep(start_bridge("--stall", "1000"))  # no pause in the stream makes it ask
        listener.wait_for_bridge()
        self.command(server, {"models": EARLY_MODELS})
        listener.wait_for(lambda l: l.samples("rt/tirzel/model_definitions"), "the first definitions")
        self.command(server, {"models": LATE_MODELS})
        started = time.monotonic()
        self.command(server, {"frame": LATE_FRAME, "repeat": 150, "interval": 0.02, "count_up": True})
        seconds = time.monotonic() - started
        listener.wait_for(lambda l: l.samples("rt/tirzel/Late_body/pose"), "poses under the new name")
        self.assertEqual(bridge.stop(signal.SIGINT), 0, bridge.errors())

        models = listener.samples("rt/tirzel/model_definitions")[-1]["models"]
        self.assertEqual([m["name"] for m in models], [m["name"] for m in LATE_MODELS])
        # Body 9 is never defined: the bridge asks about once a second, not once a frame.
        asks = bridge.errors().count("published the model definitions")
        self.assertLessEqual(asks, seconds + 4, bridge.errors())

    def test_ever_new_body_ids(self):
        server = self.start_frame_server()
        listener = self.keep(Listener("body_1", count_pose_writers=True))
        bridge = self.keep(start_bridge())
        listener.wait_for_bridge()
        # 100 frames a second, each with body 1 and 40 bodies never seen before.
        self.command(server, {"flood": {"frames": 600, "bodies": 40, "steady": [1], "interval": 0.01}})
        self.send_frames(server, [{"number": 9999, "bodies": [{"id": 1, "position": [1, 2, 3],
                                                               "rotation": [0, 0, 0, 1]}]}])
        listener.wait_for(lambda l: any(m["frame_number"] == 9999 for m in l.samples("rt/tirzel/markers")),
                          "a frame after the flood")
        self.assertEqual(bridge.stop(signal.SIGINT), 0, bridge.errors())
        self.assertEqual(bridge.errors().count("more than 256 rigid bodies"), 1, bridge.errors())
        listener.stop()

        writers = listener.pose_writers()
        self.assertLessEqual(writers["most"], 256)
        self.assertLessEqual(writers["made"], 2 * 256)  # not one for each of the 24000 IDs
        self.assertEqual(writers["made_of"], {"rt/tirzel/body_1/pose": 1})  # seen in every frame: never dropped
        self.assertTrue(listener.samples("rt/tirzel/body_1/pose"))


class Ordering(FrameServerTests):
    """Only a frame newer than every one before it is published: live and from a capture."""
    # Every 5th frame comes twice and every 10th three places late.
    NUMBERS = [1, 2, 3, 4, 5, 5, 6, 7, 8, 9, 11, 12, 13, 10, 14, 15, 15, 16, 17, 18, 19, 21, 22, 23, 20, 24]
    PUBLISHED = [n for n in range(1, 25) if n not in (10, 20)]
    # Reliable and deep, so that what the listener lacks was held back, not lost.
    QOS = ["--reliable", "--depth", "100"]

    def frames(self, base=0):
        return [{"number": base + n, "bodies": [{"id": 1, "position": [base + n, 0, 0], "rotation": [0, 0, 0, 1]}]}
                for n in self.NUMBERS]

    def check(self, listener, stderr, base=0):
        """The frames after `base` (those before it came in order) reached the listener newest only."""
        expected = [base + n for n in self.PUBLISHED]
        listener.wait_for(lambda l: [t["transforms"][0]["translation"][0] for t in l.samples("rt/tf")][-1:]
                          == expected[-1:], "the last frame")
        transforms = [t["transforms"][0]["translation"][0] for t in listener.samples("rt/tf")]
        for numbers in ([m["frame_number"] for m in listener.samples("rt/tirzel/markers")], transforms):
            self.assertEqual(numbers[-len(expected):], expected)
            self.assertEqual(numbers, sorted(set(numbers)))  # never one older than one received before
        # The body's pose topic appears with its first frame: the first few
        # poses may go out before the listener has found it.
        poses = [p["position"][0] for p in listener.samples("rt/tirzel/body_1/pose")]
        self.assertTrue(poses)
        self.assertEqual(poses, transforms[-len(poses):])
        # Some warm-up frames may have come before the bridge joined the stream.
        summary = re.search(r"published (\d+) of (\d+) frames; held back 2 late and 2 repeated\n", stderr)
        self.assertTrue(summary, stderr)
        self.assertEqual(int(summary[2]) - int(summary[1]), 4, summary[0])
        self.assertLessEqual(int(summary[2]), len(self.NUMBERS) + base)

    def test_live_late_and_repeated_frames_are_held_back(self):
        server = self.start_frame_server()
        listener = self.keep(Listener("body_1"))
        bridge = self.keep(start_bridge(*self.QOS))
        listener.wait_for_bridge()
        # Frames in order until one arrives: the bridge has then joined the
        # stream and found the listener, and nothing after it can be lost.
        base = 0
        while not listener.samples("rt/tirzel/markers"):
            self.assertLess(base, 1000, "no frame reached the listener")
            base += 1
            self.command(server, {"frame": self.frames(base - 1)[0]})
            time.sleep(0.05)
        for frame in self.frames(base):
            self.command(server, {"frame": frame})
        bridge.wait_for(lambda b: "held back 2 late, 2 repeated" in b.errors(), "the status line")
        listener.wait_for(lambda l: any(m["frame_number"] == base + 24 for m in l.samples("rt/tirzel/markers")),
                          "the last frame")
        self.assertEqual(bridge.stop(signal.SIGINT), 0, bridge.errors())
        self.check(listener, bridge.errors(), base)

    def test_capture_late_and_repeated_frames_are_held_back(self):
        server = self.start_frame_server()
        listener = self.keep(Listener("body_1"))
        # A capture cannot wait for the listener: it opens with 5 s of frames
        # in order, so that both sides have found each other long before the
        # frames that matter, however slowly discovery goes.
        base = 250
        warm_up = [{"number": n, "bodies": [{"id": 1, "position": [n, 0, 0], "rotation": [0, 0, 0, 1]}]}
                   for n in range(1, base + 1)]
        with tempfile.TemporaryDirectory() as directory:
            capture = os.path.join(directory, "reordered.pcap")
            self.command(server, {"capture": capture, "frames": warm_up + self.frames(base), "interval": 0.02})
            done = subprocess.run([BRIDGE, "--pcap", capture, "-v", *self.QOS], capture_output=True, text=True,
                                  timeout=WAIT)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.check(listener, done.stderr, base)


class LiveStream(Processes):
    """The bridge against the sample server."""

    def test_two_subscribers_and_a_late_one(self):
        self.start_sample_server()
        first = self.keep(Listener("Turntable", "Propeller"))
        second = self.keep(Listener("Turntable", "Propeller"))
        self.keep(start_bridge())
        for listener in (first, second):
            listener.wait_for(lambda l: len(l.samples("rt/tirzel/markers")) >= 30
                              and len(l.samples("rt/tirzel/Propeller/pose")) >= 20, "frames at both subscribers")
            self.assertEqual(listener.samples("rt/tirzel/markers")[-1]["sets"][0]["name"], "Wand")
        late = self.keep(Listener())
        late.wait_for(lambda l: l.samples("rt/tirzel/model_definitions"), "the model definitions", timeout=5)
        models = late.samples("rt/tirzel/model_definitions")[0]["models"]
        bodies = {m["name"]: m["values"][m["value_names"].index("ID")] for m in models if "ID" in m["value_names"]}
        self.assertEqual(bodies, {"Turntable": 1, "Propeller": 2, "Gimbal": 3})

    def test_rate_limit(self):
        self.start_sample_server()  # 100 frames a second
        listener = self.keep(Listener())
        bridge = self.keep(start_bridge("--rate-limit", "20"))
        listener.wait_for_bridge()
        listener.wait_for(lambda l: l.samples("rt/tirzel/markers"), "the first frame")
        time.sleep(2)
        self.assertEqual(bridge.stop(signal.SIGINT), 0, bridge.errors())
        stamps = [m["stamp"][0] + m["stamp"][1] / 1e9 for m in listener.samples("rt/tirzel/markers")]
        self.assertTrue(30 <= len(stamps) <= 50, len(stamps))
        self.assertGreaterEqual(min(b - a for a, b in zip(stamps, stamps[1:])), 0.045)

    def test_server_restart_is_survived(self):
        server = self.start_sample_server()
        listener = self.keep(Listener("Gimbal"))
        bridge = self.keep(start_bridge("--stall", "0.5"))
        listener.wait_for(lambda l: len(l.samples("rt/tirzel/Gimbal/pose")) >= 10, "frames")
        server.stop()
        bridge.wait_for(lambda b: "no frames" in b.errors(), "the bridge to notice")
        time.sleep(1.5)
        self.assertIsNone(bridge.process.poll(), "the bridge ended when the stream stopped")
        before = len(listener.samples("rt/tirzel/Gimbal/pose"))
        self.start_sample_server()
        listener.wait_for(lambda l: len(l.samples("rt/tirzel/Gimbal/pose")) >= before + 20, "frames after the restart")
        self.assertEqual(bridge.stop(signal.SIGINT), 0, bridge.errors())
        self.assertEqual(bridge.errors().count("no frames"), 1, bridge.errors())

    def test_without_v_says_start_stop_and_return_only(self):
        server = self.start_sample_server()
        listener = self.keep(Listener("Gimbal"))
        bridge = self.keep(Program([BRIDGE, *LOCAL, "--stall", "0.5"]))
        listener.wait_for(lambda l: len(l.samples("rt/tirzel/Gimbal/pose")) >= 10, "frames")
        server.stop()
        bridge.wait_for(lambda b: "no frames" in b.errors(), "the bridge to notice")
        self.start_sample_server()
        bridge.wait_for(lambda b: "frames are coming again" in b.errors(), "the stream to return")
        self.assertEqual(bridge.stop(signal.SIGINT), 0, bridge.errors())
        lines = bridge.errors().splitlines()
        self.assertEqual(len(lines), 3, lines)
        self.assertRegex(lines[0], r"^tirzel-dds: bridging 127\.0\.0\.1 to DDS domain 0 as rt/tirzel/<body>/pose, "
                                   r"rt/tf, .*rt/tirzel/marker_array.* \(axes as streamed\); Ctrl-C stops$")
        self.assertRegex(lines[1], r"^tirzel-dds: warning: no frames from 127\.0\.0\.1 for \d")
        self.assertEqual(lines[2], "tirzel-dds: frames are coming again")

    def test_echo_on_the_domain_of_ros_domain_id(self):
        self.start_sample_server()
        domain_7 = dict(os.environ, ROS_DOMAIN_ID="7")
        bridge = self.keep(start_bridge(env=domain_7))
        echo = self.keep(Program([ECHO, "--json", "--interval", "0.5"], env=domain_7))
        bodies = ("Turntable", "Propeller", "Gimbal")

        def reports(program):
            return [json.loads(line) for line in program.lines() if line.startswith("{")]

        def complete(report):
            return set(bodies) <= set(report["bodies"]) and report["models"] and all(
                report["topics"].get(t, {}).get("rate", 0) > 0
                for t in ("rt/tf", "rt/tirzel/markers", "rt/tirzel/marker_array", "rt/tirzel/Turntable/pose"))
        echo.wait_for(lambda e: any(complete(r) for r in reports(e)), "a report of every topic and body")
        self.assertEqual(echo.stop(signal.SIGINT), 0, echo.errors())
        self.assertIn("to DDS domain 7 ", bridge.errors())
        self.assertIn("reading DDS domain 7,", echo.errors())
        report = next(r for r in reports(echo) if complete(r))
        self.assertTrue({f"rt/tirzel/{b}/pose" for b in bodies} <= set(report["topics"]), report["topics"])
        self.assertTrue(set(bodies) <= set(report["models"]), report["models"])
        self.assertIn("Wand", report["marker_sets"])
        for name in bodies:
            pose = report["bodies"][name]
            self.assertEqual((len(pose["position"]), len(pose["orientation"])), (3, 4))
            self.assertAlmostEqual(sum(v * v for v in pose["orientation"]), 1, places=3)

        # The table a person reads, then a domain where nothing is published.
        shown = subprocess.run([ECHO, "--count", "2", "--interval", "1"], env=domain_7, capture_output=True,
                               text=True, timeout=WAIT)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertRegex(shown.stdout, r"(?m)^rt/tirzel/Turntable/pose +\d+\.\d$")
        self.assertRegex(shown.stdout, r"(?m)^Turntable +-?\d+\.\d{4}( +-?\d+\.\d{4}){6}$")
        silent = subprocess.run([ECHO, "--domain", "8", "--count", "1", "--interval", "0.2"], capture_output=True,
                                text=True, timeout=WAIT)
        self.assertEqual(silent.returncode, 1, silent.stderr)
        self.assertIn("nothing received: is tirzel-dds running with the same domain", silent.stderr)

    def test_capture_file(self):
        self.start_sample_server()
        with tempfile.TemporaryDirectory() as directory:
            capture = os.path.join(directory, "stream.pcap")
            recorded = subprocess.run([INSPECT, *LOCAL, "record", capture, "-n", "40"], capture_output=True,
                                      text=True, timeout=WAIT)
            self.assertEqual(recorded.returncode, 0, recorded.stderr)
            listener = self.keep(Listener("Turntable"))
            time.sleep(0.5)  # discovery: the bridge's first sample goes out at once
            done = subprocess.run([BRIDGE, "--pcap", capture, "--speed", "2", "--reliable"], capture_output=True,
                                  text=True, timeout=WAIT)
            self.assertEqual(done.returncode, 0, done.stderr)
        # The bridge has ended; its last reliable samples may still be on their way.
        try:
            listener.wait_for(lambda l: len(l.samples("rt/tirzel/markers")) >= 40, "all 40 frames", timeout=10)
        except AssertionError:
            pass  # the count below says what arrived
        numbers = [m["frame_number"] for m in listener.samples("rt/tirzel/markers")]
        self.assertEqual(len(numbers), 40)
        self.assertEqual(numbers, list(range(numbers[0], numbers[0] + 40)))
        self.assertTrue(listener.samples("rt/tirzel/Turntable/pose"))  # named by the recorded definitions
        self.assertEqual(len(listener.samples("rt/tirzel/model_definitions")), 1)


class DdsConfiguration(unittest.TestCase):
    """The programs size DDS's receive buffers so that memory levels off, and keep the user's configuration."""

    def test_receive_buffer_size_and_the_users_configuration(self):
        loopback = os.environ["CYCLONEDDS_URI"]
        for name, program, size, expected in [
            ("echo, CYCLONEDDS_URI", ECHO, None, "160 KiB"),
            ("echo, --config", ECHO, None, "160 KiB"),
            ("bridge, CYCLONEDDS_URI", BRIDGE, None, "160 KiB"),
            ("bridge, --config", BRIDGE, None, "160 KiB"),
            ("the user's size wins", ECHO, "512 KiB", "512 KiB"),
        ]:
            with self.subTest(name), tempfile.TemporaryDirectory() as directory:
                trace = os.path.join(directory, "dds.log")
                # Cyclone DDS writes the configuration in force to the trace: it shows whose parts applied.
                parts = [loopback, f"<Tracing><Category>config</Category><OutputFile>{trace}</OutputFile></Tracing>"]
                if size:
                    parts.append(f"<Sizing><ReceiveBufferSize>{size}</ReceiveBufferSize></Sizing>")
                env, args = dict(os.environ), []
                if name.endswith("--config"):
                    config = os.path.join(directory, "dds.xml")
                    with open(config, "w") as f:
                        f.write("<CycloneDDS><Domain>" + parts[1] + "</Domain></CycloneDDS>")
                    del env["CYCLONEDDS_URI"]
                    args = ["--config", config]
                else:
                    env["CYCLONEDDS_URI"] = ",".join(parts)
                args += LOCAL if program == BRIDGE else ["--count", "1", "--interval", "0.1"]
                subprocess.run([program, *args], capture_output=True, text=True, timeout=WAIT, env=env)
                with open(trace) as f:
                    shown = f.read()
                in_force = re.search(r"Domain/Sizing/ReceiveBufferSize/#text: (.*?) \{", shown)
                self.assertEqual(in_force and in_force.group(1), expected)


BAD_CONFIG = "<CycloneDDS><Domain><General><Interfaces><NetworkInterface name=\"nosuch0\"/></Interfaces>" \
             "</General></Domain></CycloneDDS>"


class BadInput(unittest.TestCase):
    """Start-up mistakes end at once with exit code 2 and a message that names the fix."""

    def test_cases(self):
        with tempfile.TemporaryDirectory() as directory:
            broken = os.path.join(directory, "broken.xml")
            with open(broken, "w") as f:
                f.write("<CycloneDDS><Domain>")
            env_bad = dict(os.environ, CYCLONEDDS_URI=BAD_CONFIG)
            cases = [
                ("no server", LOCAL, None, "no server answered at 127.0.0.1"),
                ("malformed server", ["--local", "127.0.0.1", "--server", "999.1.2.3"], None, "999.1.2.3"),
                ("foreign local address", ["--local", "10.77.0.1"], None, "10.77.0.1"),
                ("missing config file", [*LOCAL, "--config", os.path.join(directory, "none.xml")], None,
                 "name an XML file that exists"),
                ("broken config file", [*LOCAL, "--config", broken], None, "fix the file or leave out --config"),
                ("unusable CYCLONEDDS_URI", LOCAL, env_bad, "fix it or unset CYCLONEDDS_URI"),
                ("bad prefix", [*LOCAL, "--prefix", "my lab"], None, "--prefix"),
                ("frame ID not UTF-8", [*LOCAL, "--frame-id", b"w\xf6rld"], None, "--frame-id must be UTF-8"),
                ("bad domain", [*LOCAL, "--domain", "999"], None, "--domain"),
                ("ROS_DOMAIN_ID not a number", LOCAL, dict(os.environ, ROS_DOMAIN_ID="seven"),
                 'ROS_DOMAIN_ID is "seven": set it to a domain ID from 0 to 232, unset it for 0, or give --domain'),
                ("ROS_DOMAIN_ID too large", LOCAL, dict(os.environ, ROS_DOMAIN_ID="233"), 'ROS_DOMAIN_ID is "233"'),
                ("--domain wins over ROS_DOMAIN_ID", [*LOCAL, "--domain", "3"], dict(os.environ, ROS_DOMAIN_ID="x"),
                 "no server answered at 127.0.0.1"),
            ]
            empty = os.path.join(directory, "empty.xml")
            open(empty, "w").close()
            # Mistakes found before DDS starts: the message is all that is said.
            one_line = [
                ("config is a directory", [*LOCAL, "--config", directory], "is a directory: name an XML file"),
                ("config is empty", [*LOCAL, "--config", empty], "is empty: name an XML file"),
                ("negative rate limit", [*LOCAL, "--rate-limit", "-1"], "--rate-limit: must be 0 or more"),
                ("rate limit not a number", [*LOCAL, "--rate-limit", "inf"], "--rate-limit: must be 0 or more"),
                ("no stall time", [*LOCAL, "--stall", "0"], "--stall: must be more than 0 (seconds), not 0"),
                ("stall not a number", [*LOCAL, "--stall", "nan"], "--stall: must be more than 0"),
                ("no marker size", [*LOCAL, "--marker-size", "0"], "--marker-size: must be more than 0"),
                ("speed out of range", ["--pcap", "none.pcap", "--speed", "0"], "--speed: must be from 0.01 to 1000"),
            ]
            for name, args, env, message in cases + [(n, a, None, m) for n, a, m in one_line]:
                with self.subTest(name):
                    started = time.monotonic()
                    done = run_bridge(*args, env=env)
                    self.assertEqual(done.returncode, EXIT_SETUP, done.stderr)
                    self.assertIn(message, done.stderr)
                    if (name, args, message) in one_line:
                        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                    self.assertLess(time.monotonic() - started, 10)


if __name__ == "__main__":
    unittest.main()
