"""Writes a small capture for the Octave tests: frames 10 to 17 at 100 Hz
with 12 and 15 lost, arrivals that jitter, model definitions naming body 1
and the set's markers, and a body whose pose is not finite."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools", "tests"))
from export_test import frame_datagram, models_datagram, write_capture  # noqa: E402

NAN = float("nan")
START = 1700000000.0
JITTER = [0.004, -0.003, 0, 0.002, 0, -0.004, 0.003, 0]


def frame(number):
    pose = (NAN, 0, 0, 0, 0, 0, 1) if number == 11 else (2, 2, 2, 0, 0, 0, 1)
    return frame_datagram(number, sets=[("Wand", [(1, 2, 3), (4, 5, 6)])], loose=[(7, 8, 9)],
                          bodies=[(1, (0.5, 0.25, -1.5, 0, 0, 0.6, 0.8), []), (2, pose, [])])


models = models_datagram([("Wand", ["tip", "mid"], {}), ("Cup", [], {"ID": 1})])
datagrams = [(START - 0.5, models)]
datagrams += [(START + (n - 10) / 100 + JITTER[n - 10], frame(n)) for n in range(10, 18) if n not in (12, 15)]
write_capture(sys.argv[1], datagrams)
