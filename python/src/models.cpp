// Model definitions between Python (tirzel.Model) and the library records,
// and the named tuple types the module hands out.
#include <cstring>

#include <pybind11/stl.h>

#include "binding.h"

namespace tzlpy {
namespace {

// A null array gives an empty list and a null entry becomes an empty string, so later entries keep
// their index.
std::vector<std::string> Texts(char* const* texts, int count) {
    std::vector<std::string> out;
    for (int i = 0; texts && i < count; ++i) out.emplace_back(texts[i] ? texts[i] : "");
    return out;
}

// The names later travel as bare char pointers without a length, where an embedded NUL would cut
// the text short.
void CheckText(const std::string& text, const std::string& what) {
    if (text.find('\0') != std::string::npos) throw py::value_error(what + " contains a NUL character");
}

// A model: tirzel.Model / (name, marker_names[, values]) or a dict with those keys.
ModelData ModelFromPython(const py::handle& value) {
    // Starting values as None lets a two-item tuple and a dict without "values" take the same path
    // as an explicit None. A tirzel.Model is a namedtuple, so it passes the tuple test below.
    py::object name, markers, values = py::none();
    if (py::isinstance<py::dict>(value)) {
        py::dict d = py::reinterpret_borrow<py::dict>(value);
        name = d["name"];
        markers = d["marker_names"];
        if (d.contains("values")) values = d["values"];
    } else if (py::isinstance<py::tuple>(value) && (py::len(value) == 2 || py::len(value) == 3)) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(value);
        name = t[0];
        markers = t[1];
        if (t.size() == 3) values = t[2];
    } else {
        throw py::type_error("a model must be a tirzel.Model, a (name, marker_names, values) tuple or a dict");
    }
    ModelData model;
    model.name = name.cast<std::string>();
    CheckText(model.name, "model name");
    for (auto marker : markers) {
        model.markerNames.push_back(marker.cast<std::string>());
        CheckText(model.markerNames.back(), "marker name");
    }
    if (values.is_none()) return model;
    // Each name and its number are pushed together, so valueNames[i] belongs to values[i];
    // EncodeModels takes one count for both arrays from values.
    for (auto item : values.cast<py::dict>()) {
        model.valueNames.push_back(item.first.cast<std::string>());
        CheckText(model.valueNames.back(), "value name");
        model.values.push_back(item.second.cast<int>());
    }
    return model;
}

// The pointers borrow the strings' own buffers: they hold only while texts is alive and neither it
// nor its strings change.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    return pointers;
}

}  // namespace

std::vector<ModelData> ModelsFromPython(const py::handle& models) {
    std::vector<ModelData> out;
    if (models.is_none()) return out;
    for (auto model : models) out.push_back(ModelFromPython(model));
    // EncodeModels fills record.Models by index with no check of its own, so this limit must hold
    // before it runs. None gives an empty list.
    if (out.size() > TZL_MAX_MODELS)
        throw py::value_error("at most " + std::to_string(TZL_MAX_MODELS) + " models fit, not " +
                              std::to_string(out.size()));
    return out;
}

py::list ModelsToPython(const sMocapModels& models) {
    py::list out;
    for (int i = 0; i < models.nModels && i < TZL_MAX_MODELS; ++i) {
        const sModelDef& def = models.Models[i];
        py::dict values;
        // If either array is null the dict stays empty, and a repeated name keeps its last value.
        for (int k = 0; def.ValueNames && def.Values && k < def.nNamedValues; ++k)
            values[py::str(def.ValueNames[k] ? def.ValueNames[k] : "")] = def.Values[k];
        out.append(Tuples().model(def.szName ? def.szName : "", py::cast(Texts(def.MarkerNames, def.nMarkerNames)),
                                  values));
    }
    return out;
}

// Builds a record that borrows the text and values in models and the local pointer arrays, so all
// of them must stay alive and unchanged until the packet call returns. True means that call
// returned 0.
bool EncodeModels(TirzelServer& server, std::vector<ModelData>& models, sPacket* packet) {
    sMocapModels record{};
    std::vector<std::vector<char*>> markerPointers, valuePointers;
    markerPointers.reserve(models.size());
    valuePointers.reserve(models.size());
    record.nModels = static_cast<int>(models.size());
    for (std::size_t i = 0; i < models.size(); ++i) {
        sModelDef& def = record.Models[i];
        markerPointers.push_back(Pointers(models[i].markerNames));
        valuePointers.push_back(Pointers(models[i].valueNames));
        def.szName = models[i].name.data();
        def.nMarkerNames = static_cast<int>(models[i].markerNames.size());
        def.MarkerNames = markerPointers.back().data();
        def.nNamedValues = static_cast<int>(models[i].values.size());
        def.ValueNames = valuePointers.back().data();
        def.Values = models[i].values.data();
    }
    return server.BuildPacket_MocapModelDefintions(&record, packet) == 0;
}

TupleTypes& Tuples() {
    // Built on the first call and never deleted, so no destructor releases these Python objects at
    // process exit, when the interpreter may already be gone.
    static TupleTypes* types = [] {
        py::object namedtuple = py::module_::import("collections").attr("namedtuple");
        auto* t = new TupleTypes;
        t->rigidBody = namedtuple("RigidBody", "position quaternion markers");
        // The single default applies to the last field: Model("a", ["m"]) has values None, which
        // ModelFromPython reads as no named values.
        t->model = namedtuple("Model", "name marker_names values", py::arg("defaults") = py::make_tuple(py::none()));
        t->host = namedtuple("Host", "name app_name version address");
        t->stats = namedtuple("Stats", "frames dropped gaps missing out_of_order rate_hz last_arrival");
        for (py::object* type : {&t->rigidBody, &t->model, &t->host, &t->stats})
            type->attr("__module__") = "tirzel";
        return t;
    }();
    return *types;
}

}  // namespace tzlpy
