"""Octave's nextFrame at 1 kHz of full frames: a Python server sends frames
that fill a datagram (one marker set of 160 markers) at 1000 Hz while
octave-cli polls them for a few seconds; prints the frames per second
Octave took, what it skipped, and its CPU time per frame.  Run inside a
private network namespace (scripts/bench does).
  bench_octave.py --matlab-dir DIR --lib-dir DIR [--seconds S] [--rounds N]
"""
import argparse
import os
import statistics
import subprocess
import threading
import time

import numpy as np
import tirzel

POLL = """
addpath('{dir}');
c = tirzel.Client('127.0.0.1', '127.0.0.1');
f = c.nextFrame(10);
n = 0; first = f.number; cpu0 = cputime; t0 = tic;
while toc(t0) < {seconds}
  f = c.nextFrame(1);
  if ~isempty(f), n = n + 1; last = f.number; end
end
printf('RESULT %d %d %g %g %d\\n', n, last - first, toc(t0), cputime - cpu0, c.skippedFrames());
c.close();
"""


def send(server, stop):
    markers = np.random.default_rng(1).random((160, 3), dtype=np.float32)
    number, start = 0, time.monotonic()
    while not stop.is_set():
        server.send(tirzel.Frame(number=number, marker_sets={"Full": markers}))
        number += 1
        delay = start + number / 1000 - time.monotonic()
        if delay > 0:
            time.sleep(delay)


def one_round(args):
    stop = threading.Event()
    with tirzel.Server("127.0.0.1") as server:
        sender = threading.Thread(target=send, args=(server, stop))
        sender.start()
        try:
            out = subprocess.run(["octave-cli", "--norc", "--quiet", "--eval",
                                  POLL.format(dir=args.matlab_dir, seconds=args.seconds)],
                                 env=dict(os.environ, LD_LIBRARY_PATH=args.lib_dir), capture_output=True, text=True,
                                 timeout=120, check=True).stdout
        finally:
            stop.set()
            sender.join()
    line = next(line for line in out.splitlines() if line.startswith("RESULT"))
    taken, span, seconds, cpu, skipped = (float(v) for v in line.split()[1:])
    return taken / seconds, span / seconds, cpu / taken * 1e6, skipped


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--matlab-dir", required=True)
    parser.add_argument("--lib-dir", required=True)
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    results = [one_round(args) for _ in range(args.rounds)]
    taken, sent, cost, skipped = (statistics.median(r[i] for r in results) for i in range(4))
    print("| Octave nextFrame, 1 kHz of full frames (2 kB) | median of %d rounds |" % args.rounds)
    print("|---|---|")
    print("| frames taken per second | %.0f |" % taken)
    print("| frames the stream advanced per second | %.0f |" % sent)
    print("| frames skipped (newer one arrived first) | %.0f |" % skipped)
    print("| Octave CPU time per frame taken | %.0f µs |" % cost)


if __name__ == "__main__":
    main()
