"""Record: keyframes on the live objects at the scene's frame rate, from
the frame nearest each scene frame's time; one Action per object."""
import time

import numpy as np

from . import keyframes

KEPT_TARGETS = 4  # recent scene frames whose nearest frame may still arrive


class Recorder:
    def __init__(self, scene):
        self.scene = scene
        self.fps = scene.render.fps / scene.render.fps_base
        self.start_frame = scene.frame_current
        self.started_at = time.monotonic()  # the clock of frame.received_at
        self.curves = {}  # object pointer -> its F-curves
        self.last_quaternions = {}
        self.distances = {}  # scene frame -> how far from its time its key's frame was
        self.last_frame = None

    def choose(self, contents):
        """(scene frame, content) pairs: of the frames that fall on one scene
        frame, the one nearest to its time, unless an earlier tick keyed a
        nearer one."""
        best = {}
        for content in contents:
            exact = (content.received_at - self.started_at) * self.fps
            target = round(exact)
            if target < 0:
                continue  # queued before the recording began
            distance = abs(exact - target)
            if distance < self.distances.get(target, 1.0) and distance < best.get(target, (1.0, None))[0]:
                best[target] = (distance, content)
        for target, (distance, _) in best.items():
            self.distances[target] = distance
        for old in sorted(self.distances)[:-KEPT_TARGETS]:
            del self.distances[old]
        return [(self.start_frame + target, content) for target, (_, content) in sorted(best.items())]

    def key(self, frame, updates):
        """Keys each (object, location, quaternion or None) at the frame."""
        for obj, location, quaternion in updates:
            pointer = obj.as_pointer()
            curves = self.curves.get(pointer)
            if curves is None:
                curves = keyframes.new_action(obj, f"{obj.name} take", quaternion is not None)
                self.curves[pointer] = curves
            values = list(location)
            if quaternion is not None:
                previous = self.last_quaternions.get(pointer)
                if previous is not None and np.dot(previous, quaternion) < 0:
                    quaternion = [-q for q in quaternion]  # the short way round from the last key
                self.last_quaternions[pointer] = quaternion
                values += quaternion
            keyframes.insert(curves, frame, values)
        self.last_frame = frame if self.last_frame is None else max(self.last_frame, frame)

    def stop(self):
        """Finishes the curves; the scene's range grows to hold the take.
        What was deleted while recording (the scene, an object's Action) is
        passed over, the rest is finished.  Returns how many Actions were made."""
        for curves in self.curves.values():
            for curve in curves:
                try:
                    curve.update()
                except ReferenceError:
                    break  # its Action is gone
        try:
            if self.last_frame is not None and self.last_frame > self.scene.frame_end:
                self.scene.frame_end = self.last_frame
        except ReferenceError:
            pass  # the scene is gone; its take's Actions stay
        return len(self.curves)
