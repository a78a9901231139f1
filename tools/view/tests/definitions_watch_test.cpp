// When a client asks for the model definitions again: a frame that names a
// marker set or a rigid-body ID the definitions lack, at most once a second.
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "definitions_watch.h"

namespace {

// Definitions as a server application fills them: texts and arrays it owns.
// A body is a model with the named value "ID"; a set is a model without.
class TestModels {
public:
    TestModels& Set(const std::string& name) { return Add(name, {"MarkerCount"}, {3}); }
    TestModels& Body(const std::string& name, int id) { return Add(name, {"MarkerCount", "ID"}, {4, id}); }
    const sMocapModels& Models() const { return models; }

private:
    struct Storage {
        std::string name;
        std::vector<std::string> valueNames;
        std::vector<char*> valueNamePointers;
        std::vector<int> values;
    };
    TestModels& Add(const std::string& name, std::vector<std::string> valueNames, std::vector<int> values) {
        storage.push_back(std::make_shared<Storage>(Storage{name, std::move(valueNames), {}, std::move(values)}));
        Storage& s = *storage.back();
        for (std::string& text : s.valueNames) s.valueNamePointers.push_back(&text[0]);
        sModelDef& model = models.Models[models.nModels++];
        model.szName = &s.name[0];
        model.nNamedValues = static_cast<int>(s.values.size());
        model.ValueNames = s.valueNamePointers.data();
        model.Values = s.values.data();
        return *this;
    }
    sMocapModels models{};
    std::vector<std::shared_ptr<Storage>> storage;  // shared: a copy points at the same texts
};

std::unique_ptr<sFrameOfMocapData> Frame(const std::vector<std::string>& sets, const std::vector<int>& ids) {
    std::unique_ptr<sFrameOfMocapData> frame(new sFrameOfMocapData{});
    for (const std::string& name : sets)
        std::snprintf(frame->MarkerSets[frame->nMarkerSets++].szName, TZL_MAX_NAMELENGTH, "%s", name.c_str());
    for (int id : ids) frame->RigidBodies[frame->nRigidBodies++].ID = id;
    return frame;
}

const TestModels& Studio() {
    static const TestModels models = TestModels().Set("Wand").Body("Head", 1).Body("Hand", 7);
    return models;
}

struct LackCase {
    const char* name;
    std::vector<std::string> sets;
    std::vector<int> ids;
    bool asks;
};

// Printed in test names and failure messages: the case's name, not its bytes.
void PrintTo(const LackCase& c, std::ostream* os) { *os << c.name; }

class DefinitionsLack : public ::testing::TestWithParam<LackCase> {};

TEST_P(DefinitionsLack, AFrameThatNamesWhatTheDefinitionsLackAsks) {
    tools::DefinitionsWatch watch;
    watch.SetDefinitions(Studio().Models());
    EXPECT_EQ(watch.ShouldAsk(*Frame(GetParam().sets, GetParam().ids), 10.0), GetParam().asks);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, DefinitionsLack,
    ::testing::Values(LackCase{"AllDefined", {"Wand"}, {1, 7}, false},
                      LackCase{"Empty", {}, {}, false},
                      LackCase{"SetNamedLikeABody", {"Head"}, {}, false},
                      LackCase{"NewSet", {"Wand", "Foot"}, {1}, true},
                      LackCase{"NewBody", {"Wand"}, {1, 7, 8}, true},
                      LackCase{"NameDiffersInCase", {"wand"}, {}, true},
                      LackCase{"SetNameIsABodyId", {"1"}, {}, true}),
    [](const ::testing::TestParamInfo<LackCase>& info) { return std::string(info.param.name); });

TEST(DefinitionsWatch, BeforeAnyDefinitionsEveryNamedThingIsLacking) {
    tools::DefinitionsWatch watch;
    EXPECT_FALSE(watch.ShouldAsk(*Frame({}, {}), 0.0));
    EXPECT_TRUE(watch.ShouldAsk(*Frame({}, {3}), 0.0));
}

// A server may change its models while it streams: new definitions replace
// the old ones, so a body they drop counts as lacking again.
TEST(DefinitionsWatch, NewDefinitionsReplaceTheOld) {
    tools::DefinitionsWatch watch;
    watch.SetDefinitions(Studio().Models());
    watch.SetDefinitions(TestModels().Body("Head", 1).Models());
    EXPECT_FALSE(watch.ShouldAsk(*Frame({"Head"}, {1}), 0.0));
    EXPECT_TRUE(watch.ShouldAsk(*Frame({}, {7}), 0.0));
}

TEST(DefinitionsWatch, AsksAtMostOnceAnInterval) {
    tools::DefinitionsWatch watch(1.0);
    watch.SetDefinitions(Studio().Models());
    auto known = Frame({"Wand"}, {1});
    auto unknown = Frame({"Wand"}, {1, 9});
    struct Step {
        double at;
        const sFrameOfMocapData& frame;
        bool asks;
    };
    const Step steps[] = {
        {5.0, *known, false},    // frames that lack nothing use up no request
        {5.1, *unknown, true},   //
        {5.2, *unknown, false},  // the answer may be on its way
        {6.0, *unknown, false},
        {6.1, *unknown, true},   // a second after the last request
        {9.0, *known, false},
        {9.5, *unknown, true},
    };
    for (const Step& step : steps) EXPECT_EQ(watch.ShouldAsk(step.frame, step.at), step.asks) << "at " << step.at;
}

TEST(DefinitionsWatch, OddFramesAndModelsAreReadWithinBounds) {
    TestModels models = TestModels().Body("Head", 1);
    std::string full(TZL_MAX_NAMELENGTH, 'A');
    models.Set(full);
    sMocapModels table = models.Models();
    table.Models[0].ValueNames = nullptr;  // a model whose values are missing is no body
    table.nModels = TZL_MAX_MODELS + 5;    // slots past the ones in use are all null
    tools::DefinitionsWatch watch;
    watch.SetDefinitions(table);

    auto frame = Frame({}, {});
    std::memset(frame->MarkerSets[0].szName, 'A', TZL_MAX_NAMELENGTH);  // a name with no NUL
    frame->nMarkerSets = 1;
    EXPECT_FALSE(watch.ShouldAsk(*frame, 0.0));
    frame->nMarkerSets = -3;
    frame->nRigidBodies = -1;
    EXPECT_FALSE(watch.ShouldAsk(*frame, 0.0));
    frame->nRigidBodies = 1;
    frame->RigidBodies[0].ID = 1;  // Head lost its values: no body has ID 1
    EXPECT_TRUE(watch.ShouldAsk(*frame, 0.0));
}

TEST(DefinitionsWatch, ABodyIdIsTheNamedValueId) {
    int id = 0;
    TestModels models = TestModels().Set("Wand").Body("Head", -4);
    EXPECT_FALSE(tools::DefinedBodyId(models.Models().Models[0], &id));
    ASSERT_TRUE(tools::DefinedBodyId(models.Models().Models[1], &id));
    EXPECT_EQ(id, -4);
}

}  // namespace
