// Names for rigid bodies (and marker sets) that are valid as one token of a
// ROS 2 topic name, as a tf frame name and as one part of an OSC address,
// and that never read as another body's name.  The rule:
//   1. every character other than A-Z, a-z, 0-9 and _ becomes _;
//   2. runs of _ shrink to one, and _ at either end is dropped;
//   3. a name that then starts with a digit gets "body_" in front;
//   4. a name is cut to kMaxNameLength characters (a _ left at the end goes);
//   5. a body without a definition, or whose name keeps no letter or digit,
//      is called by its ID: "body_<ID>" ("body_m<ID>" for a negative ID);
//   6. names of the form body_<digits> and body_m<digits> belong to the IDs
//      they spell: any other body whose name comes out so gets "_id<ID>"
//      ("_idm<ID>" for a negative ID) appended, cut to keep within
//      kMaxNameLength;
//   7. when two bodies end up with the same name, the one with the smaller
//      ID keeps it and the others get "_id<ID>" appended as in 6; should
//      that be taken as well, the body is called by its ID.
// A name is therefore either the body's own ID name or carries no other
// body's ID, and no two bodies share one.  Things numbered otherwise (marker
// sets by their place in a frame) follow the same rule with their own stem:
// "set" in place of "body".
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <TirzelLib.h>

namespace tools {

// rt/<prefix>/<body>/pose then stays within 210 characters, well within
// the length ROS 2 accepts for a topic name.
constexpr std::size_t kMaxNameLength = 100;
constexpr std::size_t kMaxPrefixLength = 100;

// Rules 1 to 4 for one name: "" when no letter or digit is left.
std::string TopicToken(const std::string& name, const std::string& stem = "body");
// Rule 5.
std::string IdToken(int id, const std::string& stem = "body");
// Rules 5 to 7 for names by number (each already a TopicToken, "" for none):
// the name each number goes by.  The smaller number chooses first.
std::map<int, std::string> UniqueNames(const std::map<int, std::string>& tokens, const std::string& stem);
// A topic prefix: at most kMaxPrefixLength characters of tokens that
// TopicToken leaves unchanged, separated by single slashes.  "" when valid,
// otherwise what is wrong with it.
std::string PrefixProblem(const std::string& prefix);

// The name of every rigid body, by ID.
class BodyNames {
public:
    // Replaces the names taken from definitions.  A model that carries the
    // named value "ID" is the rigid body with that ID (tools::DefinedBodyId).
    void SetDefinitions(const sMocapModels& models);
    std::string NameOf(int id) const;
    bool Defined(int id) const { return assigned.count(id) != 0; }
    std::vector<int> DefinedIds() const;

private:
    std::map<int, std::string> assigned;  // defined bodies only: the others go by IdToken
};

}  // namespace tools
