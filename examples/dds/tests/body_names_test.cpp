// The rule that turns body names into ROS 2 topic-name tokens, and how
// collisions and bodies without definitions are named.
#include "body_names.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dds_bridge {
namespace {

struct TokenCase {
    const char* name;
    const char* token;
};

// GoogleTest finds this overload through the namespace of TokenCase and uses it to show the case
// in failure messages.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << '"' << c.name << "\" -> " << c.token; }

class TopicTokenTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TopicTokenTest, MapsToValidToken) { EXPECT_EQ(TopicToken(GetParam().name), GetParam().token); }

// In "left  - hand" four characters in a row shrink to one underscore. The dash and the bytes of
// the last letter in "Kopf-Ü" do the same, and that underscore is dropped at the end. Both "" and
// "!!!" leave nothing, which gives "body".
INSTANTIATE_TEST_SUITE_P(Names, TopicTokenTest,
                         ::testing::Values(TokenCase{"Turntable", "Turntable"}, TokenCase{"left_hand", "left_hand"},
                                           TokenCase{"left hand", "left_hand"}, TokenCase{"left  - hand", "left_hand"},
                                           TokenCase{"a__b", "a_b"}, TokenCase{" padded ", "padded"},
                                           TokenCase{"_under_", "under"}, TokenCase{"7up", "body_7up"},
                                           TokenCase{"3", "body_3"}, TokenCase{"", "body"}, TokenCase{"!!!", "body"},
                                           TokenCase{"tool/tip", "tool_tip"}, TokenCase{"Kopf-Ü", "Kopf"},
                                           TokenCase{"Stab.2", "Stab_2"}));

TEST(IdToken, PositiveAndNegativeIds) {
    EXPECT_EQ(IdToken(4), "body_4");
    EXPECT_EQ(IdToken(0), "body_0");
    EXPECT_EQ(IdToken(-2), "body_m2");
    // The smallest int, written as a subtraction because 2147483648 is no int literal. It checks
    // that IdToken negates in a wider type.
    EXPECT_EQ(IdToken(-2147483647 - 1), "body_m2147483648");
}

struct PrefixCase {
    const char* prefix;
    bool valid;
};

void PrintTo(const PrefixCase& c, std::ostream* os) { *os << '"' << c.prefix << (c.valid ? "\" valid" : "\" invalid"); }

class PrefixTest : public ::testing::TestWithParam<PrefixCase> {};

// Checks only whether a problem is reported, not how it is worded.
TEST_P(PrefixTest, AcceptsOnlyValidTokens) { EXPECT_EQ(PrefixProblem(GetParam().prefix).empty(), GetParam().valid); }

INSTANTIATE_TEST_SUITE_P(Prefixes, PrefixTest,
                         ::testing::Values(PrefixCase{"", true}, PrefixCase{"tirzel", true},
                                           PrefixCase{"lab/mocap_1", true}, PrefixCase{"/tirzel", false},
                                           PrefixCase{"tirzel/", false}, PrefixCase{"a//b", false},
                                           PrefixCase{"9lab", false}, PrefixCase{"my lab", false}));

// Definitions built from (name, ID) pairs; an ID below -1000 makes a marker set.
class Definitions {
public:
    // The models point into this object's own entries and arrays, so it must stay in place,
    // uncopied, while they are in use. The parameter hides the member of the same name and has
    // been moved from, hence this-> in the body.
    explicit Definitions(std::vector<std::pair<std::string, int>> entries) : entries(std::move(entries)) {
        for (std::size_t m = 0; m < this->entries.size(); ++m) {
            sModelDef& model = models.Models[m];
            model.szName = &this->entries[m].first[0];
            // A marker set keeps the zero nNamedValues from the initializer of models, so
            // ModelBodyId finds no ID in it.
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
    // Writable arrays, since ValueNames takes pointers to non-const char and a string literal
    // would not convert.
    char idText[3] = {'I', 'D', '\0'};
    char* idName[1] = {idText};
    sMocapModels models{};
};

TEST(BodyNames, NamesFromDefinitionsAndIdsForTheRest) {
    BodyNames names;
    Definitions defs({{"Wand", -5000}, {"Turntable", 1}, {"Gimbal arm", 3}});
    names.SetDefinitions(defs.Models());
    EXPECT_EQ(names.NameOf(1), "Turntable");
    EXPECT_EQ(names.NameOf(3), "Gimbal_arm");
    EXPECT_EQ(names.NameOf(2), "body_2");  // in no definition
    EXPECT_TRUE(names.Defined(3));
    // Asking for the name of 2 made it known but not defined: Defined looks at the definitions
    // alone.
    EXPECT_FALSE(names.Defined(2));
}

TEST(BodyNames, CollisionsGoToTheSmallerIdThenSuffixes) {
    BodyNames names;
    // The first three names all reduce to "arm_left". They are listed out of ID order to show that
    // 4, 6 and 9 are served by ID and not by position.
    Definitions defs({{"arm left", 9}, {"arm-left", 4}, {"arm left!", 6}, {"body_5", 12}});
    names.SetDefinitions(defs.Models());
    EXPECT_EQ(names.NameOf(4), "arm_left");
    EXPECT_EQ(names.NameOf(6), "arm_left_2");
    EXPECT_EQ(names.NameOf(9), "arm_left_3");
    EXPECT_EQ(names.NameOf(12), "body_5");
    // Body 5 is first seen here, and its ID name is already held by body 12, so it takes the first
    // free suffix.
    EXPECT_EQ(names.NameOf(5), "body_5_2");  // an ID name yields to a defined one
}

TEST(BodyNames, IdNamesAreRenamedWhenDefinitionsArrive) {
    BodyNames names;
    EXPECT_EQ(names.NameOf(2), "body_2");
    EXPECT_EQ(names.NameOf(7), "body_7");
    Definitions defs({{"Propeller", 2}});
    // Body 2 moves from the seen IDs to the definitions, while 7 stays among the seen ones and
    // keeps its name.
    names.SetDefinitions(defs.Models());
    EXPECT_EQ(names.NameOf(2), "Propeller");
    EXPECT_EQ(names.NameOf(7), "body_7");
    Definitions fewer({{"Gimbal", 7}});  // a restarted server with other definitions
    names.SetDefinitions(fewer.Models());
    EXPECT_EQ(names.NameOf(7), "Gimbal");
    // The new definitions replaced the old ones, so 2 is in neither list until this call adds it
    // again under its ID name.
    EXPECT_EQ(names.NameOf(2), "body_2");
}

}  // namespace
}  // namespace dds_bridge
