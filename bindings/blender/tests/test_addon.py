"""The add-on as a user gets it: installed from the zip, its fixed names,
the panel and menu entry, and turning it off and on again."""
import os
import zipfile
from pathlib import Path

import bpy
import addon_utils

from conftest import ZIP


def test_the_zip_holds_the_add_on_alone():
    names = zipfile.ZipFile(ZIP).namelist()
    assert "tirzel_blender/__init__.py" in names
    assert all(name.startswith("tirzel_blender/") and name.endswith(".py") for name in names)


def test_it_installs_into_the_user_folder_and_registers_the_fixed_names(addon):
    user_addons = Path(os.environ["BLENDER_USER_SCRIPTS"]) / "addons"
    assert Path(addon.__file__).resolve().parent == (user_addons / "tirzel_blender").resolve()
    assert addon.bl_info["blender"] <= bpy.app.version
    for operator in (bpy.ops.tirzel.connect, bpy.ops.tirzel.disconnect, bpy.ops.tirzel.sync,
                     bpy.ops.import_scene.tirzel_pcap):
        operator.get_rna_type()  # raises KeyError when it is not registered
    settings = bpy.context.scene.tirzel
    assert (settings.local_address, settings.server_address) == ("127.0.0.1", "127.0.0.1")
    panel = bpy.types.VIEW3D_PT_tirzel
    assert (panel.bl_space_type, panel.bl_region_type, panel.bl_category) == ("VIEW_3D", "UI", "Tirzel")
    entries = [function.__name__ for function in bpy.types.TOPBAR_MT_file_import._dyn_ui_initialize()]
    assert "import_entry" in entries


def test_the_server_address_follows_the_local_one_until_set_by_hand(scene):
    settings = scene.tirzel
    settings.local_address = "10.0.0.5"
    assert settings.server_address == "10.0.0.5"
    settings.server_address = "10.0.0.9"
    settings.local_address = "10.0.0.6"
    assert settings.server_address == "10.0.0.9"


def test_the_state_views_are_read_only(scene):
    for name, value in (("status", "x"), ("connected", True), ("last_frame", 3)):
        try:
            setattr(scene.tirzel, name, value)
        except AttributeError:
            continue
        raise AssertionError(f"{name} could be set")


def test_loading_a_file_ends_the_link(scene, server, addon):
    for _ in range(2):  # the handler stays for the next file
        assert bpy.ops.tirzel.connect() == {"FINISHED"}
        bpy.ops.wm.read_homefile(use_empty=True)
        assert addon.live.session.link is None and not bpy.app.timers.is_registered(addon.live.tick)
        assert bpy.context.scene.tirzel.status == "not connected"


def test_it_turns_off_and_on_again(addon):
    bpy.ops.preferences.addon_disable(module="tirzel_blender")
    assert not hasattr(bpy.types.Scene, "tirzel")
    assert not hasattr(bpy.types, "VIEW3D_PT_tirzel")
    assert "import_entry" not in [f.__name__ for f in bpy.types.TOPBAR_MT_file_import._dyn_ui_initialize()]
    bpy.ops.preferences.addon_enable(module="tirzel_blender")
    assert addon_utils.check("tirzel_blender") == (True, True)
    assert bpy.context.scene.tirzel.status == "not connected"
