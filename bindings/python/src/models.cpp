// Model definitions between Python (tirzel.Model) and the library records,
// and the named tuple types the module hands out.
#include <cstdint>
#include <cstring>

#include <pybind11/eval.h>
#include <pybind11/numpy.h>

#include "binding.h"
#include "pose.h"

namespace tzlpy {
namespace {

// A null pointer becomes an empty name, because strlen may not be given null.
py::str Name(const char* text) { return NameToPython(text ? text : "", text ? std::strlen(text) : 0); }

// A null array gives an empty list whatever the count says, and so does a zero or negative count.
py::list Names(const char* const* texts, int count) {
    py::list out;
    for (int i = 0; texts && i < count; ++i) out.append(Name(texts[i]));
    return out;
}

// A str would pass as a sequence of one-character names.
void RefuseText(const py::handle& value, const char* what) {
    // bytes is refused too: iterating it yields integers, so the caller would otherwise get a
    // complaint about the first marker name rather than about the whole argument.
    if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value))
        throw py::type_error(std::string(what) + " must be a list of str, not a single " +
                             py::type::of(value).attr("__name__").cast<std::string>());
}

void CheckText(const std::string& text, const std::string& what) {
    // ModelsView passes names on as c_str(), where the first NUL ends the text: "ab\0c" would
    // reach the library as "ab".
    if (text.find('\0') != std::string::npos) throw py::value_error(what + " contains a NUL character");
}

// A model: tirzel.Model / (name, marker_names[, values]) or a dict with those keys.
ModelData ModelFromPython(const py::handle& value) {
    py::object name, markers, values = py::none();
    if (py::isinstance<py::dict>(value)) {
        // A missing "name" or "marker_names" key raises KeyError from the lookup; only "values" is
        // optional.
        py::dict d = py::reinterpret_borrow<py::dict>(value);
        name = d["name"];
        markers = d["marker_names"];
        if (d.contains("values")) values = d["values"];
    } else if (py::isinstance<py::tuple>(value) && (py::len(value) == 2 || py::len(value) == 3)) {
        // A tirzel.Model takes this path as well, being a namedtuple of three fields. A plain pair
        // leaves values at None, which has the same meaning as a Model built without values.
        py::tuple t = py::reinterpret_borrow<py::tuple>(value);
        name = t[0];
        markers = t[1];
        if (t.size() == 3) values = t[2];
    } else {
        throw py::type_error("a model must be a tirzel.Model, a (name, marker_names, values) tuple or a dict");
    }
    ModelData model;
    model.name = NameFromPython(name, "a model name");
    CheckText(model.name, "model name");
    RefuseText(markers, "marker_names");
    for (auto marker : markers) {
        model.markerNames.push_back(NameFromPython(marker, "a marker name"));
        CheckText(model.markerNames.back(), "marker name");
    }
    // None leaves valueNames and values both empty, so the model is passed on with a value count
    // of 0.
    if (values.is_none()) return model;
    if (!py::isinstance<py::dict>(values)) throw py::type_error("a model's values must be a dict: name -> int");
    // Each pass adds one name and one number, so the two vectors end with equal lengths.
    // ModelsView relies on that: it takes one count, from values, for both arrays.
    for (auto item : py::reinterpret_borrow<py::dict>(values)) {
        model.valueNames.push_back(NameFromPython(item.first, "a value name"));
        CheckText(model.valueNames.back(), "value name");
        std::string what = "model value " + py::repr(item.first).cast<std::string>();
        model.values.push_back(static_cast<int32_t>(IntInRange(item.second, what, INT32_MIN, INT32_MAX)));
    }
    return model;
}

}  // namespace

// None means no models. The limit is tested after conversion, so a malformed entry is reported
// before an excess of entries, and exactly TZL_MAX_MODELS models still pass. A single model given
// without its list is refused: iterating it yields its name or its str keys, which are not models.
std::vector<ModelData> ModelsFromPython(const py::handle& models) {
    std::vector<ModelData> out;
    if (models.is_none()) return out;
    for (auto model : models) out.push_back(ModelFromPython(model));
    if (out.size() > TZL_MAX_MODELS)
        throw py::value_error("at most " + std::to_string(TZL_MAX_MODELS) + " models fit, not " +
                              std::to_string(out.size()));
    return out;
}

py::list ModelsToPython(const tzl_models& models) {
    py::list out;
    // The count in the record is not relied on alone: a null array ends the loop at once, and no
    // more than TZL_MAX_MODELS entries are read.
    for (int i = 0; models.models && i < models.count && i < TZL_MAX_MODELS; ++i) {
        const tzl_model& def = models.models[i];
        py::dict values;
        // If a value name occurs twice, the later number replaces the earlier one in the dict.
        for (int k = 0; def.value_names && def.values && k < def.value_count; ++k)
            values[Name(def.value_names[k])] = def.values[k];
        out.append(Tuples().model(Name(def.name), Names(def.marker_names, def.marker_count), values));
    }
    return out;
}

// Nothing is copied but pointers: the view points into the strings and number vectors of `models`,
// which must outlive it and stay unchanged. Even growing that vector can break it, since a short
// string may keep its characters inside the string object itself.
ModelsView::ModelsView(const std::vector<ModelData>& models) {
    markerNames_.reserve(models.size());
    valueNames_.reserve(models.size());
    for (const ModelData& model : models) {
        markerNames_.emplace_back();
        for (const std::string& name : model.markerNames) markerNames_.back().push_back(name.c_str());
        valueNames_.emplace_back();
        for (const std::string& name : model.valueNames) valueNames_.back().push_back(name.c_str());
        tzl_model view{};
        view.name = model.name.c_str();
        view.marker_count = static_cast<int32_t>(model.markerNames.size());
        // Taken once the pointer list is complete, because a further push_back could move its
        // buffer.
        view.marker_names = markerNames_.back().data();
        view.value_count = static_cast<int32_t>(model.values.size());
        view.value_names = valueNames_.back().data();
        view.values = model.values.data();
        models_.push_back(view);
    }
}

// Whether a body's pose is usable, by the rule the tools and companions use.
bool PoseTracked(const py::handle& position, const py::handle& quaternion) {
    using Numbers = py::array_t<double, py::array::c_style | py::array::forcecast>;
    // ensure() gives a null array, with the Python error cleared, when conversion fails; lists and
    // integer arrays are converted to contiguous doubles. The null tests below must therefore come
    // before size().
    Numbers p = Numbers::ensure(position), q = Numbers::ensure(quaternion);
    if (!p || !q || p.size() != 3 || q.size() != 4)
        throw py::value_error("a rigid body's position holds 3 numbers and its quaternion 4");
    return tools::PoseTracked(p.data(), q.data());
}

// RigidBody stays a 3-tuple (position, quaternion, markers), so that code
// unpacking it keeps working; its name and whether it is tracked are
// attributes beside the tuple.
py::object RigidBodyType(const py::object& base) {
    // One dict serves as both globals and locals. The methods look up pose_tracked in their
    // globals when called, so it must stay there after exec returns.
    py::dict scope;
    scope["base"] = base;
    scope["pose_tracked"] = py::cpp_function(&PoseTracked);
    // Without __slots__ each instance has its own __dict__, so a name can be set on one body while
    // the class-level None serves the others.
    py::exec(R"py(
class RigidBody(base):
    """A rigid body: position (3,), quaternion (4,) x, y, z, w, markers (n, 3).

    name: the body's name from the model definitions, None when none names
    its ID.  tracked: False when the quaternion is all zeros, which is how a
    server sends a body it does not see this frame (its position is then
    meaningless too), and False when the position or the quaternion holds
    NaN or an infinity: a pose that is tracked can be used as it is."""
    name = None

    @property
    def tracked(self):
        """Whether the pose can be used as it is: not all-zero, all finite."""
        return pose_tracked(self.position, self.quaternion)

    def __repr__(self):
        shown = "" if self.name is None else f"name={self.name!r}, "
        return f"RigidBody({shown}position={self.position!r}, quaternion={self.quaternion!r}, " \
               f"markers={self.markers!r})"
)py", scope, scope);
    return scope["RigidBody"];
}

// Built on the first call, which needs the GIL, and kept through a pointer that is not deleted, so
// no destructor drops Python references at process exit.
TupleTypes& Tuples() {
    static TupleTypes* types = [] {
        py::object namedtuple = py::module_::import("collections").attr("namedtuple");
        auto* t = new TupleTypes;
        t->rigidBody = RigidBodyType(namedtuple("RigidBody", "position quaternion markers"));
        // Defaults fill fields from the right, so the single None belongs to values: Model("rig",
        // ["a"]) has values None.
        t->model = namedtuple("Model", "name marker_names values", py::arg("defaults") = py::make_tuple(py::none()));
        t->host = namedtuple("Host", "name app_name version address");
        t->stats = namedtuple("Stats", "frames dropped gaps missing out_of_order rate_hz last_arrival late duplicated restarts");
        // pickle finds a class by its module and name, so these types must be reachable as
        // attributes of tirzel.
        for (py::object* type : {&t->rigidBody, &t->model, &t->host, &t->stats})
            type->attr("__module__") = "tirzel";
        return t;
    }();
    return *types;
}

}  // namespace tzlpy
