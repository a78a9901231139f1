#!/usr/bin/env python3
"""Turns one benchmark run into one table.

    report.py CODEC_JSON NET_RESULTS

CODEC_JSON is Google Benchmark's JSON output of tzl_codec_bench, run with
repetitions: the median CPU time is used (on a shared machine wall time also
counts the time the benchmark was preempted).  NET_RESULTS holds the
"RESULT <test> <metric> <side> <value>" lines of tzl_net_bench, one set per
round: a figure is the median over the rounds, and a network ratio is the
median of the per-round ratios of the interleaved pair, which cancels drift
in the machine's load.  Prints a Markdown table: figure, library, raw twin,
ratio, target, met.  Exits 1 when a benchmark failed (an allocation
assertion included) or a figure is missing.
"""
import json
import statistics
import sys
from collections import defaultdict


def load_codec(path):
    with open(path) as f:
        data = json.load(f)
    medians, errors = {}, []
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            errors.append(f'{b["name"]}: {b.get("error_message", "failed")}')
            continue
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median":
            medians[b["run_name"]] = b
    return medians, errors


def load_net(path):
    values = defaultdict(list)
    sizes = ""
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 5 and parts[0] == "RESULT":
                values[(parts[1], parts[2], parts[3])].append(float(parts[4]))
            elif parts and parts[0] == "SIZES":
                sizes = " ".join(parts[1:])
    return values, sizes


class Ratio(float):
    """A median of per-round ratios that also shows their spread (quartiles)."""

    def __new__(cls, ratios):
        r = super().__new__(cls, statistics.median(ratios))
        q = statistics.quantiles(ratios, n=4, method="inclusive") if len(ratios) > 1 else [ratios[0]] * 3
        r.low, r.high = q[0], q[2]
        return r

    def __format__(self, spec):
        return f"{float(self):{spec}}x [{self.low:{spec}}-{self.high:{spec}}]"


def judge(value, threshold, at_most):
    """Met, missed, or undecided when the rounds' quartiles straddle the threshold."""
    if value is None:
        return None
    ok = (lambda v: v <= threshold) if at_most else (lambda v: v >= threshold)
    low, high = getattr(value, "low", value), getattr(value, "high", value)
    if ok(low) and ok(high):
        return "yes"
    if not ok(low) and not ok(high):
        return "**no**"
    return f"within noise (median: {'yes' if ok(value) else 'no'})"


def paired_ratio(lib_rounds, raw_rounds):
    ratios = [a / b for a, b in zip(lib_rounds, raw_rounds) if b]
    return Ratio(ratios) if ratios else None


class Table:
    def __init__(self):
        self.rows = []
        self.missing = []

    def add(self, figure, lib, raw, unit, target="", met=None, ratio=True, digits=1):
        """ratio: True for lib/raw, False for none, or a number already paired per round."""
        def fmt(v):
            return "n/a" if v is None else f"{v:,.{digits}f} {unit}".strip()

        if ratio is True:
            r = f"{lib / raw:.2f}x" if lib is not None and raw else ""
        else:
            r = f"{ratio:.2f}" if ratio else ""
        m = met if isinstance(met, str) else "" if met is None else ("yes" if met else "**no**")
        if lib is None:
            self.missing.append(figure)
        self.rows.append((figure, fmt(lib), fmt(raw) if raw is not None else "", r, target, m))

    def render(self):
        head = ("figure", "library", "raw twin", "ratio", "target", "met?")
        out = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
        out += ["| " + " | ".join(row) + " |" for row in self.rows]
        return "\n".join(out)


def codec_rows(t, codec):
    def ns(name):
        b = codec.get(name)
        return None if b is None else b["cpu_time"]  # ns: the benchmark's time unit

    def counter(name, key):
        b = codec.get(name)
        return None if b is None else b.get(key)

    def raw(name):
        n = counter(name, "payload_bytes")
        return None if n is None else ns(f"BM_RawCopy/bytes:{int(n)}")

    def gbps(name):
        b = codec.get(name)
        return None if b is None else b["bytes_per_second"] / 1e9

    for label, name in [("typical", "BM_EncodeFrame/full:0"), ("full", "BM_EncodeFrame/full:1")]:
        bytes_ = counter(name, "payload_bytes") or 0
        t.add(f"encode {label} frame ({bytes_:.0f} B), ns", ns(name), raw(name), "ns")
    for label, name in [("typical", "BM_DecodeFrame/full:0"), ("full", "BM_DecodeFrame/full:1")]:
        bytes_ = counter(name, "payload_bytes") or 0
        full = label == "full"
        lib = ns(name)
        t.add(f"decode {label} frame ({bytes_:.0f} B), ns", lib, raw(name), "ns",
              "<= 300 ns" if full else "", (lib is not None and lib <= 300) if full else None)
    t.add("decode full frame, GB/s", gbps("BM_DecodeFrame/full:1"), None, "GB/s", ratio=False, digits=2)
    allocs = [counter(n, "allocations") for n in ("BM_DecodeFrame/full:0", "BM_DecodeFrame/full:1")]
    total = None if None in allocs else sum(allocs)
    t.add("allocations in steady-state decode", total, None, "", "0", total == 0, ratio=False, digits=0)
    for label, name in [("typical", "BM_CopyFrame/full:0"), ("full", "BM_CopyFrame/full:1")]:
        t.add(f"CopyFrame {label} frame, ns", ns(name), raw(name), "ns")
    t.add("encode model definitions, ns", ns("BM_EncodeModels"), raw("BM_EncodeModels"), "ns")
    t.add(f"decode + free model definitions ({counter('BM_DecodeModels', 'allocations') or 0:.0f} allocations), ns",
          ns("BM_DecodeModels"), raw("BM_DecodeModels"), "ns")


def median_of(rounds, test, metric, side):
    v = rounds.get((test, metric, side))
    return statistics.median(v) if v else None


def pair_of(rounds, test, metric, side, twin):
    """Medians of both sides and the median of their per-round ratios."""
    return (median_of(rounds, test, metric, side), median_of(rounds, test, metric, twin),
            paired_ratio(rounds.get((test, metric, side), []), rounds.get((test, metric, twin), [])))


def net_rows(t, rounds):
    def med(test, metric, side):
        return median_of(rounds, test, metric, side)

    def pair(test, metric, raw_side="raw"):
        return pair_of(rounds, test, metric, "lib", raw_side)

    def loss_gap(test):
        """Per-round difference of delivered %, library minus raw: median and quartiles."""
        lib_rounds = rounds.get((test, "delivered_pct", "lib"), [])
        raw_rounds = rounds.get((test, "delivered_pct", "raw"), [])
        gaps = [a - b for a, b in zip(lib_rounds, raw_rounds)]
        if not gaps:
            return None
        gap = Ratio(gaps)  # same median and quartiles, read as points
        return gap

    lib, raw, r = pair("latency", "p50_us")
    t.add("one-way latency p50, us", lib, raw, "us", "<= 1.2x raw", judge(r, 1.2, True), r, 2)
    lib, raw, r = pair("latency", "p99_us")
    t.add("one-way latency p99, us", lib, raw, "us", ratio=r, digits=2)
    for test, size in [("stream_136B", "136 B"), ("stream_2004B", "2004 B")]:
        lib, raw, r = pair(test, "delivered_fps")
        t.add(f"stream {size} at full speed: delivered frames/s", lib, raw, "", ">= 0.9x raw",
              judge(r, 0.9, False), r, 0)
        lib, raw, _ = pair(test, "delivered_pct")
        gap = loss_gap(test)
        gap_text = "" if gap is None else f"; gap {float(gap):+.1f} pt [{gap.low:+.1f} to {gap.high:+.1f}]"
        t.add(f"stream {size} at full speed: delivered %", lib, raw, "%", "no more loss (gap >= -0.5 pt)" + gap_text,
              judge(gap, -0.5, False), False, 2)
        lib, raw, r = pair(test, "sent_fps")
        t.add(f"stream {size} at full speed: sender frames/s", lib, raw, "", ratio=r, digits=0)
    lib, raw, _ = pair("paced_2004B", "delivered_pct")
    t.add("stream 2004 B paced at 20,000 frames/s: delivered %", lib, raw, "%", "no more loss",
          None if lib is None or raw is None else lib >= raw, False, 2)
    lib, raw, r = pair("requests", "request_us")
    t.add("Request round trip p50, us", lib, raw, "us", "<= 1.3x raw", judge(r, 1.3, True), r, 2)
    lib, handoff, r = pair("requests", "request_us", "raw_handoff")
    t.add("Request p50 against a raw twin with the same reader-thread hand-off, us", lib, handoff, "us",
          ratio=r, digits=2)
    lib, raw, r = pair("requests", "current_frame_us")
    t.add("GetCurrentFrame round trip p50, us", lib, raw, "us", ratio=r, digits=2)
    lib, raw, r = pair("requests", "body_defs_us")
    t.add("GetBodyDefs round trip p50, us", lib, raw, "us", ratio=r, digits=2)
    failed = sum(sum(v) for (_, metric, _), v in rounds.items() if metric.endswith("_failed") or metric == "lost")
    t.add("requests failed + latency samples lost, all rounds", failed, None, "", "0", failed == 0,
          ratio=False, digits=0)


def c_rows(t, rounds):
    """The C library's client beside the C++ client on the same stream: the
    library column is the C client, the raw-twin column the C++ client."""
    for test, label in [("c_latency", "typical frame"), ("c_latency_2004B", "2004 B frame")]:
        c, cpp, r = pair_of(rounds, test, "p50_us", "c", "cpp")
        t.add(f"C client one-way latency p50, {label} (twin: the C++ client), us", c, cpp, "us",
              "<= 1.05x C++", judge(r, 1.05, True), r, 2)
    allocs = [median_of(rounds, test, "allocs_per_frame", side)
              for test in ("c_latency", "c_latency_2004B") for side in ("c", "cpp")]
    c_allocs = None if None in allocs[0::2] else max(allocs[0::2])
    cpp_allocs = None if None in allocs[1::2] else max(allocs[1::2])
    t.add("C client heap allocations per received frame (twin: the C++ client)", c_allocs, cpp_allocs, "",
          "0", c_allocs == 0, ratio=False, digits=3)
    poll, callback, r = pair_of(rounds, "c_poll_latency", "p50_us", "c_poll", "c")
    t.add("C client polled with tzl_client_next_frame, latency p50 (twin: its frame callback), us", poll, callback,
          "us", "<= 1.05x callback", judge(r, 1.05, True), r, 2)
    poll_allocs = median_of(rounds, "c_poll_latency", "allocs_per_frame", "c_poll")
    t.add("C client polled: heap allocations per frame (the copy handed out)", poll_allocs, None, "", "1",
          poll_allocs is not None and poll_allocs <= 1.0, ratio=False, digits=3)


def main():
    codec, errors = load_codec(sys.argv[1])
    net, sizes = load_net(sys.argv[2])
    t = Table()
    codec_rows(t, codec)
    net_rows(t, net)
    c_rows(t, net)
    print(t.render())
    print()
    n = max((len(v) for v in net.values()), default=0)
    print(f"Codecs: median CPU time of the repetitions; raw twin = memcpy of the same bytes. "
          f"Network: medians of {n} interleaved rounds, ratios = median [quartiles] of per-round ratios; "
          f"datagrams {sizes} bytes. Request round trips run with the process on one CPU.")
    for e in errors:
        print(f"FAILED: {e}")
    for m in t.missing:
        print(f"MISSING: {m}")
    return 1 if errors or t.missing else 0


if __name__ == "__main__":
    sys.exit(main())
