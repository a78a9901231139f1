/*
 * Tells from a frame whether the model definitions held are out of date, and limits how often it
 * says so. SetDefinitions and ShouldAsk each take the mutex; Lacks takes none and relies on
 * ShouldAsk holding it.
 */
#include "definitions_watch.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace tools {

bool DefinedBodyId(const sModelDef& model, int* id) {
    if (!model.ValueNames || !model.Values) return false;
    for (int v = 0; v < model.nNamedValues; ++v) {
        if (model.ValueNames[v] && std::strcmp(model.ValueNames[v], "ID") == 0) {
            *id = model.Values[v];
            return true;
        }
    }
    return false;
}

void DefinitionsWatch::SetDefinitions(const sMocapModels& models) {
    std::lock_guard<std::mutex> lock(mutex);
    names.clear();
    bodyIds.clear();
    for (int m = 0; m < std::min(models.nModels, TZL_MAX_MODELS); ++m) {
        const sModelDef& model = models.Models[m];
        if (model.szName) names.emplace(model.szName);
        int id = 0;
        if (DefinedBodyId(model, &id)) bodyIds.insert(id);
    }
    // Set even when the list was empty: from then on frames are compared by name and ID.
    haveDefinitions = true;
}

bool DefinitionsWatch::ShouldAsk(const sFrameOfMocapData& frame, double seconds) {
    std::lock_guard<std::mutex> lock(mutex);
    // With an interval of 1 and a last request at 5.0, a frame at 5.9 is passed over and one at
    // 6.0 is examined.
    if (asked && seconds - lastAsked < interval) return false;  // no need to look before it is time
    if (!Lacks(frame)) return false;
    asked = true;
    lastAsked = seconds;
    return true;
}

// A set is known by any model of its name: a server may describe a body's
// markers as a set of the body's name.
bool DefinitionsWatch::Lacks(const sFrameOfMocapData& frame) const {
    int sets = std::min(frame.nMarkerSets, TZL_MAX_MARKERSETS);
    int bodies = std::min(frame.nRigidBodies, TZL_MAX_RIGIDBODIES);
    if (!haveDefinitions) return sets > 0 || bodies > 0;
    for (int s = 0; s < sets; ++s) {
        const char* name = frame.MarkerSets[s].szName;
        // The length is bounded because a name that fills its array may lack a terminator.
        if (names.find(std::string_view(name, strnlen(name, TZL_MAX_NAMELENGTH))) == names.end()) return true;
    }
    for (int b = 0; b < bodies; ++b)
        if (bodyIds.count(frame.RigidBodies[b].ID) == 0) return true;
    return false;
}

}  // namespace tools
