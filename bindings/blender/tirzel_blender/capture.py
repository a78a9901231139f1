"""A capture written by `tirzel-inspect record`, turned into tracks of
keyframes.  No bpy here.

Frames are read by the package's reader (the library's own decoder) and
timed by the package's frame clock, the one `tirzel-inspect export` uses:
a frame's place is its number's distance from the first number, at the
rate fitted over every frame.  The model definitions that the recorder
stores as the capture's first record are decoded here, so that imported
objects get the same names as live ones; a capture without them, or with
a damaged one, gives the names used before definitions arrive.
"""
import collections
import struct

import numpy as np

from . import convert
from .link import FrameContent, Models

MODEL_DEFINITIONS = 5  # message id of a model-definitions datagram
FRAME_OF_DATA = 7
MAX_MODELS = 20
LINK_RAW_IP, LINK_ETHERNET = 101, 1

Model = collections.namedtuple("Model", "name marker_names values")


class CaptureError(Exception):
    """A file that cannot be imported; the message says why."""


class Capture:
    """The frames of one part of a capture on one frame clock, in number
    order, with their offsets in frames from the part's first number."""

    def __init__(self, contents, models, rate, offsets, notes=()):
        self.contents = contents
        self.models = models
        self.rate, self.offsets = rate, offsets
        self.notes = list(notes)  # what the import summary says about lost frames and breaks

    def duration(self):
        return self.offsets[-1] / self.rate


def read(tirzel, path):
    """The frames and names of a capture, or CaptureError."""
    try:
        contents = [FrameContent(frame) for frame in tirzel.read_pcap(path)]
    except FileNotFoundError:
        raise CaptureError(f"not imported: no such file {path}") from None
    except (OSError, ValueError) as error:  # ValueError: not a capture, or a damaged record
        text = str(error)
        raise CaptureError(f"not imported: {text}" if str(path) in text else f"not imported: {path}: {text}") from None
    if not contents:
        raise CaptureError(f"not imported: {path} holds no frames")
    rate, offsets, order, notes = timeline(tirzel, contents)
    return Capture([contents[i] for i in order], Models(model_definitions(path)), rate, offsets, notes)


def timeline(tirzel, contents):
    """(frames per second, offsets, order, notes) of the capture's first
    part on the frame clock.

    order: the indices of the part's frames in number order (a frame that
    came late takes its place; copies are left out); offsets: their
    distances in frames from the part's first number, so frames lost in the
    capture leave gaps.  The rate is fitted over every frame's arrival
    time: arrival times jitter, and the first or last frame alone may be
    late by a good part of a period.  Where the numbering goes back (a
    restart) or jumps far ahead, the capture is cut, and only its first part
    is taken; notes say so, and how many frames were lost."""
    clock = tirzel.frame_clock([c.number for c in contents], [c.received_at for c in contents])
    part = clock.segments[0]
    order = sorted((i for i in range(part.begin, part.end) if clock.kept[i]), key=lambda i: contents[i].number)
    offsets = np.array([contents[i].number - part.first for i in order], np.float64)
    notes = []
    if part.lost:
        notes.append(f"{part.lost} of {part.lost + part.frames} frames lost")
    if len(clock.segments) > 1:
        notes.append(f"{clock.segments[1].where}: part 1 of {len(clock.segments)} imported")
    return part.rate, offsets, order, notes


# ---- tracks ----
Track = collections.namedtuple("Track", "offsets values")  # offsets (n,), values (n, 3) or (n, 7)


def tracks(capture, conversion):
    """Per object key ("body", id) / ("marker", set, index) / ("loose",
    index): the offsets where it was tracked and its converted values
    there (location, then the quaternion w, x, y, z for bodies).

    Frames of one layout (the same bodies, sets and counts) are converted
    together, as one array: a capture rarely changes its layout."""
    found = collections.defaultdict(lambda: ([], []))
    for keys, indices in layout_runs(capture.contents):
        run = [capture.contents[i] for i in indices]
        offsets = capture.offsets[indices]
        bodies = sum(1 for key in keys if key[0] == "body")
        points = np.stack([frame_points(content) for content in run])  # (frames, keys, 3)
        locations = conversion.positions(points.reshape(-1, 3)).reshape(points.shape)
        usable = convert.finite_rows(points.reshape(-1, 3)).reshape(points.shape[:2])
        if bodies:
            raw = np.stack([content.quaternions for content in run])  # (frames, bodies, 4)
            quaternions = conversion.quaternions(raw.reshape(-1, 4)).reshape(raw.shape)
            usable[:, :bodies] &= convert.tracked(raw.reshape(-1, 4)).reshape(raw.shape[:2])
        for column, key in enumerate(keys):
            rows = usable[:, column]
            values = locations[rows, column]
            if column < bodies:
                values = np.concatenate([values, quaternions[rows, column]], axis=1)
            found[key][0].append(offsets[rows])
            found[key][1].append(values)
    out = {}
    for key, (offsets, values) in found.items():
        offsets, values = np.concatenate(offsets), np.concatenate(values)
        if len(offsets) == 0:
            continue
        if key[0] == "body":
            values[:, 3:] = convert.continuous_quaternions(values[:, 3:])
        out[key] = Track(offsets, values)
    return out


def frame_keys(content):
    return ([("body", body_id) for body_id in content.body_ids]
            + [("marker", name, index) for name, points in content.sets for index in range(len(points))]
            + [("loose", index) for index in range(len(content.loose))])


def frame_points(content):
    """The frame's positions in frame_keys order: bodies, sets, loose."""
    return np.concatenate([content.positions] + [np.asarray(points, np.float64).reshape(-1, 3)
                                                  for _, points in content.sets]
                          + [np.asarray(content.loose, np.float64).reshape(-1, 3)])


def layout_runs(contents):
    """(keys, frame indices) for each run of frames with one layout."""
    runs = []
    last_layout = None
    for index, content in enumerate(contents):
        layout = (tuple(content.body_ids), tuple((name, len(points)) for name, points in content.sets),
                  len(content.loose))
        if layout != last_layout:
            runs.append((frame_keys(content), []))
            last_layout = layout
        runs[-1][1].append(index)
    return runs


def resample(track, capture_rate, scene_rate):
    """The track at the scene's frames (offsets in scene frames), linear
    between its samples; quaternions are interpolated and normalised.

    The scene frames run from the one nearest the first sample to the one
    nearest the last, as live Record keys each scene frame from the frame
    nearest its time: 3 s at 120 Hz gives 73 keys at 24 fps, frame 72 from
    the capture's last frame, 8 ms before it."""
    seconds = track.offsets / capture_rate
    first = np.floor(seconds[0] * scene_rate + 0.5)
    last = np.floor(seconds[-1] * scene_rate + 0.5)
    frames = np.arange(first, last + 1)
    at = frames / scene_rate
    values = np.column_stack([np.interp(at, seconds, track.values[:, c]) for c in range(track.values.shape[1])])
    if values.shape[1] == 7:
        norms = np.linalg.norm(values[:, 3:], axis=1, keepdims=True)
        values[:, 3:] /= np.where(norms > 0, norms, 1.0)
    return Track(frames, values)


# ---- the model definitions stored in the capture ----
def model_definitions(path):
    """The models of the capture's first model-definitions datagram; []
    when it has none before its first frame, or that datagram is damaged."""
    try:
        with open(path, "rb") as file:
            for payload in udp_payloads(file):
                if len(payload) < 4:
                    continue
                message, size = struct.unpack_from("<HH", payload)
                if message == FRAME_OF_DATA:
                    return []
                if message == MODEL_DEFINITIONS:
                    return decode_models(payload[4:4 + size])
    except (OSError, ValueError, struct.error):
        pass
    return []


def udp_payloads(file):
    """The UDP payloads of a classic pcap file (raw IP or Ethernet)."""
    header = file.read(24)
    magic = header[:4]
    order = {b"\xd4\xc3\xb2\xa1": "<", b"\x4d\x3c\xb2\xa1": "<",
             b"\xa1\xb2\xc3\xd4": ">", b"\xa1\xb2\x3c\x4d": ">"}.get(magic)
    if order is None or len(header) < 24:
        raise ValueError("not a pcap file")
    link_type = struct.unpack_from(order + "I", header, 20)[0]
    start = {LINK_RAW_IP: 0, LINK_ETHERNET: 14}.get(link_type)
    if start is None:
        raise ValueError("unknown link type")
    while True:
        record = file.read(16)
        if len(record) < 16:
            return
        length = struct.unpack_from(order + "I", record, 8)[0]
        packet = file.read(length)
        if len(packet) < length:
            return
        ip = packet[start:]
        if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 17:
            continue
        udp = (ip[0] & 0x0F) * 4
        yield ip[udp + 8:]


def decode_models(payload):
    """The model-definitions payload: a count, then per model its name,
    its marker names and its named values, texts NUL-terminated."""
    reader = _Reader(payload)
    count = reader.count(MAX_MODELS)
    models = []
    for _ in range(count):
        name = reader.text()
        markers = [reader.text() for _ in range(reader.count())]
        values = {}
        for _ in range(reader.count()):
            value_name = reader.text()
            values[value_name] = reader.int32()
        models.append(Model(name, markers, values))
    return models


class _Reader:
    def __init__(self, data):
        self.data, self.at = bytes(data), 0

    def int32(self):
        value = struct.unpack_from("<i", self.data, self.at)[0]
        self.at += 4
        return value

    def count(self, limit=None):
        value = self.int32()
        if value < 0 or (limit is not None and value > limit):
            raise ValueError(f"count {value} out of range")
        return value

    def text(self):
        end = self.data.index(b"\0", self.at)
        text = self.data[self.at:end].decode("utf-8", "surrogateescape")
        self.at = end + 1
        return text
