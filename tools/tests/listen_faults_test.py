#!/usr/bin/python3
"""tirzel-inspect listen through a network that reorders and duplicates
frames: its totals agree with the frames it printed, and delivered + missing
is what the server sent from the first frame listen saw.

Needs TZL_SAMPLE_SERVER, TZL_INSPECT and TZL_FAULT_RELAY; run as root inside
a private network namespace (scripts/in-netns), as ctest is run.
"""

import json
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "faults"))
from faultnet import FaultNetwork  # noqa: E402

SAMPLE_SERVER = os.environ.get("TZL_SAMPLE_SERVER", "sample_server")
INSPECT = os.environ.get("TZL_INSPECT", "tirzel-inspect")
TOTALS = re.compile(r"(?P<frames>\d+) frames in .* last frame (?P<newest>-?\d+), gaps \d+ \((?P<missing>\d+) missing\), "
                    r"(?P<late>\d+) late, (?P<duplicated>\d+) duplicated, (?P<restarts>\d+) restarts")


def expected_counts(numbers):
    """The counts of a sequence of frame numbers from one server, worked out
    from the whole sequence: every number between the lowest and the highest
    was sent."""
    seen, highest, late, duplicated = set(), None, 0, 0
    for number in numbers:
        if number in seen:
            duplicated += 1
        elif highest is not None and number < highest:
            late += 1
        seen.add(number)
        highest = number if highest is None else max(highest, number)
    sent = max(numbers) - min(numbers) + 1
    return {"frames": len(numbers), "newest": max(numbers), "missing": sent - len(seen), "late": late,
            "duplicated": duplicated, "restarts": 0}, len(seen), sent


class ListenUnderFaults(unittest.TestCase):
    def test_counts_stay_true_under_reordering_and_duplication(self):
        with FaultNetwork(loss=0.02, dup=0.05, reorder=0.2, reorder_ms=6, seed=3) as net:
            listen = net.popen("client", [INSPECT, "--local", net.client_address, "--server", net.server_address,
                                          "listen", "--json", "--duration", "8"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            time.sleep(1.0)  # listen joins the group before the first frame
            net.run("server", [SAMPLE_SERVER, "--local", net.server_address, "--rate", "500", "--duration", "3"],
                    capture_output=True, check=True, timeout=60)
            out, err = listen.communicate(timeout=60)
            relay = net.stats()["from-server"]
        numbers = [json.loads(line)["frame"] for line in out.splitlines() if line.startswith("{")]
        self.assertGreater(len(numbers), 1000, err)
        totals = TOTALS.search(err)
        self.assertIsNotNone(totals, err)
        got = {name: int(value) for name, value in totals.groupdict().items()}
        want, delivered, sent = expected_counts(numbers)
        self.assertEqual(got, want, err)
        self.assertEqual(delivered + got["missing"], sent)
        # The relay did reorder and duplicate this stream: the case is not an easy one.
        self.assertGreater(got["late"], 20, relay)
        self.assertGreater(got["duplicated"], 20, relay)


if __name__ == "__main__":
    unittest.main()
