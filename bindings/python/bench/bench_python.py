"""Python receive loops on one stream: tirzel.Client against plain sockets.

Runs inside a private network namespace (scripts/bench).  A sender process
(tirzel.Server) multicasts frames; in alternating phases of the same run
this process receives them with
  - a plain loop:   sock.recvfrom() on a socket joined to 225.1.1.1:1001
  - tirzel:         for frame in client.frames(): frame.marker_sets, ...
Throughput: the sender sends as fast as it can; each loop counts what it
gets per second.  Latency: the sender sends 1000 frames per second, each
carrying its send time (time.monotonic, microseconds, in carried_value);
each loop takes the time when Python holds the frame.
Prints a Markdown table.
"""
import argparse
import socket
import statistics
import subprocess
import sys
import time

import numpy as np

import tirzel

LOCAL = "127.0.0.1"
GROUP = "225.1.1.1"
DATA_PORT = 1001
WRAP = 1 << 31
# As in bench/bench_frames.h: typical about 700 payload bytes; full just under 2000.
SHAPES = {"typical": dict(sets=2, markers=10, bodies=5, body_markers=4, other=0),
          "full": dict(sets=4, markers=10, bodies=15, body_markers=4, other=15)}

SENDER = """
import sys, time, numpy as np, tirzel
sys.path[:0] = [{here!r}]
from bench_python import make_frame
frame = make_frame({shape!r})
period = 1.0 / {rate} if {rate} else 0.0
with tirzel.Server({local!r}) as server:
    print("ready", flush=True)
    n, start = 0, time.monotonic()
    while time.monotonic() - start < {seconds}:
        n += 1
        if period:
            due = start + n * period
            while time.monotonic() < due:
                time.sleep(min(0.0005, max(0.0, due - time.monotonic())))
        frame.number = n
        frame.carried_value = (time.monotonic_ns() // 1000) % {wrap}
        server.send(frame)
"""


def make_frame(shape):
    s = SHAPES[shape]
    m = lambda n: np.arange(n * 3, dtype=np.float32).reshape(n, 3)
    return tirzel.Frame(
        marker_sets={f"Set{i}": m(s["markers"]) for i in range(s["sets"])},
        other_markers=m(s["other"]),
        rigid_bodies={i: (np.zeros(3, np.float32), np.array([0, 0, 0, 1], np.float32), m(s["body_markers"]))
                      for i in range(1, s["bodies"] + 1)})


def start_sender(shape, rate, seconds):
    here = str(__import__("pathlib").Path(__file__).resolve().parent)
    code = SENDER.format(here=here, shape=shape, rate=rate, local=LOCAL, seconds=seconds, wrap=WRAP)
    sender = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    assert sender.stdout.readline() == "ready\n"
    return sender


def group_socket():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.bind((GROUP, DATA_PORT))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(GROUP) + socket.inet_aton(LOCAL))
    sock.settimeout(1.0)
    return sock


def plain_loop(seconds, keep):
    """Datagrams per second of a recvfrom loop; with keep, (arrival ns, bytes) of each."""
    sock = group_socket()
    kept, count = [], 0
    try:
        sock.recvfrom(2004)  # the stream is flowing
        end = time.monotonic() + seconds
        start = time.monotonic()
        while time.monotonic() < end:
            data, _ = sock.recvfrom(2004)
            count += 1
            if keep:
                kept.append((time.monotonic_ns(), data))
        rate = count / (time.monotonic() - start)
    finally:
        sock.close()
    return rate, [(t // 1000 - tirzel.decode_frame(d).carried_value) % WRAP for t, d in kept]


def tirzel_loop(seconds, keep):
    """Frames per second of a loop over client.frames() that touches every array."""
    latencies, count = [], 0
    with tirzel.Client(LOCAL, LOCAL, queue_size=1024) as client:
        client.next_frame(timeout=2.0)
        while client.latest() is not None:
            pass
        end = time.monotonic() + seconds
        start = time.monotonic()
        for frame in client.frames(timeout=1.0):
            now = time.monotonic_ns()
            frame.marker_sets, frame.other_markers, frame.rigid_bodies
            count += 1
            if keep:
                latencies.append((now // 1000 - frame.carried_value) % WRAP)
            if time.monotonic() >= end:
                break
        rate = count / (time.monotonic() - start)
    return rate, latencies


def throughput(shape, rounds, seconds):
    sender = start_sender(shape, 0, rounds * 2 * (seconds + 1.5) + 5)
    plain, mine = [], []
    try:
        for _ in range(rounds):
            plain.append(plain_loop(seconds, False)[0])
            mine.append(tirzel_loop(seconds, False)[0])
    finally:
        sender.kill()
        sender.wait()
    return statistics.median(plain), statistics.median(mine)


def latency(shape, rounds, seconds):
    sender = start_sender(shape, 1000, rounds * 2 * (seconds + 1.5) + 5)
    plain, mine = [], []
    try:
        for _ in range(rounds):
            plain += plain_loop(seconds, True)[1]
            mine += tirzel_loop(seconds, True)[1]
    finally:
        sender.kill()
        sender.wait()
    return np.percentile(plain, [50, 99]), np.percentile(mine, [50, 99])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=1.5)
    args = parser.parse_args()
    print(f"Python {sys.version.split()[0]} ({sys.executable}), numpy {np.__version__}; "
          f"median of {args.rounds} alternating rounds of {args.seconds} s per loop\n")
    print("| frames | plain recvfrom loop | tirzel frames() loop | ratio (target >= 0.8) |"
          " latency p50 plain / tirzel | ratio (target <= 1.5) | p99 plain / tirzel |")
    print("|---|---|---|---|---|---|---|")
    for shape in SHAPES:
        plain_rate, tirzel_rate = throughput(shape, args.rounds, args.seconds)
        (p50, p99), (t50, t99) = latency(shape, args.rounds, args.seconds)
        print(f"| {shape} ({encoded_bytes(shape)} B) | {plain_rate:,.0f} /s | "
              f"{tirzel_rate:,.0f} /s | {tirzel_rate / plain_rate:.2f} | {p50:.0f} / {t50:.0f} µs | "
              f"{t50 / p50:.2f} | {p99:.0f} / {t99:.0f} µs |", flush=True)


def encoded_bytes(shape):
    s = SHAPES[shape]
    sets = sum(len(f"Set{i}") + 1 + 8 + 12 * s["markers"] for i in range(s["sets"]))
    return 24 + sets + s["bodies"] * (36 + 12 * s["body_markers"]) + 12 * s["other"]


if __name__ == "__main__":
    main()
