"""tirzel.frame_clock: a capture's frames timed as `tirzel-inspect export`
times them, part by part, over the frames read_pcap yields."""
import csv
import io
import subprocess

import pytest

import tirzel
from conftest import INSPECT, encode_frame, write_pcap


# One datagram a second: frame 12 comes late, 14 twice, 15 and 16 are lost,
# then the numbering jumps far ahead of the time that passed.
NUMBERS = [10, 11, 13, 12, 14, 14, 17, 18, 19, 20] + list(range(5000, 5012))


@pytest.fixture
def capture(tmp_path):
    path = tmp_path / "numbers.pcap"
    write_pcap(path, [encode_frame(n, other_markers=[[n, 0, 0]]) for n in NUMBERS])
    return path


def test_parts_rows_and_frames_left_out(capture):
    frames = list(tirzel.read_pcap(capture))
    clock = tirzel.frame_clock([f.number for f in frames], [f.received_at for f in frames])
    got = [(s.begin, s.end, s.first, s.last, s.frames, s.lost, s.duplicates, s.start) for s in clock.segments]
    assert got == [(0, 10, 10, 20, 9, 2, 1, "capture"), (10, 22, 5000, 5011, 12, 0, 0, "ahead")]
    assert clock.kept == [True] * 5 + [False] + [True] * 16
    assert clock.segments[1].where.startswith("the frame numbers jump ahead from 20 to 5000")
    assert clock.segments[1].rate == 1.0  # one frame a second, taken as the whole rate
    with pytest.raises(ValueError):
        tirzel.frame_clock([1, 2], [0.0])


@pytest.mark.skipif(not INSPECT, reason="tirzel-inspect is not built")
@pytest.mark.parametrize("part", [1, 2])
def test_the_same_times_as_export(capture, part):
    frames = list(tirzel.read_pcap(capture))
    segment = tirzel.frame_clock([f.number for f in frames], [f.captured_at for f in frames]).segments[part - 1]
    table = subprocess.run([INSPECT, "export", str(capture), "--format", "csv", "--segment", str(part)],
                           capture_output=True, text=True, check=True).stdout
    rows = list(csv.DictReader(io.StringIO(table)))
    assert [int(row["frame"]) for row in rows] == list(range(segment.first, segment.last + 1))
    for row in rows:
        assert float(row["time"]) == pytest.approx((int(row["frame"]) - segment.first) / segment.rate, abs=1e-9)
    assert sum(not row["arrival_time"] for row in rows) == segment.lost
