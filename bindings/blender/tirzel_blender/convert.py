"""From the stream's numbers to Blender's: axes, units, tracking and names.

Plain numpy, no bpy, so that the rules are tested on their own.  Every
conversion is a signed permutation of the axes, so positions and
quaternions come through without rounding (apart from the unit scale).
"""
import math

import numpy as np

# Signed permutations that turn the stream's up axis into Blender's +Z, each
# a proper rotation.  Y up: (x, y, z) -> (x, -z, y), a quarter turn about X.
# X up follows the browser viewer's choice for X so that both show a
# capture the same way round.
UP_AXIS_MATRICES = {
    "X": np.array([[0, -1, 0], [0, 0, -1], [1, 0, 0]], np.float64),
    "Y": np.array([[1, 0, 0], [0, 0, -1], [0, 1, 0]], np.float64),
    "Z": np.identity(3),
}
UNIT_SCALES = {"METERS": 1.0, "MILLIMETERS": 0.001}
# The answer to GetUpAxis: 0, 1 or 2.
REPORTED_UP_AXES = {0: "X", 1: "Y", 2: "Z"}
DEFAULT_UP_AXIS = "Y"  # the protocol's own answer, used when no server reports one

# Blender keeps names of objects and collections to 63 bytes.
MAX_NAME_BYTES = 63


class Conversion:
    """Stream coordinates to Blender's for one up axis and one unit."""

    def __init__(self, up_axis="Y", units="METERS"):
        self.up_axis = up_axis
        self.scale = UNIT_SCALES[units]
        self.rotation = UP_AXIS_MATRICES[up_axis]

    def positions(self, points):
        """(n, 3) stream positions -> (n, 3) Blender locations (float64)."""
        points = np.asarray(points, np.float64).reshape(-1, 3)
        return points @ self.rotation.T * self.scale

    def quaternions(self, xyzw):
        """(n, 4) stream quaternions (x, y, z, w) -> (n, 4) Blender (w, x, y, z).

        The change of axes applies to the frame of the body as well as to
        the world (R q R^-1), so a body at rest in the stream is at rest in
        Blender: only the vector part turns, like a position.
        """
        xyzw = np.asarray(xyzw, np.float64).reshape(-1, 4)
        out = np.empty_like(xyzw)
        out[:, 0] = xyzw[:, 3]
        out[:, 1:] = xyzw[:, :3] @ self.rotation.T
        return out


def up_axis_from_answer(answer):
    """"X", "Y" or "Z" from the answer to GetUpAxis (the int the package
    decodes it to, or its 4 bytes); None otherwise."""
    if isinstance(answer, (bytes, bytearray)) and len(answer) == 4:
        answer = int.from_bytes(answer, "little", signed=True)
    if not isinstance(answer, int) or isinstance(answer, bool):
        return None
    return REPORTED_UP_AXES.get(answer)


def tracked(quaternions):
    """Which bodies hold a usable pose: finite, with a quaternion that is
    not all zeros (untracked bodies are sent as zeros)."""
    q = np.asarray(quaternions, np.float64).reshape(-1, 4)
    return np.isfinite(q).all(axis=1) & (q != 0).any(axis=1)


def finite_rows(points):
    """Which markers hold a usable position."""
    return np.isfinite(np.asarray(points, np.float64).reshape(-1, 3)).all(axis=1)


def poses_tracked(positions, quaternions):
    """Which bodies are tracked: a usable quaternion and a finite position,
    the rule the Python package's RigidBody.tracked and the tools apply."""
    return tracked(quaternions) & finite_rows(positions)


def continuous_quaternions(wxyz):
    """Flips the sign of each quaternion that points away from the one
    before, so that keyframes between them take the short way round."""
    q = np.array(wxyz, np.float64).reshape(-1, 4)
    if len(q) < 2:
        return q
    dots = np.einsum("ij,ij->i", q[1:], q[:-1])
    flips = np.concatenate([[1.0], np.cumprod(np.where(dots < 0, -1.0, 1.0))])
    return q * flips[:, None]


def display_name(text):
    """A name Blender can hold: valid UTF-8 (bytes that were not are shown
    as U+FFFD), without control characters, at most 63 bytes, cut at a
    character boundary."""
    if isinstance(text, (bytes, bytearray)):
        text = bytes(text).decode("utf-8", "replace")
    text = text.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
    text = "".join(ch if ch.isprintable() else "\ufffd" for ch in text)
    data = text.encode("utf-8")
    if len(data) > MAX_NAME_BYTES:
        text = data[:MAX_NAME_BYTES].decode("utf-8", "ignore")
    return text


def identity_text(text):
    """A text that tells names apart exactly, even names that are not valid
    UTF-8 (their bytes are written as \\xNN), fit to store in a custom
    property."""
    if isinstance(text, (bytes, bytearray)):
        return bytes(text).decode("utf-8", "backslashreplace")
    return text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")


def scene_rate(rate):
    """(fps, fps_base) for a frame rate: whole numbers within 1 % are taken
    as they are; others keep the exact rate through fps_base."""
    if not (rate > 0 and math.isfinite(rate)):
        raise ValueError(f"no usable frame rate: {rate!r}")
    whole = max(1, round(rate))
    if abs(rate - whole) <= 0.01 * whole:
        return whole, 1.0
    return whole, whole / rate
