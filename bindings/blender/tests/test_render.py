"""A still of a live scene, rendered with Workbench: Empties do not render,
so small meshes parented to them stand in, as a user's own props would.
The picture is saved as blender.png in the build tree (the README's
screenshot, docs/blender.png, is one of these)."""
import bpy
import bmesh
import numpy as np
from mathutils import Vector

from conftest import OUT, needs_tools, stream_objects, sync_until

COLOURS = {"Wand": (0.2, 0.85, 0.3, 1), "Pendulum": (0.25, 0.5, 1.0, 1), "Loose markers": (0.75, 0.75, 0.78, 1)}
AXIS_COLOURS = [(0.95, 0.15, 0.1, 1), (0.2, 0.85, 0.2, 1), (0.15, 0.35, 1.0, 1)]


def material(name, colour):
    made = bpy.data.materials.new(name)
    made.diffuse_color = colour
    return made


def axes_mesh(length=0.2, thickness=0.02):
    """Three bars along x, y and z in red, green and blue, as the viewport's axes."""
    mesh = bpy.data.meshes.new("axes")
    built = bmesh.new()
    for axis in range(3):
        size = [thickness] * 3
        size[axis] = length
        centre = [0.0] * 3
        centre[axis] = length / 2
        cube = bmesh.ops.create_cube(built, size=1.0)
        for vertex in cube["verts"]:
            vertex.co = [c * s + o for c, s, o in zip(vertex.co, size, centre)]
        for face in {f for v in cube["verts"] for f in v.link_faces}:
            face.material_index = axis
    built.to_mesh(mesh)
    for axis, colour in enumerate(AXIS_COLOURS):
        mesh.materials.append(material(f"axis {axis}", colour))
    return mesh


def sphere_mesh(name, colour, radius=0.03):
    mesh = bpy.data.meshes.new(name)
    built = bmesh.new()
    bmesh.ops.create_uvsphere(built, u_segments=16, v_segments=8, radius=radius)
    built.to_mesh(mesh)
    mesh.materials.append(material(name, colour))
    for polygon in mesh.polygons:
        polygon.use_smooth = True
    return mesh


def stand_ins(scene):
    """A mesh under each stream object, at its origin."""
    props = bpy.data.collections.new("Props")
    scene.collection.children.link(props)
    meshes = {"bodies": axes_mesh()}
    meshes.update({name: sphere_mesh(name, colour) for name, colour in COLOURS.items()})
    for key, empty in stream_objects(scene).items():
        group = "bodies" if key.startswith("body:") else empty.users_collection[0].name
        prop = bpy.data.objects.new(f"{empty.name} prop", meshes[group])
        prop.parent = empty
        props.objects.link(prop)
    return props


def stage(scene):
    """A floor, and a camera that frames every stream object."""
    spots = [obj.location for obj in stream_objects(scene).values()]
    low = Vector([min(p[i] for p in spots) for i in range(3)])
    high = Vector([max(p[i] for p in spots) for i in range(3)])
    centre, reach = (low + high) / 2, max((high - low).length / 2, 0.5)
    floor = bpy.data.objects.new("Floor", bpy.data.meshes.new("Floor"))
    built = bmesh.new()
    bmesh.ops.create_grid(built, x_segments=1, y_segments=1, size=reach * 0.9)
    built.to_mesh(floor.data)
    floor.location = (centre.x, centre.y, 0.0)
    floor.data.materials.append(material("Floor", (0.55, 0.56, 0.6, 1)))
    scene.collection.objects.link(floor)
    camera = bpy.data.objects.new("Camera", bpy.data.cameras.new("Camera"))
    camera.location = centre + Vector((0.45, -0.8, 0.4)).normalized() * reach * 3.2
    camera.rotation_euler = (centre - camera.location).to_track_quat("-Z", "Y").to_euler()
    camera.data.lens = 35
    scene.collection.objects.link(camera)
    scene.camera = camera
    render = scene.render
    render.engine = "BLENDER_WORKBENCH"
    render.resolution_x, render.resolution_y, render.resolution_percentage = 800, 450, 100
    render.image_settings.file_format, render.image_settings.compression = "PNG", 100
    shading = scene.display.shading
    shading.light, shading.color_type = "STUDIO", "MATERIAL"
    shading.show_shadows, shading.show_cavity = True, True
    scene.display.render_aa = "8"


@needs_tools
def test_a_still_of_the_live_sample_stream(scene, sample_server):
    assert bpy.ops.tirzel.connect() == {"FINISHED"}
    assert sync_until(lambda: scene.tirzel.last_frame > 0)
    props = stand_ins(scene)
    assert len(props.objects) == 13 and all(prop.parent for prop in props.objects)
    stage(scene)
    scene.render.filepath = str(OUT / "blender.png")
    bpy.ops.render.render(write_still=True)
    image = bpy.data.images.load(scene.render.filepath)
    assert tuple(image.size) == (800, 450)
    pixels = np.array(image.pixels[:]).reshape(-1, 4)[:, :3]
    # The markers and the axes are in the picture: pixels where each of
    # green (Wand), blue (Pendulum) and red (axes) clearly leads.
    for channel in range(3):
        others = np.delete(pixels, channel, axis=1).max(axis=1)
        assert (pixels[:, channel] > 1.2 * others + 0.03).sum() > 50, "RGB"[channel]
