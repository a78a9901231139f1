"""The "Tirzel" tab of the 3D View's sidebar and the File > Import entry."""
import bpy

from . import live, operators


class VIEW3D_PT_tirzel(bpy.types.Panel):
    bl_label = "Tirzel live link"
    bl_space_type = "VIEW_3D"
    bl_region_type = "UI"
    bl_category = "Tirzel"

    def draw(self, context):
        settings = context.scene.tirzel
        layout = self.layout
        addresses = layout.column(align=True)
        addresses.enabled = not settings.connected
        addresses.prop(settings, "local_address")
        addresses.prop(settings, "server_address")
        if settings.connected:
            layout.operator(operators.TIRZEL_OT_disconnect.bl_idname, icon="UNLINKED")
        else:
            layout.operator(operators.TIRZEL_OT_connect.bl_idname, icon="LINKED")
        status = layout.box().column(align=True)
        for part in settings.status.split(" | "):
            status.label(text=part)
        layout.prop(settings, "units")
        layout.prop(settings, "up_axis")
        if settings.connected and settings.up_axis == "SERVER":
            reported = live.session.link.reported_up_axis
            layout.label(text=f"Server reports {reported} up" if reported else "Server reports no axis: Y up")
        record = layout.row()
        record.enabled = settings.connected
        record.prop(settings, "recording", toggle=True, icon="REC")


def import_entry(menu, _context):
    menu.layout.operator(operators.IMPORT_SCENE_OT_tirzel_pcap.bl_idname, text="Tirzel capture (.pcap)")


classes = (VIEW3D_PT_tirzel,)
