"""File > Import > Tirzel capture (.pcap): the live link's objects,
keyframed over a capture.

The whole capture is read and checked before the scene is touched, so a
file that cannot be imported changes nothing.
"""
import os

from . import capture, convert, keyframes, link, live
from .scene_objects import StreamObjects


def import_capture(scene, path, resample_to_scene):
    """Keys the scene's stream objects from the capture; returns a summary.
    Raises capture.CaptureError for a file that cannot be imported."""
    tirzel = link.load_tirzel()
    if tirzel is None:
        raise capture.CaptureError("the Python package tirzel is not found (see docs/blender.md)")
    taken = capture.read(tirzel, path)
    conversion = live.conversion_for(scene.tirzel, None)
    found = capture.tracks(taken, conversion)
    if taken.rate <= 0 and not resample_to_scene:
        resample_to_scene = True  # one frame, or no time between frames: the scene's rate is all there is
    scene_rate = scene.render.fps / scene.render.fps_base
    if not resample_to_scene:
        scene.render.fps, scene.render.fps_base = convert.scene_rate(taken.rate)
    objects = StreamObjects(scene)
    objects.name_from(taken.models, object())
    take = os.path.splitext(os.path.basename(path))[0]
    start, last = scene.frame_start, scene.frame_start
    keyed = 0
    for key, track in sorted(found.items(), key=lambda item: str(item[0])):
        obj = find_object(objects, key, taken.models)
        if obj is None:
            continue
        if resample_to_scene:
            track = capture.resample(track, taken.rate or scene_rate, scene_rate)
            if len(track.offsets) == 0:
                continue
        curves = keyframes.new_action(obj, f"{obj.name} {take}", key[0] == "body")
        keyframes.fill(curves, (start + track.offsets).tolist(), track.values)
        last = max(last, start + int(track.offsets[-1]))
        keyed += 1
    scene.frame_end = last
    rate = scene.render.fps / scene.render.fps_base
    notes = "".join(f"; {note}" for note in taken.notes)
    return (f"{len(taken.contents)} frames, {keyed} objects keyed at {rate:.2f} frames per second, "
            f"scene frames {start} to {last}{notes}")


def find_object(objects, key, models):
    if key[0] == "body":
        return objects.body(key[1], models)
    if key[0] == "marker":
        return objects.marker(key[1], key[2], models)
    return objects.loose(key[1])
