"""The Blender add-on's costs: one sync() at 1 kHz of full frames, and the
import rate of a capture.

Runs inside a private network namespace (scripts/bench), with Debian's
interpreter and the package on PYTHONPATH.  A sender process (the Python
benchmark's) multicasts full frames at 1 kHz; tirzel-inspect records ten
seconds of them; then Blender, in background mode, follows the stream
with bpy.ops.tirzel.sync() at a 60 Hz pace and times each call, and times
the import of the recording.  Prints a Markdown table.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[2]
sys.path.insert(0, str(ROOT / "bindings" / "python" / "bench"))
from bench_python import LOCAL, make_frame, start_sender  # noqa: E402  (the sender of the Python benchmark)

FRAME_BUDGET_MS = 1000.0 / 60.0


def record(inspect, path, seconds):
    subprocess.run([inspect, "--local", LOCAL, "--server", LOCAL, "record", str(path), "-d", str(seconds)],
                   check=True, stdout=subprocess.DEVNULL, timeout=seconds * 10 + 30)


def in_blender(capture, ticks):
    inner = HERE / "sync_and_import.py"
    result = subprocess.run(
        ["blender", "-b", "--factory-startup", "--python-use-system-env", "--python-exit-code", "1",
         "--python", str(inner), "--", str(ROOT / "bindings" / "blender"), str(capture), str(ticks)],
        capture_output=True, text=True, timeout=600, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    lines = [line for line in result.stdout.splitlines() if line.startswith("{")]
    if result.returncode != 0 or not lines:
        sys.exit(f"Blender failed:\n{result.stdout[-3000:]}\n{result.stderr[-3000:]}")
    return json.loads(lines[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--inspect", required=True, help="tirzel-inspect, to record the capture")
    parser.add_argument("--seconds", type=float, default=10.0, help="length of the capture")
    parser.add_argument("--ticks", type=int, default=600, help="sync() calls timed, at 60 Hz")
    args = parser.parse_args()
    make_frame("full")  # the shape exists before anything starts
    sender = start_sender("full", 1000, args.seconds + args.ticks / 60 + 60)
    try:
        with tempfile.TemporaryDirectory() as folder:
            capture = Path(folder) / "full.pcap"
            record(args.inspect, capture, args.seconds)
            got = in_blender(capture, args.ticks)
    finally:
        sender.kill()
        sender.wait()
    print(f"Blender {got['blender']}, add-on tirzel_blender; full frames at 1 kHz "
          f"({got['objects']} objects: 15 bodies, 40 set markers, 15 loose)\n")
    print("| Blender add-on | median | p99 | max | share of a 60 Hz frame (target <= 2 ms) |")
    print("|---|---|---|---|---|")
    sync = got["sync_ms"]
    print(f"| one sync() | {sync['p50']:.2f} ms | {sync['p99']:.2f} ms | {sync['max']:.2f} ms | "
          f"{100 * sync['p50'] / FRAME_BUDGET_MS:.1f} % (p99 {100 * sync['p99'] / FRAME_BUDGET_MS:.1f} %) |")
    imported = got["import"]
    print(f"\n| capture imported | frames | capture length | import time | frames per second | "
          f"times faster than the capture |\n|---|---|---|---|---|---|\n"
          f"| {args.seconds:.0f} s of full frames | {imported['frames']:,} | {imported['length_s']:.1f} s | "
          f"{imported['seconds']:.2f} s | {imported['frames'] / imported['seconds']:,.0f} | "
          f"{imported['length_s'] / imported['seconds']:.1f} |")


if __name__ == "__main__":
    main()
