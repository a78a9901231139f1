// Names for rigid bodies that are valid as one token of a ROS 2 topic name
// and as a tf frame name.  The rule:
//   1. every character other than A-Z, a-z, 0-9 and _ becomes _;
//   2. runs of _ shrink to one, and _ at either end is dropped;
//   3. a name that is then empty, or starts with a digit, gets "body_" in front;
//   4. a body without a definition is called "body_<ID>" ("body_m<ID>" for a
//      negative ID);
//   5. when two bodies end up with the same name, the one with the smaller
//      ID keeps it and the others get "_2", "_3", ... in ID order.  Named
//      bodies are served before bodies known by ID alone.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <TirzelLib.h>

namespace dds_bridge {

// Rules 1 to 3 for one name.
std::string TopicToken(const std::string& name);
// Rule 4.
std::string IdToken(int id);
// A topic prefix: tokens that TopicToken leaves unchanged, separated by
// single slashes.  "" when valid, otherwise what is wrong with it.
std::string PrefixProblem(const std::string& prefix);

// The name of every rigid body, by ID.
class BodyNames {
public:
    // Replaces the names taken from definitions.  A model that carries the
    // named value "ID" is the rigid body with that ID.
    void SetDefinitions(const sMocapModels& models);
    // The body's name; a body seen for the first time gets its ID name.
    const std::string& NameOf(int id);
    bool Defined(int id) const { return definedNames.count(id) != 0; }
    std::vector<int> DefinedIds() const;

private:
    void Assign();

    std::map<int, std::string> definedNames;  // ID -> name in the definitions
    std::vector<int> undefinedIds;            // seen in frames, in no definition
    std::unordered_map<int, std::string> assigned;
};

// The ID a model definition gives its rigid body; false for a marker set.
bool ModelBodyId(const sModelDef& model, int* id);

}  // namespace dds_bridge
