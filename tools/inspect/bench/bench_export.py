"""tirzel-inspect export of long captures: time and peak memory.

Writes captures of 1 and 10 minutes at 120 Hz (2 marker sets of 20
markers, 5 bodies of 4 markers, 10 loose markers: 245 value columns; a
frame in 500 lost, arrival stamps jittered by up to 30 ms), exports each
as CSV and TRC into a file, and prints a Markdown table of the median
wall and CPU time (user + system; on a loaded machine the wall time swings,
the CPU time hardly) over the rounds and the peak resident memory of the
export.
The peak of the 10-minute export beside the 1-minute one shows what
grows with the capture (the frame clock's 17 bytes a frame) and what
does not (the rows).

    python3 bench_export.py --inspect build/.../tirzel-inspect [--rounds 3]
"""
import argparse
import math
import os
import statistics
import struct
import subprocess
import tempfile
import time

RATE = 120


def points(count, n, offset):
    values = [0.001 * ((n + offset + i) % 1000) for i in range(3 * count)]
    return struct.pack("<i", count) + struct.pack("<%df" % (3 * count), *values)


def frame_payload(n):
    payload = struct.pack("<ii", n, 2)
    for s in range(2):
        payload += b"Set%d\0" % s + points(20, n, s) + struct.pack("<i", 0)
    payload += points(10, n, 7) + struct.pack("<iii", 0, 0, 5)
    for body in range(5):
        angle = n / RATE * 0.1 + body
        pose = (0.1 * body, 1.0, 0.5 * math.sin(angle), 0, math.sin(angle / 2), 0, math.cos(angle / 2))
        payload += struct.pack("<i7f", body + 1, *pose) + points(4, n, body)
    return struct.pack("<HH", 7, len(payload)) + payload


def write_capture(path, minutes):
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))
        for n in range(int(minutes * 60 * RATE)):
            if n % 500 == 250:
                continue  # lost
            payload = frame_payload(n)
            udp = struct.pack(">HHHH", 1510, 1001, 8 + len(payload), 0) + payload
            ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 2, 17, 0, bytes([127, 0, 0, 1]),
                             bytes([225, 1, 1, 1]))
            seconds = 1_700_000_000 + n / RATE + 0.03 * math.sin(n * 2.7)
            whole, micros = divmod(round(seconds * 1e6), 1_000_000)
            out.write(struct.pack("<IIII", whole, micros, len(ip) + len(udp), len(ip) + len(udp)) + ip + udp)


def run_once(command):
    """(wall seconds, CPU seconds, peak resident kilobytes) of one run."""
    started = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("failed: " + " ".join(command))
    return elapsed, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--inspect", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    print("| capture | format | frames | capture MB | table MB | wall s | CPU s | peak RSS MB |")
    print("|---|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as folder:
        for minutes in (1, 10):
            capture = os.path.join(folder, "capture.pcap")
            write_capture(capture, minutes)
            for fmt in ("csv", "trc"):
                table = os.path.join(folder, "table." + fmt)
                runs = [run_once([args.inspect, "export", capture, "--format", fmt, "--out", table])
                        for _ in range(args.rounds)]
                print("| %d min at %d Hz | %s | %d | %.0f | %.0f | %.2f | %.2f | %.1f |" % (
                    minutes, RATE, fmt.upper(), minutes * 60 * RATE, os.path.getsize(capture) / 1e6,
                    os.path.getsize(table) / 1e6, statistics.median(r[0] for r in runs),
                    statistics.median(r[1] for r in runs), max(r[2] for r in runs) / 1024), flush=True)


if __name__ == "__main__":
    main()
