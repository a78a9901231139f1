/*
 * Turns body names into topic tokens and keeps them unique across bodies. BodyNames holds two
 * sources, the names from definitions and the IDs seen without one. SetDefinitions and NameOf
 * change a source and then call Assign, which rebuilds the whole result, so names depend on the
 * sources and not on the order of calls.
 */
#include "body_names.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

namespace dds_bridge {
namespace {

// The cast matters because isalnum is undefined for negative values, which bytes above 127 have
// where char is signed.
bool TokenCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The token, or with "_2", "_3", ... appended until it is not taken yet.
std::string Unique(const std::string& token, std::set<std::string>* taken) {
    std::string candidate = token;
    for (int suffix = 2; taken->count(candidate) != 0; ++suffix) candidate = token + "_" + std::to_string(suffix);
    taken->insert(candidate);
    return candidate;
}

}  // namespace

std::string TopicToken(const std::string& name) {
    std::string token;
    for (char c : name) {
        char mapped = TokenCharacter(c) ? c : '_';
        // Skipping leading and repeated underscores leaves at most one at the end, so a single
        // pop_back is enough below.
        if (mapped == '_' && (token.empty() || token.back() == '_')) continue;
        token += mapped;
    }
    if (!token.empty() && token.back() == '_') token.pop_back();
    if (token.empty() || std::isdigit(static_cast<unsigned char>(token.front()))) token = "body_" + token;
    // Only an empty name gets here with an underscore at the end: it became "body_" and now ends
    // up as "body".
    if (token.back() == '_') token.pop_back();
    return token;
}

std::string IdToken(int id) {
    // Widened before negating, since the smallest int has no positive counterpart in int.
    if (id < 0) return "body_m" + std::to_string(-static_cast<long long>(id));
    return "body_" + std::to_string(id);
}

std::string PrefixProblem(const std::string& prefix) {
    if (prefix.empty()) return "";
    std::size_t start = 0;
    // The <= lets a trailing slash be noticed: for "tirzel/" start becomes 7, the size, and the
    // empty part found there is reported.
    while (start <= prefix.size()) {
        std::size_t slash = prefix.find('/', start);
        std::string token = prefix.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (token.empty()) return "it has an empty part (a slash at either end or two in a row)";
        if (TopicToken(token) != token)
            return "\"" + token + "\" is not a valid name part; try \"" + TopicToken(token) + "\"";
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return "";
}

bool ModelBodyId(const sModelDef& model, int* id) {
    // Writes id only when it returns true.
    for (int v = 0; v < model.nNamedValues; ++v) {
        if (model.ValueNames && model.Values && model.ValueNames[v] && std::strcmp(model.ValueNames[v], "ID") == 0) {
            *id = model.Values[v];
            return true;
        }
    }
    return false;
}

void BodyNames::SetDefinitions(const sMocapModels& models) {
    definedNames.clear();
    for (int m = 0; m < models.nModels && m < TZL_MAX_MODELS; ++m) {
        int id = 0;
        const sModelDef& model = models.Models[m];
        // When two models carry the same ID, the first one names the body.
        if (ModelBodyId(model, &id) && definedNames.count(id) == 0)
            definedNames[id] = TopicToken(model.szName ? model.szName : "");
    }
    // An ID in both lists would have its defined name overwritten in Assign. An ID that lost its
    // definition is not added here; NameOf does that when it is next asked for.
    undefinedIds.erase(std::remove_if(undefinedIds.begin(), undefinedIds.end(),
                                      [this](int id) { return definedNames.count(id) != 0; }),
                       undefinedIds.end());
    Assign();
}

std::vector<int> BodyNames::DefinedIds() const {
    std::vector<int> ids;
    for (const auto& entry : definedNames) ids.push_back(entry.first);
    return ids;
}

// The reference points into assigned, which Assign clears, so copy the name if it must outlive a
// later SetDefinitions or a NameOf for a new ID.
const std::string& BodyNames::NameOf(int id) {
    auto known = assigned.find(id);
    if (known != assigned.end()) return known->second;
    undefinedIds.push_back(id);
    std::sort(undefinedIds.begin(), undefinedIds.end());
    Assign();
    return assigned[id];
}

void BodyNames::Assign() {
    assigned.clear();
    std::set<std::string> taken;
    for (const auto& entry : definedNames) assigned[entry.first] = Unique(entry.second, &taken);
    for (int id : undefinedIds) assigned[id] = Unique(IdToken(id), &taken);
}

}  // namespace dds_bridge
