"""The one live link of this Blender session: connect, disconnect, the
viewport timer, sync and Record.

The timer runs on Blender's main thread at the viewport's pace and takes
only the newest frame, so a fast stream never queues up behind the
viewport; the frames in between are counted as skipped.  While recording,
every queued frame is looked at, so that each scene frame is keyed from
the frame nearest its time.
"""
import traceback

import bpy
from bpy.app.handlers import persistent

from . import convert, link, scene_objects
from .recorder import Recorder

TICK = 1.0 / 60.0  # seconds between timer calls: the viewport's usual pace


class Session:
    def __init__(self):
        self.link = None
        self.scene = None
        self.objects = None
        self.recorder = None
        self.problem = ""  # why the last connect failed, or what the last tick raised

    def linked_scene(self):
        """The scene the link drives, or None when there is none (any more)."""
        if self.link is None or self.scene is None:
            return None
        try:
            self.scene.name
        except ReferenceError:
            return None
        return self.scene


session = Session()


def conversion_for(settings, reported_up_axis):
    up = settings.up_axis
    if up == "SERVER":
        up = reported_up_axis or convert.DEFAULT_UP_AXIS
    return convert.Conversion(up, settings.units)


def connect(scene, wait_for_server):
    """Starts the link for the scene; returns (ok, message)."""
    disconnect()
    tirzel = link.load_tirzel()
    if tirzel is None:
        session.problem = "the Python package tirzel is not found (see docs/blender.md)"
        return False, session.problem
    settings = scene.tirzel
    try:
        session.link = link.Link(tirzel, settings.local_address.strip(), settings.server_address.strip(),
                                 wait_for_server)
    except (ValueError, OSError) as error:  # a bad address, port 1001 without privilege, ...
        session.problem = f"cannot connect: {error}"
        return False, session.problem
    session.scene = scene
    session.objects = scene_objects.StreamObjects(scene)
    session.problem = ""
    if not bpy.app.timers.is_registered(tick):
        bpy.app.timers.register(tick, first_interval=0.0)
    return True, session.link.status()


def disconnect():
    if bpy.app.timers.is_registered(tick):
        bpy.app.timers.unregister(tick)
    close_link()


def close_link():
    """Ends the link, whatever the recorder can still finish: the client's
    threads and sockets are closed even when finishing the take fails."""
    try:
        stop_recording()
    finally:
        if session.link is not None:
            session.link.close()
        session.link = session.scene = session.objects = None


def sync(wait_for_first=0.0):
    """Applies the newest frame to the linked scene now.  With
    wait_for_first, a link that has applied no frame yet waits up to that
    many seconds for one.  Returns the number of the frame applied last,
    or None."""
    scene = session.linked_scene()
    if scene is None:
        close_link()  # a link whose scene was deleted has nothing left to drive
        return None
    live = session.link
    first = None
    if live.applied == 0 and wait_for_first > 0:
        first = live.wait_for_frame(wait_for_first)
    step(scene, first)
    return live.last_number


def step(scene, first=None):
    live, objects = session.link, session.objects
    models = live.models
    objects.name_from(models, live.models_generation)
    conversion = conversion_for(scene.tirzel, live.reported_up_axis)
    if session.recorder is not None:
        frames = ([first] if first is not None else []) + live.queued()
        contents = [link.FrameContent(frame) for frame in frames]
        chosen = session.recorder.choose(contents)
        for scene_frame, content in chosen:
            apply(objects, content, conversion, models, scene_frame)
        newest = contents[-1] if contents and not (chosen and chosen[-1][1] is contents[-1]) else None
    else:
        frame = live.newest()
        frame = first if frame is None else frame
        newest = link.FrameContent(frame) if frame is not None else None
    if newest is not None:
        apply(objects, newest, conversion, models)


def apply(objects, content, conversion, models, record_at=None):
    try:
        updates = objects.apply(content, conversion, models)
    except ReferenceError:  # an undo, a load or a deletion left stale references
        objects.scan()
        updates = objects.apply(content, conversion, models)
    if record_at is not None:
        session.recorder.key(record_at, updates)
    session.link.applied_frame(content.number, content.body_ids, content.set_names)


def playing():
    return any(screen.is_animation_playing for screen in bpy.data.screens)


def tick():
    scene = session.linked_scene()
    if scene is None:
        close_link()
        return None  # which ends the timer
    # While the timeline plays, the scene shows its takes; the live pose
    # comes back when playback stops.
    if session.recorder is not None or not playing():
        try:
            step(scene)
            session.problem = ""
        except Exception as error:  # keep the link going; the panel shows what went wrong
            if str(error) != session.problem:
                traceback.print_exc()
            session.problem = str(error)
    redraw_panels()
    return TICK


def redraw_panels():
    for window in bpy.context.window_manager.windows:
        for area in window.screen.areas:
            if area.type == "VIEW_3D":
                area.tag_redraw()


def start_recording(scene):
    if session.linked_scene() is not scene or session.recorder is not None:
        return False
    session.recorder = Recorder(scene)
    return True


def stop_recording():
    recorder, session.recorder = session.recorder, None
    return recorder.stop() if recorder is not None else 0


def status(scene):
    if session.linked_scene() is not scene:
        return session.problem or "not connected"
    text = session.link.status()
    if session.objects.refused:
        text += f" | {session.objects.refused} over the limit of objects"
    if session.problem:
        text += f" | {session.problem}"
    return text


@persistent
def on_load(_):
    """A file being loaded ends the link: its scene and objects go away."""
    disconnect()
