// The rule that turns body names into ROS 2 topic-name tokens, and how
// collisions and bodies without definitions are named.
#include "body_names.h"

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tools {
namespace {

struct TokenCase {
    const char* name;
    const char* token;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of its
// type. Without it a failing case would be shown as raw bytes.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << '"' << c.name << "\" -> " << c.token; }

class TopicTokenTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TopicTokenTest, MapsToValidToken) { EXPECT_EQ(TopicToken(GetParam().name), GetParam().token); }

// The cases pin these rules: a run of characters other than letters and digits becomes one _, as
// in "left  - hand"; a _ at either end is dropped, so "Kopf-Ü" leaves "Kopf"; a leading digit gets
// the stem "body_"; and a name with nothing usable gives an empty token, not an invented one.
INSTANTIATE_TEST_SUITE_P(Names, TopicTokenTest,
                         ::testing::Values(TokenCase{"Turntable", "Turntable"}, TokenCase{"left_hand", "left_hand"},
                                           TokenCase{"left hand", "left_hand"}, TokenCase{"left  - hand", "left_hand"},
                                           TokenCase{"a__b", "a_b"}, TokenCase{" padded ", "padded"},
                                           TokenCase{"_under_", "under"}, TokenCase{"7up", "body_7up"},
                                           TokenCase{"3", "body_3"}, TokenCase{"", ""}, TokenCase{"!!!", ""},
                                           TokenCase{"tool/tip", "tool_tip"}, TokenCase{"Kopf-Ü", "Kopf"},
                                           TokenCase{"Stab.2", "Stab_2"}));

// A name longer than a topic may carry is cut; no _ is left at the cut.
TEST(TopicToken, LongNamesAreCut) {
    EXPECT_EQ(TopicToken(std::string(1500, 'x')), std::string(kMaxNameLength, 'x'));
    // The space becomes a _ in the very last place allowed, the cut falls right after it, and the
    // _ is then dropped: the result is one character short of the limit.
    EXPECT_EQ(TopicToken(std::string(kMaxNameLength - 1, 'x') + " tail"), std::string(kMaxNameLength - 1, 'x'));
    // The five characters of "body_" count towards the limit, so five digits are lost.
    EXPECT_EQ(TopicToken(std::string(kMaxNameLength, '7')), "body_" + std::string(kMaxNameLength - 5, '7'));
}

// A minus sign cannot stand in a topic name, so m takes its place.
TEST(IdToken, PositiveAndNegativeIds) {
    EXPECT_EQ(IdToken(4), "body_4");
    EXPECT_EQ(IdToken(0), "body_0");
    EXPECT_EQ(IdToken(-2), "body_m2");
    // The smallest int, written as a difference because 2147483648 does not fit an int. It has no
    // positive counterpart, so negating it as an int would overflow.
    EXPECT_EQ(IdToken(-2147483647 - 1), "body_m2147483648");
}

struct PrefixCase {
    const char* prefix;
    bool valid;
};

void PrintTo(const PrefixCase& c, std::ostream* os) { *os << '"' << c.prefix << (c.valid ? "\" valid" : "\" invalid"); }

class PrefixTest : public ::testing::TestWithParam<PrefixCase> {};

// PrefixProblem returns an empty text for a good prefix, so empty() is what must match valid.
TEST_P(PrefixTest, AcceptsOnlyValidTokens) { EXPECT_EQ(PrefixProblem(GetParam().prefix).empty(), GetParam().valid); }

// A prefix is checked, not repaired as body names are: "my lab" is refused rather than turned into
// "my_lab". Slashes may only separate tokens, so one at either end or two in a row fails, while an
// empty prefix is accepted.
INSTANTIATE_TEST_SUITE_P(Prefixes, PrefixTest,
                         ::testing::Values(PrefixCase{"", true}, PrefixCase{"tirzel", true},
                                           PrefixCase{"lab/mocap_1", true}, PrefixCase{"/tirzel", false},
                                           PrefixCase{"tirzel/", false}, PrefixCase{"a//b", false},
                                           PrefixCase{"9lab", false}, PrefixCase{"my lab", false},
                                           PrefixCase{"lab/!!!", false}));

TEST(PrefixProblem, LengthIsBounded) {
    // Half, a slash and half less one add up to an even limit exactly: for a limit of 100 that
    // would be 50 + 1 + 49. One more character must then be refused.
    std::string longest = std::string(kMaxPrefixLength / 2, 'a') + "/" + std::string(kMaxPrefixLength / 2 - 1, 'b');
    EXPECT_EQ(PrefixProblem(longest), "");
    EXPECT_NE(PrefixProblem(longest + "b"), "");
}

// Definitions built from (name, ID) pairs; an ID below -1000 makes a marker set.
class Definitions {
public:
    // The models point into the member entries, hence this->entries: the parameter of the same
    // name has been moved from. The vector must not change afterwards, and a copy of this object
    // would still point into the original.
    explicit Definitions(std::vector<std::pair<std::string, int>> entries) : entries(std::move(entries)) {
        for (std::size_t m = 0; m < this->entries.size(); ++m) {
            sModelDef& model = models.Models[m];
            // For an empty name this points at the terminating null, so nameless bodies can be
            // built too.
            model.szName = &this->entries[m].first[0];
            if (this->entries[m].second > -1000) {
                model.nNamedValues = 1;
                model.ValueNames = idName;
                model.Values = &this->entries[m].second;
            }
        }
        models.nModels = static_cast<int>(this->entries.size());
    }
    const sMocapModels& Models() const { return models; }

private:
    std::vector<std::pair<std::string, int>> entries;
    // Writable arrays rather than literals, because the library's structs take non-const char
    // pointers. All models with an ID share this one name.
    char idText[3] = {'I', 'D', '\0'};
    char* idName[1] = {idText};
    sMocapModels models{};
};

// "Gimbal arm" stands third but has a marker set before it, and its name is found under ID 3, the
// value given in its definition.
TEST(BodyNames, NamesFromDefinitionsAndIdsForTheRest) {
    BodyNames names;
    Definitions defs({{"Wand", -5000}, {"Turntable", 1}, {"Gimbal arm", 3}});
    names.SetDefinitions(defs.Models());
    EXPECT_EQ(names.NameOf(1), "Turntable");
    EXPECT_EQ(names.NameOf(3), "Gimbal_arm");
    EXPECT_EQ(names.NameOf(2), "body_2");  // in no definition
    EXPECT_TRUE(names.Defined(3));
    EXPECT_FALSE(names.Defined(2));
}

// Definitions (name, ID) and the name each ID gets: the IDs listed and
// the bodies with no definition.
struct NamingCase {
    const char* title;
    std::vector<std::pair<std::string, int>> definitions;
    std::vector<std::pair<int, std::string>> expected;
};

void PrintTo(const NamingCase& c, std::ostream* os) { *os << c.title; }

class BodyNamingTest : public ::testing::TestWithParam<NamingCase> {};

// Whatever the definitions, names are valid topic tokens, none is shared,
// and none spells an ID other than the body's own.
void ExpectUnambiguous(const BodyNames& names, std::vector<int> ids) {
    std::map<std::string, int> owner;
    for (int id : ids) {
        std::string name = names.NameOf(id);
        // TopicToken leaves a valid token unchanged, so getting the same text back proves the name
        // valid.
        EXPECT_EQ(TopicToken(name), name) << "ID " << id;
        EXPECT_LE(name.size(), kMaxNameLength) << "ID " << id;
        // emplace reports false when the name is already a key, so owner still holds the body that
        // had it first. An ID listed twice would fail here as well.
        EXPECT_TRUE(owner.emplace(name, id).second) << name << " is taken by " << owner[name] << " and " << id;
        // Catches a name that reads as another body's: ID 8 called "body_2" would fail at other =
        // 2.
        for (int other = -20; other <= 20; ++other)
            EXPECT_TRUE(other == id || name != IdToken(other)) << name << " reads as ID " << other;
    }
}

// Checks each name against the table, then all of the case's bodies together, with those that have
// no definition among them.
TEST_P(BodyNamingTest, NamesAreUniqueAndReadAsTheirOwnId) {
    BodyNames names;
    Definitions defs(GetParam().definitions);
    names.SetDefinitions(defs.Models());
    std::vector<int> ids;
    for (const auto& entry : GetParam().expected) {
        EXPECT_EQ(names.NameOf(entry.first), entry.second) << "ID " << entry.first;
        ids.push_back(entry.first);
    }
    ExpectUnambiguous(names, ids);
}

// Must be longer than kMaxNameLength, so that a letter added at the end falls beyond the cut and
// the names become the same token.
const std::string kLong(150, 'x');

// A shared token stays with the smallest ID and the others get _id and their own ID. In the
// crafted case ID 3 loses "arm" to ID 2, finds "arm_id3" taken by ID 1 and falls back to "body_3".
// A token that spells another body's ID gets the suffix even when that body is not defined: "5"
// for ID 13 gives "body_5", hence "body_5_id13". Long names are cut four characters shorter to
// make room for "_id7".
INSTANTIATE_TEST_SUITE_P(
    Definitions, BodyNamingTest,
    ::testing::Values(
        NamingCase{"the smaller ID keeps a shared name",
                   {{"arm left", 9}, {"arm-left", 4}, {"arm left!", 6}},
                   {{4, "arm_left"}, {6, "arm_left_id6"}, {9, "arm_left_id9"}}},
        NamingCase{"negative IDs come first",
                   {{"arm", 2}, {"arm", -3}, {"arm", -4}},
                   {{-4, "arm"}, {-3, "arm_idm3"}, {2, "arm_id2"}}},
        NamingCase{"nameless bodies go by their IDs",
                   {{"", 3}, {"!!!", 4}, {"-", -2}},
                   {{3, "body_3"}, {4, "body_4"}, {-2, "body_m2"}, {2, "body_2"}}},
        NamingCase{"another body's ID name is never taken",
                   {{"body_5", 12}, {"5", 13}, {"body m6", 14}, {"body_7", 7}},
                   {{12, "body_5_id12"}, {13, "body_5_id13"}, {14, "body_m6_id14"}, {7, "body_7"}, {5, "body_5"},
                    {-6, "body_m6"}}},
        NamingCase{"names alike but for the ID name part",
                   {{"body", 3}, {"body!", 4}, {"body 2", 8}},
                   {{3, "body"}, {4, "body_id4"}, {8, "body_2_id8"}, {2, "body_2"}}},
        NamingCase{"a suffix crafted into a name",
                   {{"arm id3", 1}, {"arm", 2}, {"arm", 3}},
                   {{1, "arm_id3"}, {2, "arm"}, {3, "body_3"}}},
        NamingCase{"long names cut alike stay apart",
                   {{kLong + "a", 7}, {kLong + "b", 8}, {kLong, -9}},
                   {{-9, kLong.substr(0, kMaxNameLength)},
                    {7, kLong.substr(0, kMaxNameLength - 4) + "_id7"},
                    {8, kLong.substr(0, kMaxNameLength - 4) + "_id8"}}}));

// NameOf may answer before any definitions are set, and the answer can change later.
// SetDefinitions replaces the earlier set instead of adding to it: once only ID 7 is defined, ID 2
// goes back to "body_2".
TEST(BodyNames, IdNamesAreRenamedWhenDefinitionsArrive) {
    BodyNames names;
    EXPECT_EQ(names.NameOf(2), "body_2");
    EXPECT_EQ(names.NameOf(7), "body_7");
    Definitions defs({{"Propeller", 2}});
    names.SetDefinitions(defs.Models());
    EXPECT_EQ(names.NameOf(2), "Propeller");
    EXPECT_EQ(names.NameOf(7), "body_7");
    Definitions fewer({{"Gimbal", 7}});  // a restarted server with other definitions
    names.SetDefinitions(fewer.Models());
    EXPECT_EQ(names.NameOf(7), "Gimbal");
    EXPECT_EQ(names.NameOf(2), "body_2");
}

// Things numbered by place rather than ID (marker sets) follow the same rule
// under their own stem.
TEST(UniqueNames, OtherStemsFollowTheSameRule) {
    std::map<int, std::string> tokens = {{1, TopicToken("Wand", "set")},  {2, TopicToken("wand!", "set")},
                                         {3, TopicToken("9 dots", "set")}, {4, TopicToken("set 1", "set")},
                                         {5, TopicToken("???", "set")}};
    std::map<int, std::string> expected = {
        {1, "Wand"}, {2, "wand"}, {3, "set_9_dots"}, {4, "set_1_id4"}, {5, "set_5"}};
    EXPECT_EQ(UniqueNames(tokens, "set"), expected);
    EXPECT_EQ(UniqueNames({{1, "a"}, {2, "a"}}, "set"), (std::map<int, std::string>{{1, "a"}, {2, "a_id2"}}));
}

}  // namespace
}  // namespace tools
