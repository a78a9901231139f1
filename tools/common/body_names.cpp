/*
 * Turns free-form names into tokens and gives each number a name that no other number holds.
 * TopicToken cleans one name, UniqueNames settles clashes over a whole set, and BodyNames keeps
 * the outcome of the latest SetDefinitions, computing an ID name for any body outside it.
 * PrefixProblem uses the same cleaning as its test: a part is valid when TopicToken leaves it
 * unchanged.
 */
#include "body_names.h"

#include <cctype>
#include <set>

#include "definitions_watch.h"

namespace tools {
namespace {

// The cast matters: where char is signed, bytes above 127 are negative, and isalnum is undefined
// for those.
bool TokenCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool Digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The token cut to `length` characters, without a _ left at its end.
std::string Cut(std::string token, std::size_t length) {
    if (token.size() > length) token.resize(length);
    while (!token.empty() && token.back() == '_') token.pop_back();
    return token;
}

// The ID as it ends a name: digits, "m" and digits for a negative ID.
std::string IdDigits(int id) {
    // Widened before negating, because the negative of the lowest int does not fit an int.
    if (id < 0) return "m" + std::to_string(-static_cast<long long>(id));
    return std::to_string(id);
}

// <stem>_<digits> or <stem>_m<digits>: an ID name, whichever ID it spells.
bool LooksLikeIdName(const std::string& token, const std::string& stem) {
    const std::size_t start = stem.size() + 1;
    if (token.compare(0, start, stem + "_") != 0) return false;
    std::size_t first = start < token.size() && token[start] == 'm' ? start + 1 : start;
    // The stem followed by "_" or "_m" alone spells no ID.
    if (first == token.size()) return false;
    for (std::size_t i = first; i < token.size(); ++i)
        if (!Digit(token[i])) return false;
    return true;
}

std::string WithIdSuffix(const std::string& token, int id) {
    std::string suffix = "_id" + IdDigits(id);
    // The token gives up the room, so the suffix stays whole: for ID 12, "_id12" takes 5
    // characters and the token is cut to 95.
    return Cut(token, kMaxNameLength - suffix.size()) + suffix;
}

}  // namespace

std::string TopicToken(const std::string& name, const std::string& stem) {
    std::string token;
    for (char c : name) {
        char mapped = TokenCharacter(c) ? c : '_';
        // Skips a _ at the start or after another one: "  Left--Hand " becomes "Left_Hand_" here,
        // and the last _ goes below.
        if (mapped == '_' && (token.empty() || token.back() == '_')) continue;
        token += mapped;
    }
    if (!token.empty() && token.back() == '_') token.pop_back();
    // Done before the cut, so the added stem counts towards the length. A name "12" becomes
    // "body_12", which UniqueNames then reserves for ID 12.
    if (!token.empty() && Digit(token.front())) token = stem + "_" + token;
    return Cut(token, kMaxNameLength);
}

std::string IdToken(int id, const std::string& stem) { return stem + "_" + IdDigits(id); }

std::string PrefixProblem(const std::string& prefix) {
    if (prefix.size() > kMaxPrefixLength)
        return "it has " + std::to_string(prefix.size()) + " characters; keep it within " +
               std::to_string(kMaxPrefixLength);
    std::size_t start = 0;
    // Running while start equals the size lets "a/" reach its empty last part and be refused. An
    // empty prefix skips the loop and is valid.
    while (!prefix.empty() && start <= prefix.size()) {
        std::size_t slash = prefix.find('/', start);
        std::string token = prefix.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (token.empty()) return "it has an empty part (a slash at either end or two in a row)";
        std::string valid = TopicToken(token);
        if (valid.empty()) return "\"" + token + "\" has no letter or digit";
        if (valid != token) return "\"" + token + "\" is not a valid name part; try \"" + valid + "\"";
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return "";
}

std::map<int, std::string> UniqueNames(const std::map<int, std::string>& tokens, const std::string& stem) {
    std::map<int, std::string> assigned;
    std::set<std::string> taken;
    for (const auto& entry : tokens) {
        int id = entry.first;
        std::string name = entry.second.empty() ? IdToken(id, stem) : entry.second;
        // With stem "body", a body 3 named "body_12" becomes "body_12_id3", whether or not ID 12
        // exists, while body 12 may keep that name.
        if (name != IdToken(id, stem) && (LooksLikeIdName(name, stem) || taken.count(name) != 0))
            name = WithIdSuffix(name, id);
        // Only a name crafted to look like a suffixed one gets here; the ID
        // name is free, as nothing else may take it.
        if (taken.count(name) != 0) name = IdToken(id, stem);
        taken.insert(name);
        assigned[id] = name;
    }
    return assigned;
}

void BodyNames::SetDefinitions(const sMocapModels& models) {
    std::map<int, std::string> tokens;  // by ID: the smaller ID chooses first
    for (int m = 0; m < models.nModels && m < TZL_MAX_MODELS; ++m) {
        int id = 0;
        const sModelDef& model = models.Models[m];
        // The first model with a given ID wins. A null name counts as empty and so leads to the ID
        // name.
        if (DefinedBodyId(model, &id) && tokens.count(id) == 0) tokens[id] = TopicToken(model.szName ? model.szName : "");
    }
    assigned = UniqueNames(tokens, "body");
}

std::vector<int> BodyNames::DefinedIds() const {
    std::vector<int> ids;
    for (const auto& entry : assigned) ids.push_back(entry.first);
    return ids;
}

std::string BodyNames::NameOf(int id) const {
    auto defined = assigned.find(id);
    // The ID name needs no check against the assigned ones, as UniqueNames gives that form to no
    // other body.
    return defined != assigned.end() ? defined->second : IdToken(id);
}

}  // namespace tools
