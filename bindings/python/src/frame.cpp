// tirzel.Frame: copies between library records and frame data, checks of
// frames made in Python, and the numpy arrays handed to Python.
#include <chrono>
#include <cstdint>
#include <cstring>

#include "binding.h"

namespace tzlpy {
namespace {

using FloatArray = py::array_t<float, py::array::c_style>;

// A count below zero gives 0 and one above the limit gives the limit, so with a limit of 20, -1
// becomes 0 and 25 becomes 20. CopyFromView relies on this before it sizes a vector from a count.
int Clamp(int count, int limit) { return count < 0 ? 0 : count > limit ? limit : count; }

// A null pointer or a count of zero or less empties `out` instead of leaving it alone, so a vector
// that is filled again for a later frame never keeps the markers of the earlier one.
void CopyMarkers(const sMarker* markers, int count, std::vector<sMarker>* out) {
    if (!markers || count <= 0) {
        out->clear();
        return;
    }
    out->assign(markers, markers + count);
}

// Reference-owning handle from a new reference; raises the pending Python
// error when the call that made it failed.
py::object Owned(PyObject* made) {
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

// A C-contiguous float32 array of the shape: with `base`, a writeable view of
// base's memory at `data` that keeps base alive; without, an array of its own.
// The numpy C API is used directly: a frame has dozens of small arrays, and
// Python-level constructors cost several times more per array.
py::object Float32Array(int ndim, py::ssize_t rows, py::ssize_t columns, float* data, const py::object& base) {
    auto& api = py::detail::npy_api::get();
    // numpy reads just the first `ndim` entries, so callers that want a one-dimensional array pass
    // 0 for `columns`.
    Py_intptr_t dims[2] = {rows, columns};
    // With memory of our own the flags describe that memory, and leaving out the owns-data flag
    // keeps numpy from freeing it. Without `data` numpy allocates the array, and there a nonzero
    // value would ask for Fortran order, hence 0.
    int flags = data ? py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_ |
                           py::detail::npy_api::NPY_ARRAY_WRITEABLE_
                     : 0;
    // PyArray_NewFromDescr takes over the reference to the type descriptor that DescrFromType
    // returns, so the descriptor must not be released here.
    py::object array = Owned(api.PyArray_NewFromDescr_(api.PyArray_Type_,
                                                       api.PyArray_DescrFromType_(py::detail::npy_api::NPY_FLOAT_),
                                                       ndim, dims, nullptr, data, flags, nullptr));
    // PyArray_SetBaseObject steals a reference to the base even when it fails, so one is added for
    // it and none is given back on the error path.
    if (base && api.PyArray_SetBaseObject_(array.ptr(), base.inc_ref().ptr()) < 0) throw py::error_already_set();
    return array;
}

// An instance of a named tuple type holding `items` (new references, stolen).
// Made as tuple's own constructor makes subclass instances: the type's
// Python-level __new__ costs more than the arrays.
py::object MakeTuple(const py::object& type, std::initializer_list<py::object> items) {
    auto* tupleType = reinterpret_cast<PyTypeObject*>(type.ptr());
    // The tuple's slots start out null and must be filled before other Python code can see the
    // object, so nothing but the loop below comes between the allocation and the return.
    py::object made = Owned(tupleType->tp_alloc(tupleType, static_cast<py::ssize_t>(items.size())));
    py::ssize_t i = 0;
    // PyTuple_SET_ITEM steals a reference, while the elements of an initializer_list are const and
    // drop their own when the list ends. The added reference is the one the tuple keeps.
    for (const py::object& item : items) PyTuple_SET_ITEM(made.ptr(), i++, item.inc_ref().ptr());
    return made;
}

// A float32 array from a Python value.  A numpy array of another dtype is
// refused rather than converted, so that precision is never lost silently;
// other sequences are converted to float32.
FloatArray Float32(const py::handle& value, const std::string& what) {
    if (py::isinstance<py::array>(value)) {
        py::array array = py::reinterpret_borrow<py::array>(value);
        // Kind and size are compared rather than the dtype itself. A float64 array has kind 'f'
        // but 8 bytes per item and an int32 array has kind 'i', so both are refused, while a
        // float32 array in the other byte order passes and is converted by ensure() below.
        if (array.dtype().kind() != 'f' || array.itemsize() != 4)
            throw py::type_error(what + " must be a float32 array, not " + py::str(array.dtype()).cast<std::string>());
    }
    // An array that is already contiguous native float32 comes back as it is; a strided slice is
    // copied into contiguous memory, which the memcpy calls of the callers depend on. On failure
    // ensure() clears the Python error and returns null, so the error is raised here in our own
    // words.
    FloatArray array = FloatArray::ensure(value);
    if (!array) throw py::type_error(what + " must be a float32 array or a sequence of numbers");
    return array;
}

// None and an empty list both mean no markers. Other values must be two-dimensional with three
// columns: a single marker is [[1, 2, 3]], since the flat [1, 2, 3] has one dimension and raises
// ValueError.
std::vector<sMarker> MarkersFromPython(const py::handle& value, const std::string& what) {
    std::vector<sMarker> markers;
    if (value.is_none()) return markers;
    FloatArray array = Float32(value, what);
    if (array.ndim() == 1 && array.size() == 0) return markers;  // [] or an empty 1-d array
    if (array.ndim() != 2 || array.shape(1) != 3)
        throw py::value_error(what + " must have shape (n, 3), not " + py::str(array.attr("shape")).cast<std::string>());
    // An array of shape (0, 3) also gets this far and yields an empty vector. Otherwise rows map
    // straight to markers: shape (5, 3) gives 5 markers and 15 floats, which works because a
    // marker is exactly three floats, as CopyPoints asserts.
    markers.resize(static_cast<std::size_t>(array.shape(0)));
    std::memcpy(markers.data(), array.data(), markers.size() * sizeof(sMarker));
    return markers;
}

// `out` must have room for `count` floats. The shape is checked first, so a wrong length raises
// ValueError with `out` untouched; a (1, 3) array is refused too, although it holds three numbers.
void FixedVector(const py::handle& value, float* out, py::ssize_t count, const std::string& what) {
    FloatArray array = Float32(value, what);
    if (array.ndim() != 1 || array.shape(0) != count)
        throw py::value_error(what + " must have shape (" + std::to_string(count) + ",)");
    std::memcpy(out, array.data(), static_cast<std::size_t>(count) * sizeof(float));
}

// The length is counted in encoded bytes, not characters, and one byte of the limit stays free for
// the terminating NUL.
void CheckName(const std::string& name, const std::string& what) {
    if (name.size() >= TZL_MAX_NAMELENGTH)
        throw py::value_error(what + " is " + std::to_string(name.size()) + " bytes long; at most " +
                              std::to_string(TZL_MAX_NAMELENGTH - 1) + " fit");
    // FrameView hands names on as C strings, so a name with a NUL inside would end early there.
    if (name.find('\0') != std::string::npos) throw py::value_error(what + " contains a NUL character");
}

// The limit is checked before the entries are converted, so an oversized dict fails without its
// arrays being copied.
void CheckCount(std::size_t count, int limit, const char* what) {
    if (count > static_cast<std::size_t>(limit))
        throw py::value_error(std::string("a frame holds at most ") + std::to_string(limit) + " " + what + ", not " +
                              std::to_string(count));
}

// Appends the sets in the dict's own order; None leaves the frame without marker sets. An error
// part way leaves the earlier sets in `frame`, which does no harm because FrameFromPython then
// drops the whole frame.
void MarkerSetsFromPython(const py::handle& value, FrameData* frame) {
    if (value.is_none()) return;
    if (!py::isinstance<py::dict>(value)) throw py::type_error("marker_sets must be a dict: name -> (n, 3) array");
    py::dict sets = py::reinterpret_borrow<py::dict>(value);
    CheckCount(sets.size(), TZL_MAX_MARKERSETS, "marker sets");
    for (auto item : sets) {
        MarkerSetData set{NameFromPython(item.first, "a marker set name"), {}};
        std::string shown = py::repr(item.first).cast<std::string>();
        if (shown.size() > 40) shown = shown.substr(0, 37) + "...";
        CheckName(set.name, "marker set name " + shown);
        set.markers = MarkersFromPython(item.second, "marker set " + shown);
        frame->sets.push_back(std::move(set));
    }
}

// A body: RigidBody / (position, quaternion[, markers]) or a dict with those keys.
void BodyFromPython(const py::handle& value, RigidBodyData* body) {
    // The ID goes into the error messages, so the caller has to set body->id before this call.
    std::string what = "rigid body " + std::to_string(body->id);
    py::object position, quaternion, markers = py::none();
    if (py::isinstance<py::dict>(value)) {
        py::dict d = py::reinterpret_borrow<py::dict>(value);
        // A dict without "position" or "quaternion" raises Python's KeyError here, whereas
        // "markers" may be left out and then counts as None.
        position = d["position"];
        quaternion = d["quaternion"];
        if (d.contains("markers")) markers = d["markers"];
    } else if (py::isinstance<py::tuple>(value) && (py::len(value) == 2 || py::len(value) == 3)) {
        // The RigidBody values that Frame::RigidBodies hands out are tuples of three items, so a
        // received body can be put into a new frame as it is. Its name is not read.
        py::tuple t = py::reinterpret_borrow<py::tuple>(value);
        position = t[0];
        quaternion = t[1];
        if (t.size() == 3) markers = t[2];
    } else {
        throw py::type_error(what + " must be a RigidBody, a (position, quaternion, markers) tuple or a dict");
    }
    // The pose is seven floats in a row: position in 0 to 2, quaternion in 3 to 6. CopyFromView,
    // FrameView and the views made in RigidBodies use the same layout.
    FixedVector(position, body->pose, 3, what + " position");
    FixedVector(quaternion, body->pose + 3, 4, what + " quaternion");
    body->markers = MarkersFromPython(markers, what + " markers");
}

void RigidBodiesFromPython(const py::handle& value, FrameData* frame) {
    if (value.is_none()) return;
    if (!py::isinstance<py::dict>(value)) throw py::type_error("rigid_bodies must be a dict: id -> RigidBody");
    py::dict bodies = py::reinterpret_borrow<py::dict>(value);
    CheckCount(bodies.size(), TZL_MAX_RIGIDBODIES, "rigid bodies");
    frame->bodies.reserve(bodies.size());
    for (auto item : bodies) {
        RigidBodyData body;
        try {
            // The cast fails both for a key that is not an integer and for one that does not fit
            // 32 bits, such as 2**31, so both end as the same TypeError.
            body.id = item.first.cast<int>();
        } catch (py::cast_error&) {
            throw py::type_error("rigid body ids must be int (32 bits)");
        }
        BodyFromPython(item.second, &body);
        frame->bodies.push_back(std::move(body));
    }
}

// Sets a body's name when the names hold its ID (a RigidBody's name is None otherwise).
void NameBody(const py::object& body, const BodyNames& names, int id) {
    auto named = names.find(id);
    if (named == names.end()) return;
    // The temporary string lives until the end of the full expression, and the attribute takes its
    // own reference, so nothing has to be released by hand.
    if (PyObject_SetAttrString(body.ptr(), "name", NameToPython(named->second).ptr()) < 0)
        throw py::error_already_set();
}

}  // namespace

namespace {
// The library describes markers as rows of three floats and FrameData stores them as sMarker. The
// assertion guards the pointer casts here and in PointsOf: if sMarker grew or gained padding, the
// build would stop instead of the coordinates shifting.
void CopyPoints(const float (*points)[3], int count, std::vector<sMarker>* out) {
    static_assert(sizeof(sMarker) == sizeof(float[3]), "a marker is three floats");
    CopyMarkers(reinterpret_cast<const sMarker*>(points), count, out);
}

// The result points into the vector, so it holds only while the vector lives and is not resized.
const float (*PointsOf(const std::vector<sMarker>& markers))[3] {
    return reinterpret_cast<const float(*)[3]>(markers.data());
}
}  // namespace

// Deep-copies the view, so `out` keeps no pointer into the library's memory. Null arrays and
// negative counts become empty lists. Arrival times, body names and the name source are not
// written here and keep whatever `out` held.
void CopyFromView(const tzl_frame& view, FrameData* out) {
    out->number = view.number;
    out->carriedValue = view.carried_value;
    int nSets = view.marker_sets ? Clamp(view.marker_set_count, TZL_MAX_MARKERSETS) : 0;
    // Elements already in the vector stay, along with the memory of their names and markers, when
    // the same FrameData is filled again. That is why the loop must overwrite each field,
    // including clearing the name when the view has none.
    out->sets.resize(static_cast<std::size_t>(nSets));
    for (int i = 0; i < nSets; ++i) {
        const tzl_marker_set& set = view.marker_sets[i];
        if (set.name)
            out->sets[i].name.assign(set.name, strnlen(set.name, TZL_MAX_NAMELENGTH));
        else
            out->sets[i].name.clear();
        CopyPoints(set.markers, set.marker_count, &out->sets[i].markers);
    }
    CopyPoints(view.other_markers, view.other_marker_count, &out->otherMarkers);
    int nBodies = view.rigid_bodies ? Clamp(view.rigid_body_count, TZL_MAX_RIGIDBODIES) : 0;
    out->bodies.resize(static_cast<std::size_t>(nBodies));
    for (int i = 0; i < nBodies; ++i) {
        const tzl_rigid_body& body = view.rigid_bodies[i];
        RigidBodyData& copy = out->bodies[i];
        copy.id = body.id;
        std::memcpy(copy.pose, body.position, sizeof body.position);
        std::memcpy(copy.pose + 3, body.orientation, sizeof body.orientation);
        CopyPoints(body.markers, body.marker_count, &copy.markers);
    }
}

// The view borrows: names and marker pointers lead into `data`, which must outlive the view and
// stay unchanged while it is in use. Only the arrays of sets and bodies, with the poses, are the
// view's own.
FrameView::FrameView(const FrameData& data) {
    sets_.reserve(data.sets.size());
    for (const MarkerSetData& set : data.sets)
        sets_.push_back({set.name.c_str(), static_cast<int32_t>(set.markers.size()), PointsOf(set.markers), 0, nullptr});
    bodies_.reserve(data.bodies.size());
    for (const RigidBodyData& body : data.bodies) {
        // Value initialisation zeroes the fields that are not filled in below.
        tzl_rigid_body view{};
        view.id = body.id;
        std::memcpy(view.position, body.pose, sizeof view.position);
        std::memcpy(view.orientation, body.pose + 3, sizeof view.orientation);
        view.marker_count = static_cast<int32_t>(body.markers.size());
        view.markers = PointsOf(body.markers);
        bodies_.push_back(view);
    }
    // The pointers to sets_ and bodies_ are taken after the last push_back, since an element added
    // later could move the arrays.
    frame_.number = data.number;
    frame_.marker_set_count = static_cast<int32_t>(sets_.size());
    frame_.marker_sets = sets_.data();
    frame_.other_marker_count = static_cast<int32_t>(data.otherMarkers.size());
    frame_.other_markers = PointsOf(data.otherMarkers);
    frame_.rigid_body_count = static_cast<int32_t>(bodies_.size());
    frame_.rigid_bodies = bodies_.data();
    frame_.carried_value = data.carriedValue;
}

namespace {
// Counts floats, not bytes: 4 markers give 12.
std::size_t MarkerFloats(const std::vector<sMarker>& markers) { return markers.size() * 3; }
}  // namespace

// Copies every float of the frame into one float32 array, in the order the
// views take them: the sets' markers, the loose markers, then each body's
// pose and markers.  One allocation and one pass, however many arrays.
void Frame::CopyFloats() {
    // The sum must match what the `put` calls below write. With sets of 3 and 2 markers, 1 loose
    // marker and one body with 4 markers it is 3 + 15 + 7 + 12 = 37, othersAt_ becomes 15 and
    // bodiesAt_ becomes 18.
    std::size_t count = MarkerFloats(data_->otherMarkers);
    for (const MarkerSetData& set : data_->sets) count += MarkerFloats(set.markers);
    for (const RigidBodyData& body : data_->bodies) count += 7 + MarkerFloats(body.markers);
    floats_ = Float32Array(1, static_cast<py::ssize_t>(count), 0, nullptr, py::object());
    float* const start = reinterpret_cast<float*>(py::detail::array_proxy(floats_.ptr())->data);
    float* out = start;
    auto put = [&out](const void* values, std::size_t n) {
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (n) std::memcpy(out, values, n * sizeof(float));
        out += n;
    };
    for (const MarkerSetData& set : data_->sets) put(set.markers.data(), MarkerFloats(set.markers));
    othersAt_ = static_cast<std::size_t>(out - start);
    put(data_->otherMarkers.data(), MarkerFloats(data_->otherMarkers));
    bodiesAt_ = static_cast<std::size_t>(out - start);
    for (const RigidBodyData& body : data_->bodies) {
        put(body.pose, 7);
        put(body.markers.data(), MarkerFloats(body.markers));
    }
}

// The offsets of the loose markers and the bodies are known only once the
// floats are copied: callers add them after this call, never beside it.
float* Frame::Floats() {
    // The copy is made on first use and kept, so a frame whose arrays are never read never pays
    // for it, and the arrays of one frame share a single buffer.
    if (!floats_) CopyFloats();
    return reinterpret_cast<float*>(py::detail::array_proxy(floats_.ptr())->data);
}

// `at` must point into floats_, because floats_ is made the base that keeps the memory alive. The
// arrays therefore stay valid after the Frame itself is gone.
py::object Frame::MarkerView(const std::vector<sMarker>& markers, float* at) {
    return Float32Array(2, static_cast<py::ssize_t>(markers.size()), 3, at, floats_);
}

// The dict is built once and the same object is returned from then on. It is stored only when
// complete, so an error half way leaves sets_ empty and the next call starts again.
py::object Frame::MarkerSets() {
    if (!sets_) {
        float* at = Floats();
        py::object sets = Owned(PyDict_New());
        for (const MarkerSetData& set : data_->sets) {
            py::str name = NameToPython(set.name);
            if (PyDict_SetItem(sets.ptr(), name.ptr(), MarkerView(set.markers, at).ptr()) < 0)
                throw py::error_already_set();
            // Moves past this set's floats in the order CopyFloats wrote them. The step is taken
            // even if two sets share a name, in which case the dict keeps the arrays of the later
            // one.
            at += MarkerFloats(set.markers);
        }
        sets_ = std::move(sets);
    }
    return sets_;
}

py::object Frame::OtherMarkers() {
    if (!others_) {
        float* floats = Floats();
        others_ = MarkerView(data_->otherMarkers, floats + othersAt_);
    }
    return others_;
}

// Works as MarkerSets does, but BodyNamed may drop the cached dict. A rebuilt dict views the same
// floats_, so bodies handed out earlier and new ones share their numbers, while the earlier ones
// keep the name they had.
py::object Frame::RigidBodies() {
    if (!bodies_) {
        float* at = Floats();
        at += bodiesAt_;
        py::object bodies = Owned(PyDict_New());
        const BodyNames* names = data_->names.get();
        for (const RigidBodyData& body : data_->bodies) {
            py::object id = Owned(PyLong_FromLong(body.id));
            py::object tuple = MakeTuple(Tuples().rigidBody, {Float32Array(1, 3, 0, at, floats_),
                                                              Float32Array(1, 4, 0, at + 3, floats_),
                                                              MarkerView(body.markers, at + 7)});
            if (names) NameBody(tuple, *names, body.id);
            if (PyDict_SetItem(bodies.ptr(), id.ptr(), tuple.ptr()) < 0) throw py::error_already_set();
            // Each body takes 7 floats of pose plus 3 per marker, so after a body with 4 markers
            // the next one starts 19 floats further on.
            at += 7 + MarkerFloats(body.markers);
        }
        bodies_ = std::move(bodies);
    }
    return bodies_;
}

namespace {
// The ID of the frame's first body with this name, or false.
bool FindNamed(const FrameData& frame, const std::string& name, int* id) {
    // A frame without a name table finds nothing, which sends BodyNamed on to ask the source.
    if (!frame.names) return false;
    for (const RigidBodyData& body : frame.bodies) {
        auto named = frame.names->find(body.id);
        if (named != frame.names->end() && named->second == name) {
            *id = body.id;
            return true;
        }
    }
    return false;
}
}  // namespace

// A name the frame does not know may have been defined since the frame
// arrived: the client it came from is asked for newer names once.
py::object Frame::BodyNamed(const std::string& name) {
    int id = 0;
    bool found = FindNamed(*data_, name, &id);
    if (!found) {
        // The frame holds its source weakly, so it does not keep the client alive. Once the source
        // is gone, or when the frame never had one, an unknown name ends in the KeyError below.
        std::shared_ptr<NameSource> source = data_->source.lock();
        BodyNamesPtr newer = source ? source->NewerNames() : nullptr;
        // Getting the same table back means there is nothing new, so neither the second search nor
        // the rebuild of the bodies is needed.
        if (newer && newer != data_->names) {
            data_->names = newer;
            bodies_ = py::object();  // made again with the newer names
            found = FindNamed(*data_, name, &id);
        }
    }
    if (!found)
        throw py::key_error("frame " + std::to_string(data_->number) + " holds no rigid body named " +
                            py::repr(NameToPython(name)).cast<std::string>());
    // Goes back through Body with an integer, which takes the ID branch there, so the two
    // functions cannot call each other without end.
    return Body(py::int_(id));
}

py::object Frame::Body(const py::handle& key) {
    if (py::isinstance<py::str>(key)) return BodyNamed(NameFromPython(key, "a body name"));
    if (!PyIndex_Check(key.ptr()))
        throw py::type_error("body() takes a name (str) or an ID (int), not " +
                             py::type::of(key).attr("__name__").cast<std::string>());
    // Turns numpy integers and other index types into a plain int and raises ValueError for an ID
    // outside 32 bits, before any arrays are made.
    py::object id = py::int_(IntInRange(key, "a body ID", INT32_MIN, INT32_MAX));
    py::object bodies = RigidBodies();
    // A missing key gives null with no Python error set, while a failed lookup sets one, so the
    // two are told apart below. The result is a borrowed reference, hence reinterpret_borrow at
    // the end.
    PyObject* body = PyDict_GetItemWithError(bodies.ptr(), id.ptr());
    if (!body) {
        if (PyErr_Occurred()) throw py::error_already_set();
        throw py::key_error("frame " + std::to_string(data_->number) + " holds no rigid body with ID " +
                            py::repr(id).cast<std::string>());
    }
    return py::reinterpret_borrow<py::object>(body);
}

// A model that carries the named value "ID" names the body with that ID; the
// first such model keeps the ID.
BodyNamesPtr BodyNamesOf(const tzl_models& models) {
    // The result is never null: without models it is an empty table.
    auto names = std::make_shared<BodyNames>();
    for (int i = 0; models.models && i < models.count && i < TZL_MAX_MODELS; ++i) {
        const tzl_model& model = models.models[i];
        for (int v = 0; model.name && model.value_names && model.values && v < model.value_count; ++v) {
            if (model.value_names[v] && std::strcmp(model.value_names[v], "ID") == 0) {
                // emplace leaves an existing entry alone, which is what lets the first model keep
                // an ID. The break means a second "ID" value within one model is ignored.
                names->emplace(model.values[v], model.name);
                break;
            }
        }
    }
    return names;
}

// Seconds on a clock that does not jump when the system time is set, so it suits differences
// between arrivals. On Linux it is the clock behind Python's time.monotonic().
double MonotonicNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds since 1970, comparable with time.time(). This clock can be moved forwards or back, so
// intervals belong to MonotonicNow.
double WallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Converts and checks the parts in order, and the first bad one raises. The frame is local until
// it is returned, so a caller never sees one that is half filled.
std::shared_ptr<FrameData> FrameFromPython(int number, const py::object& markerSets, const py::object& otherMarkers,
                                           const py::object& rigidBodies, int carriedValue) {
    auto frame = std::make_shared<FrameData>();
    frame->number = number;
    frame->carriedValue = carriedValue;
    MarkerSetsFromPython(markerSets, frame.get());
    frame->otherMarkers = MarkersFromPython(otherMarkers, "other_markers");
    RigidBodiesFromPython(rigidBodies, frame.get());
    return frame;
}

std::shared_ptr<FrameData> FrameFromAny(const py::handle& value) {
    // Copies the frame's data, so changing the Frame's number or carried value afterwards does not
    // alter what was returned.
    if (py::isinstance<Frame>(value)) return std::make_shared<FrameData>(value.cast<Frame&>().data());
    if (!py::isinstance<py::dict>(value)) throw py::type_error("send() takes a tirzel.Frame or a dict of its fields");
    // A dict is passed as keyword arguments to the Python constructor, so defaults, checks and
    // messages are those of tirzel.Frame and an unknown key raises TypeError. The call then yields
    // a Frame, and the recursion ends in the first branch.
    py::object frameType = py::module_::import("tirzel._tirzel").attr("Frame");
    return FrameFromAny(frameType(**py::reinterpret_borrow<py::dict>(value)));
}

void BindFrame(py::module_& m) {
    py::class_<Frame>(m, "Frame", R"doc(One frame of motion-capture data.

Frames received by a Client own their arrays: they stay valid however many
frames follow.  Build one to send with Server.send():

    tirzel.Frame(number=1,
                 marker_sets={"Wand": np.zeros((3, 3), np.float32)},
                 other_markers=np.zeros((0, 3), np.float32),
                 rigid_bodies={1: (position, quaternion, markers)})

Marker arrays are float32 with shape (n, 3) ([] for none); a float64 array
is refused (TypeError) rather than converted.  Names hold at most 127 bytes;
a frame holds at most 20 marker sets and 1000 rigid bodies (ValueError).
A received name that is not UTF-8 keeps its bytes as surrogates
(errors="surrogateescape"): name.encode("utf-8", "surrogateescape") gives
them back, and such a name is sent as those bytes.)doc")
        .def(py::init([](int number, const py::object& sets, const py::object& others, const py::object& bodies,
                         int carried) {
                 return Frame(FrameFromPython(number, sets, others, bodies, carried));
             }),
             py::kw_only(), py::arg("number") = 0, py::arg("marker_sets") = py::none(),
             py::arg("other_markers") = py::none(), py::arg("rigid_bodies") = py::none(),
             py::arg("carried_value") = 0)
        .def_property(
            "number", [](Frame& f) { return f.data().number; }, [](Frame& f, int n) { f.data().number = n; },
            "The frame number.")
        .def_property(
            "carried_value", [](Frame& f) { return f.data().carriedValue; },
            [](Frame& f, int v) { f.data().carriedValue = v; }, "A 32-bit value the stream carries untouched.")
        .def_property_readonly(
            "received_at", [](Frame& f) { return f.data().receivedAt; },
            "When the frame arrived, in seconds on time.monotonic()'s clock: the kernel's receive stamp where "
            "the system gives one.  For read_pcap, the time it "
            "would arrive were the capture replayed from the moment it was opened; 0.0 for a frame made "
            "here or by decode_frame.")
        .def_property_readonly(
            "captured_at", [](Frame& f) { return f.data().capturedAt; },
            "Wall-clock time of arrival, in seconds since 1970 as time.time() gives it: the system clock "
            "for a live frame, the capture's time stamp for read_pcap; 0.0 for a frame made here.")
        .def_property_readonly("marker_sets", &Frame::MarkerSets, "dict: set name -> (n, 3) float32 array.")
        .def_property_readonly("other_markers", &Frame::OtherMarkers, "(n, 3) float32 array of loose markers.")
        .def_property_readonly("rigid_bodies", &Frame::RigidBodies,
                               "dict: id -> RigidBody(position (3,), quaternion (4,) x,y,z,w, markers (n, 3)).")
        .def("body", &Frame::Body, py::arg("key"),
             "The RigidBody with this name (str) or ID (int); KeyError when the frame holds none.  Names come "
             "from the model definitions (a model with the named value \"ID\" names the body with that ID); "
             "a name a frame from a Client does not know makes the client ask its server once.")
        .def("__repr__", [](Frame& f) {
            // Reads the counts from the stored data rather than the properties, so printing a
            // frame does not build its arrays.
            const FrameData& d = f.data();
            return "<tirzel.Frame " + std::to_string(d.number) + ": " + std::to_string(d.sets.size()) +
                   " marker sets, " + std::to_string(d.otherMarkers.size()) + " other markers, " +
                   std::to_string(d.bodies.size()) + " rigid bodies>";
        });
}

}  // namespace tzlpy
