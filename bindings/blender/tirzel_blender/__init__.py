"""Tirzel live link: motion capture from a TirzelLib server in Blender.

Rigid bodies and markers of the stream become Empties that follow the
newest frame, Record keys them into Actions, and File > Import keys them
over a capture.  Built on the Python package tirzel: a release zip carries
it (bundle.py checks it at enable time), otherwise Blender's Python must be
able to import it.
"""
import bpy

from . import bundle, live, operators, settings, ui

bl_info = {
    "name": "Tirzel live link",
    "description": "Live motion capture from a TirzelLib server: rigid bodies and markers as Empties, "
                   "recording into Actions, and import of captures",
    "author": "TirzelLib developers",
    "version": (1, 1, 0),
    "blender": (3, 4, 0),
    "location": "View3D > Sidebar > Tirzel; File > Import > Tirzel capture (.pcap)",
    "category": "Animation",
}

classes = (settings.TirzelSettings,) + operators.classes + ui.classes


def register():
    bundle.activate(bl_info["version"])  # a release zip's own tirzel package, checked before anything registers
    for cls in classes:
        bpy.utils.register_class(cls)
    bpy.types.Scene.tirzel = bpy.props.PointerProperty(type=settings.TirzelSettings)
    bpy.types.TOPBAR_MT_file_import.append(ui.import_entry)
    bpy.app.handlers.load_pre.append(live.on_load)


def unregister():
    live.disconnect()
    bpy.app.handlers.load_pre.remove(live.on_load)
    bpy.types.TOPBAR_MT_file_import.remove(ui.import_entry)
    del bpy.types.Scene.tirzel
    for cls in reversed(classes):
        bpy.utils.unregister_class(cls)
