#!/usr/bin/env python3
"""Turns one benchmark run into one table.

    report.py CODEC_JSON NET_RESULTS

CODEC_JSON is Google Benchmark's JSON output of tzl_codec_bench, run with
repetitions (the median aggregate is used).  NET_RESULTS holds the
"RESULT <test> <metric> <lib|raw> <value>" lines of tzl_net_bench, one set
per round; the median over the rounds is used.  Prints a Markdown table:
figure, library, raw twin, ratio, target, met.  Exits 1 when a benchmark
failed (an allocation assertion included) or a figure is missing.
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
    return {k: statistics.median(v) for k, v in values.items()}, sizes


class Table:
    def __init__(self):
        self.rows = []
        self.missing = []

    def add(self, figure, lib, raw, unit, target="", met=None, ratio=True, digits=1):
        def fmt(v):
            return "n/a" if v is None else f"{v:,.{digits}f} {unit}".strip()

        r = f"{lib / raw:.2f}x" if ratio and lib is not None and raw else ""
        m = "" if met is None else ("yes" if met else "**no**")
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
        return None if b is None else b["real_time"]  # ns: the benchmark's time unit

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


def net_rows(t, net):
    def pair(test, metric):
        return net.get((test, metric, "lib")), net.get((test, metric, "raw"))

    def within(lib, raw, factor):
        return None if lib is None or raw is None else lib <= factor * raw

    lib, raw = pair("latency", "p50_us")
    t.add("one-way latency p50, us", lib, raw, "us", "<= 1.2x raw", within(lib, raw, 1.2), digits=2)
    lib, raw = pair("latency", "p99_us")
    t.add("one-way latency p99, us", lib, raw, "us", digits=2)
    for test, size in [("stream_136B", "136 B"), ("stream_2004B", "2004 B")]:
        lib, raw = pair(test, "delivered_fps")
        met = None if lib is None or raw is None else lib >= 0.9 * raw
        t.add(f"stream {size}: delivered frames/s", lib, raw, "", ">= 0.9x raw", met, digits=0)
        lib, raw = pair(test, "delivered_pct")
        met = None if lib is None or raw is None else lib >= raw - 0.5
        t.add(f"stream {size}: delivered at full speed, %", lib, raw, "%", "no more loss (0.5 pt)", met,
              ratio=False, digits=2)
        lib, raw = pair(test, "sent_fps")
        t.add(f"stream {size}: sender frames/s", lib, raw, "", digits=0)
    lib, raw = pair("requests", "request_us")
    t.add("Request round trip p50, us", lib, raw, "us", "<= 1.3x raw", within(lib, raw, 1.3), digits=2)
    lib, raw = pair("requests", "current_frame_us")
    t.add("GetCurrentFrame round trip p50, us", lib, raw, "us", digits=2)
    lib, raw = pair("requests", "body_defs_us")
    t.add("GetBodyDefs round trip p50, us", lib, raw, "us", digits=2)
    failed = sum(v for (test, metric, _), v in net.items() if metric.endswith("_failed") or metric == "lost")
    t.add("requests failed / latency samples lost (median per round)", failed, None, "", "0", failed == 0,
          ratio=False, digits=0)


def main():
    codec, errors = load_codec(sys.argv[1])
    net, sizes = load_net(sys.argv[2])
    t = Table()
    codec_rows(t, codec)
    net_rows(t, net)
    print(t.render())
    print()
    print(f"Codec: median of repetitions. Network: median of rounds; datagrams {sizes} bytes.")
    for e in errors:
        print(f"FAILED: {e}")
    for m in t.missing:
        print(f"MISSING: {m}")
    return 1 if errors or t.missing else 0


if __name__ == "__main__":
    sys.exit(main())
