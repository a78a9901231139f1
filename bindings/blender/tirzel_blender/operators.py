"""Operators: tirzel.connect, tirzel.disconnect, tirzel.sync and
import_scene.tirzel_pcap.

A connect from a script (exec) waits for the server's answer and its model
definitions, so that the script's first sync() has names; one from the
panel (invoke) returns at once and the link learns them in the background.
Problems with the network are reported as warnings and shown in the
status line: nothing raises into the user interface.
"""
import bpy
from bpy.props import BoolProperty, StringProperty
from bpy_extras.io_utils import ImportHelper

from . import capture, importer, link, live


class TIRZEL_OT_connect(bpy.types.Operator):
    """Connect to the server at the scene's addresses and follow its frames"""
    bl_idname = "tirzel.connect"
    bl_label = "Connect"

    def invoke(self, context, _event):
        return self.connect(context, wait_for_server=False)

    def execute(self, context):
        return self.connect(context, wait_for_server=True)

    def connect(self, context, wait_for_server):
        ok, message = live.connect(context.scene, wait_for_server)
        if not ok:
            self.report({"WARNING"}, message)
            return {"CANCELLED"}
        waiting = live.session.link.client.host is None
        self.report({"WARNING"} if waiting and wait_for_server else {"INFO"}, message)
        return {"FINISHED"}


class TIRZEL_OT_disconnect(bpy.types.Operator):
    """Stop following the server (and stop recording)"""
    bl_idname = "tirzel.disconnect"
    bl_label = "Disconnect"

    def execute(self, _context):
        live.disconnect()
        return {"FINISHED"}


class TIRZEL_OT_sync(bpy.types.Operator):
    """Apply the newest frame now, without waiting for the viewport's timer"""
    bl_idname = "tirzel.sync"
    bl_label = "Sync"

    def execute(self, _context):
        if live.session.linked_scene() is None:
            self.report({"WARNING"}, "not connected: run tirzel.connect() first")
            return {"CANCELLED"}
        live.sync(wait_for_first=link.CONNECT_WAIT)
        return {"FINISHED"}


class IMPORT_SCENE_OT_tirzel_pcap(bpy.types.Operator, ImportHelper):
    """Keyframe the stream's objects over a capture written by tirzel-inspect record"""
    bl_idname = "import_scene.tirzel_pcap"
    bl_label = "Import Tirzel capture"
    bl_options = {"REGISTER", "UNDO"}

    filename_ext = ".pcap"
    filter_glob: StringProperty(default="*.pcap", options={"HIDDEN"})
    resample: BoolProperty(
        name="Resample to the scene's rate", default=False,
        description="Keep the scene's frame rate and key the objects at its frames; "
                    "otherwise the scene takes the capture's rate and each frame becomes one scene frame")

    def execute(self, context):
        try:
            summary = importer.import_capture(context.scene, self.filepath, self.resample)
        except capture.CaptureError as error:
            self.report({"ERROR"}, str(error))
            return {"CANCELLED"}
        self.report({"INFO"}, summary)
        return {"FINISHED"}


classes = (TIRZEL_OT_connect, TIRZEL_OT_disconnect, TIRZEL_OT_sync, IMPORT_SCENE_OT_tirzel_pcap)
