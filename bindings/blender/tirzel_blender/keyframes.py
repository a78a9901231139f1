"""Actions and keyframes on the stream's objects, for Record and for the
import of a capture."""
import bpy
import numpy as np

GROUP = "Object Transforms"  # the group Blender's own keying puts transforms in


def new_action(obj, name, rotation):
    """A new Action made the object's active one, with its location (and
    quaternion) curves: 3 or 7 F-curves in that order.  It keeps a fake
    user so that a take replaced by a later one is not lost on saving."""
    action = bpy.data.actions.new(name)
    action.use_fake_user = True
    obj.animation_data_create().action = action
    paths = [("location", i) for i in range(3)]
    if rotation:
        paths += [("rotation_quaternion", i) for i in range(4)]
    return [action.fcurves.new(path, index=i, action_group=GROUP) for path, i in paths]


def fill(curves, frames, values):
    """Keys every curve at the frames at once: values is (len(frames),
    len(curves)).  Linear interpolation: dense samples need no handles,
    and Bezier handles would overshoot between them."""
    count = len(frames)
    linear = bpy.types.Keyframe.bl_rna.properties["interpolation"].enum_items["LINEAR"].value
    coordinates = np.empty(2 * count, np.float32)
    coordinates[0::2] = frames
    kinds = np.full(count, linear, np.int32)
    for column, curve in enumerate(curves):
        points = curve.keyframe_points
        points.add(count)
        coordinates[1::2] = values[:, column]
        points.foreach_set("co", coordinates)
        points.foreach_set("interpolation", kinds)
        curve.update()


def insert(curves, frame, values):
    """Keys each curve at one frame (a key already there is replaced)."""
    for curve, value in zip(curves, values):
        curve.keyframe_points.insert(frame, value, options={"FAST"}).interpolation = "LINEAR"
