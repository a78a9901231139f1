"""The stream's objects in a scene: one Empty (axes) per rigid body, one
Empty (sphere) per marker, in a collection per marker set, one for loose
markers and one for the bodies, all under the collection "Tirzel".

Objects and collections are found by a key kept in a custom property
("tirzel_key"), never by name: names come from the model definitions and
may collide, be cut to Blender's 63 bytes or be changed by the user.
"""
import functools

import bpy

from . import convert

KEY = "tirzel_key"
TRACKED = "tirzel_tracked"  # 1 while the object's pose is live, 0 while it holds its last pose
WANTED_NAME = "tirzel_name"  # the name the add-on chose last
GIVEN_NAME = "tirzel_given"  # the name Blender gave for it; another means the user renamed it

# Ever-new IDs or set names must not grow the scene without end.  Bodies are
# bounded as in the browser viewer (the most one frame can hold); a frame
# holds at most 20 sets, and a set at most what fits in one datagram.
MAX_BODIES = 1000
MAX_MARKER_SETS = 100
BODY_SIZE = 0.1  # Blender units
MARKER_SIZE = 0.012


def numbered(stem, number):
    suffix = f"_{number}"
    return convert.display_name(stem.encode("utf-8")[:convert.MAX_NAME_BYTES - len(suffix)]
                                .decode("utf-8", "ignore")) + suffix


def body_name(body_id, models):
    name = models.body_names.get(body_id)
    return convert.display_name(name) if name else f"body_{body_id}"


def marker_name(set_name, index, models):
    names = models.marker_names.get(set_name) or []
    if index < len(names) and names[index]:
        return convert.display_name(names[index])
    return numbered(convert.display_name(set_name), index + 1)


def body_key(body_id):
    return f"body:{body_id}"


@functools.lru_cache(maxsize=256)  # asked for every marker of every frame
def set_key(set_name):
    return f"set:{convert.identity_text(set_name)}"


def marker_key(set_name, index):
    return f"{set_key(set_name)}:{index}"


def loose_key(index):
    return f"loose:{index}"


def rename(item, wanted):
    """Gives the item its wanted name unless the user renamed it."""
    if item.get(WANTED_NAME) == wanted:
        return
    if GIVEN_NAME in item and item.name != item[GIVEN_NAME]:
        return
    item.name = wanted
    item[WANTED_NAME] = wanted
    item[GIVEN_NAME] = item.name


class StreamObjects:
    """Finds or makes the stream's objects in one scene."""

    def __init__(self, scene):
        self.scene = scene
        self.objects = {}
        self.collections = {}
        self.body_count = 0
        self.set_count = 0
        self.refused = 0  # entries of the last frame beyond the bounds
        self.named_generation = None
        self.live = {}  # key -> object that the last frame posed
        self.scan()

    def scan(self):
        """Indexes what the scene already holds (after a load, an undo or a
        deletion made the references stale)."""
        self.objects = {obj[KEY]: obj for obj in self.scene.objects if KEY in obj}
        self.collections = {}
        stack = list(self.scene.collection.children)
        while stack:
            collection = stack.pop()
            if KEY in collection:
                self.collections[collection[KEY]] = collection
            stack.extend(collection.children)
        self.body_count = sum(1 for key in self.objects if key.startswith("body:"))
        self.set_count = sum(1 for key in self.collections if key.startswith("set:"))
        self.named_generation = None
        self.live = {}

    # ---- one frame ----
    def apply(self, content, conversion, models):
        """Poses the objects from one frame; makes those it lacks.  Returns
        (object, location, quaternion or None) for each object posed."""
        self.refused = 0
        updates = []
        posed = {}
        if content.body_ids:
            locations = conversion.positions(content.positions).tolist()
            quaternions = conversion.quaternions(content.quaternions).tolist()
            usable = convert.poses_tracked(content.positions, content.quaternions).tolist()
            for body_id, location, quaternion, ok in zip(content.body_ids, locations, quaternions, usable):
                obj = self.body(body_id, models)
                if obj is not None and ok:
                    obj.location = location
                    obj.rotation_quaternion = quaternion
                    posed[obj[KEY]] = obj
                    updates.append((obj, location, quaternion))
        for set_name, points in content.sets:
            self._place(points, conversion, updates, posed, lambda i, s=set_name: self.marker(s, i, models))
        self._place(content.loose, conversion, updates, posed, self.loose)
        for key, obj in self.live.items():
            if key not in posed:
                mark_tracked(obj, False)
        for obj in posed.values():
            mark_tracked(obj, True)
        self.live = posed
        return updates

    def _place(self, points, conversion, updates, posed, find):
        if len(points) == 0:
            return
        locations = conversion.positions(points).tolist()
        for index, (location, ok) in enumerate(zip(locations, convert.finite_rows(points).tolist())):
            obj = find(index)
            if obj is not None and ok:
                obj.location = location
                posed[obj[KEY]] = obj
                updates.append((obj, location, None))

    # ---- collections ----
    def collection(self, key, name, parent=None):
        found = self.collections.get(key)
        if found is not None:
            return found
        found = bpy.data.collections.new(name)
        found[KEY] = key
        found[WANTED_NAME] = name
        found[GIVEN_NAME] = found.name
        (parent or self.scene.collection).children.link(found)
        self.collections[key] = found
        return found

    def root(self):
        return self.collection("root", "Tirzel")

    def set_collection(self, set_name):
        key = set_key(set_name)
        if key not in self.collections:
            if self.set_count >= MAX_MARKER_SETS:
                return None
            self.set_count += 1
        return self.collection(key, convert.display_name(set_name), self.root())

    # ---- objects ----
    def empty(self, key, name, collection, display, size):
        obj = bpy.data.objects.new(name, None)
        obj.empty_display_type = display
        obj.empty_display_size = size
        obj[KEY] = key
        obj[WANTED_NAME] = name
        obj[GIVEN_NAME] = obj.name
        obj[TRACKED] = 1
        collection.objects.link(obj)
        self.objects[key] = obj
        return obj

    def body(self, body_id, models):
        key = body_key(body_id)
        obj = self.objects.get(key)
        if obj is None:
            if self.body_count >= MAX_BODIES:
                self.refused += 1
                return None
            self.body_count += 1
            bodies = self.collection("bodies", "Rigid bodies", self.root())
            obj = self.empty(key, body_name(body_id, models), bodies, "ARROWS", BODY_SIZE)
            obj.rotation_mode = "QUATERNION"
        return obj

    def marker(self, set_name, index, models):
        key = marker_key(set_name, index)
        obj = self.objects.get(key)
        if obj is None:
            collection = self.set_collection(set_name)
            if collection is None:
                self.refused += 1
                return None
            obj = self.empty(key, marker_name(set_name, index, models), collection, "SPHERE", MARKER_SIZE)
        return obj

    def loose(self, index):
        key = loose_key(index)
        obj = self.objects.get(key)
        if obj is None:
            collection = self.collection("loose", "Loose markers", self.root())
            obj = self.empty(key, f"loose_{index + 1}", collection, "SPHERE", MARKER_SIZE)
        return obj

    def name_from(self, models, generation):
        """Renames what the model definitions name differently, once per
        new set of definitions."""
        if generation == self.named_generation:
            return
        self.named_generation = generation
        for key, obj in self.objects.items():
            if key.startswith("body:"):
                rename(obj, body_name(int(key[5:]), models))
        for name in models.marker_names:
            prefix = set_key(name) + ":"
            for key, obj in self.objects.items():
                if key.startswith(prefix) and key[len(prefix):].isdigit():
                    rename(obj, marker_name(name, int(key[len(prefix):]), models))


def mark_tracked(obj, tracked):
    """An untracked object keeps its last pose and is hidden in the
    viewport; TRACKED says which for scripts.  Changed only when it
    changes, since a visibility change costs Blender far more than a move."""
    value = 1 if tracked else 0
    if obj.get(TRACKED) != value:
        obj[TRACKED] = value
        obj.hide_viewport = not tracked
