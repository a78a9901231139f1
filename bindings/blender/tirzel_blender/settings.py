"""scene.tirzel: the live link's settings, and read-only views of its state
for the panel and for scripts."""
import bpy
from bpy.props import BoolProperty, EnumProperty, IntProperty, StringProperty

from . import live

DEFAULT_ADDRESS = "127.0.0.1"  # the tools' default


def follow_local(settings, _context):
    """The server address follows the local one until it is changed by
    hand, as the tools' --server follows --local."""
    if settings.server_address == settings.previous_local:
        settings.server_address = settings.local_address
    settings.previous_local = settings.local_address


def get_recording(settings):
    recorder = live.session.recorder
    return recorder is not None and recorder.scene == settings.id_data


def set_recording(settings, value):
    if value:
        live.start_recording(settings.id_data)
    elif get_recording(settings):
        live.stop_recording()


def get_connected(settings):
    return live.session.linked_scene() == settings.id_data


def get_last_frame(settings):
    if not get_connected(settings) or live.session.link.last_number is None:
        return -1
    return live.session.link.last_number


class TirzelSettings(bpy.types.PropertyGroup):
    local_address: StringProperty(
        name="Local", default=DEFAULT_ADDRESS, update=follow_local,
        description="This computer's address on the server's network (dotted IPv4)")
    server_address: StringProperty(
        name="Server", default=DEFAULT_ADDRESS,
        description="The server's address or name; follows Local until changed")
    previous_local: StringProperty(default=DEFAULT_ADDRESS, options={"HIDDEN"})
    units: EnumProperty(
        name="Units", default="METERS",
        description="The unit of the stream's numbers; one Blender unit is one metre",
        items=[("METERS", "Metres", "The stream's numbers are metres"),
               ("MILLIMETERS", "Millimetres", "The stream's numbers are millimetres")])
    up_axis: EnumProperty(
        name="Up axis", default="SERVER",
        description="The stream's up axis, turned into Blender's Z",
        items=[("SERVER", "As reported", "The axis the server reports (Y when none does)"),
               ("X", "X up", "The stream's X axis points up"),
               ("Y", "Y up", "The stream's Y axis points up"),
               ("Z", "Z up", "The stream's Z axis points up, as in Blender")])
    recording: BoolProperty(
        name="Record", get=get_recording, set=set_recording,
        description="Keyframe the live objects at the scene's frame rate; stopping leaves one Action per object")
    connected: BoolProperty(name="Connected", get=get_connected)
    status: StringProperty(name="Status", get=lambda settings: live.status(settings.id_data))
    last_frame: IntProperty(name="Last frame", get=get_last_frame,
                            description="Number of the stream frame applied last (-1: none)")
