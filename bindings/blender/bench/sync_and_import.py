"""Inside Blender (bench_blender.py runs it): times sync() on the live
stream at a 60 Hz pace, then the import of a capture; prints one JSON line.

    blender -b --factory-startup --python-use-system-env --python sync_and_import.py -- ADDON_DIR CAPTURE TICKS
"""
import json
import sys
import time

import addon_utils
import bpy
import numpy as np

addon_dir, capture, ticks = sys.argv[sys.argv.index("--") + 1:]
sys.path.insert(0, addon_dir)
addon_utils.enable("tirzel_blender", default_set=True)
import tirzel_blender  # noqa: E402

scene = bpy.context.scene
assert bpy.ops.tirzel.connect() == {"FINISHED"}, scene.tirzel.status
bpy.ops.tirzel.sync()  # makes the objects: not part of a tick's cost
costs = []
next_tick = time.monotonic()
for _ in range(int(ticks)):
    next_tick += 1 / 60
    time.sleep(max(0.0, next_tick - time.monotonic()))
    start = time.perf_counter()
    bpy.ops.tirzel.sync()
    costs.append((time.perf_counter() - start) * 1000)
objects = len(tirzel_blender.live.session.objects.objects)
bpy.ops.tirzel.disconnect()

frames = list(tirzel_blender.capture.read(tirzel_blender.link.load_tirzel(), capture).contents)
start = time.perf_counter()
assert bpy.ops.import_scene.tirzel_pcap(filepath=capture) == {"FINISHED"}
seconds = time.perf_counter() - start
length = frames[-1].received_at - frames[0].received_at

print(json.dumps({
    "blender": bpy.app.version_string,
    "objects": objects,
    "sync_ms": {"p50": float(np.percentile(costs, 50)), "p99": float(np.percentile(costs, 99)),
                "max": float(max(costs))},
    "import": {"frames": len(frames), "length_s": length, "seconds": seconds},
}))
