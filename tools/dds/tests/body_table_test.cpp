// Which bodies keep a pose writer when a server sends more bodies, or
// ever-new body IDs, than the bridge keeps writers for.
#include "body_table.h"

#include <cstdint>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace dds_bridge {
namespace {

// Three places, two replacements a second; keeps the writers the way the
// bridge does and checks that the outcomes agree with them.
class BodyTableTest : public ::testing::Test {
protected:
    // One frame with these bodies at `seconds`; the IDs that found no place.
    std::set<int> Frame(const std::vector<int>& ids, double seconds) {
        ++frame;
        std::set<int> refused;
        for (int id : ids) {
            BodyTable::Outcome outcome = table.See(id, frame, seconds);
            Apply(id, outcome);
            crowded = crowded || outcome.crowded;
            if (!outcome.placed) refused.insert(id);
        }
        return refused;
    }
    void Define(int id) { Apply(id, table.Define(id, frame)); }

    void Apply(int id, const BodyTable::Outcome& outcome) {
        std::size_t erased = outcome.dropped ? writers.erase(outcome.droppedId) : 1;
        EXPECT_EQ(erased, 1u) << outcome.droppedId << " had no writer";
        bool inserted = !outcome.added || writers.insert(id).second;
        EXPECT_TRUE(inserted) << id << " had a writer already";
        EXPECT_EQ(outcome.placed, writers.count(id) == 1) << id;
        EXPECT_LE(writers.size(), 3u);
    }

    BodyTable table{3, 2};
    std::uint64_t frame = 0;
    std::set<int> writers;
    bool crowded = false;
};

TEST_F(BodyTableTest, BodiesGetPlacesWhileThereIsRoom) {
    EXPECT_EQ(Frame({1, 2}, 0), std::set<int>{});
    EXPECT_EQ(Frame({3, 1}, 0), std::set<int>{});
    EXPECT_EQ(writers, (std::set<int>{1, 2, 3}));
    EXPECT_FALSE(crowded);
}

TEST_F(BodyTableTest, EverNewIdsChangeNothingOnceFull) {
    Frame({1, 2, 3}, 0);
    int next = 100;
    for (int f = 0; f < 50; ++f) {
        std::vector<int> ids{1, next, next + 1};
        next += 2;
        EXPECT_EQ(Frame(ids, f * 0.01), (std::set<int>{ids[1], ids[2]}));
    }
    EXPECT_EQ(writers, (std::set<int>{1, 2, 3}));
    EXPECT_TRUE(crowded);
}

TEST_F(BodyTableTest, ANewcomerSeenAgainTakesThePlaceOfTheBodySeenLeastRecently) {
    Frame({1, 2, 3}, 0);
    Frame({1}, 0);  // 2 is now the body seen least recently
    EXPECT_EQ(Frame({4}, 0), std::set<int>{4});
    EXPECT_EQ(Frame({4}, 0), std::set<int>{});
    EXPECT_EQ(writers, (std::set<int>{1, 3, 4}));
}

TEST_F(BodyTableTest, NoBodyOfTheFrameBeingWrittenLosesItsPlace) {
    Frame({1, 2, 3}, 0);
    Frame({1, 2, 3, 4}, 0);
    EXPECT_EQ(Frame({1, 2, 3, 4}, 0), std::set<int>{4});
    EXPECT_EQ(writers, (std::set<int>{1, 2, 3}));
}

TEST_F(BodyTableTest, ReplacementsAreLimitedPerSecond) {
    Frame({1, 2, 3}, 0);
    Frame({4, 5, 6}, 10);
    EXPECT_EQ(Frame({4, 5, 6}, 10), std::set<int>{6});  // two a second
    EXPECT_EQ(Frame({6}, 10.2), std::set<int>{6});
    EXPECT_EQ(Frame({6}, 10.5), std::set<int>{});  // one more after half a second
    EXPECT_EQ(writers, (std::set<int>{4, 5, 6}));
}

TEST_F(BodyTableTest, NewcomersAreRememberedForAsManyOthersAsThereArePlaces) {
    Frame({1, 2, 3}, 0);
    Frame({10, 11, 12}, 1);
    Frame({13}, 2);  // 10 is forgotten
    EXPECT_EQ(Frame({10}, 3), std::set<int>{10});  // a newcomer again: 11 is forgotten
    EXPECT_EQ(Frame({12}, 4), std::set<int>{});
    EXPECT_EQ(writers, (std::set<int>{2, 3, 12}));
}

TEST_F(BodyTableTest, DefinedBodiesGetAPlaceAtOnce) {
    Frame({1, 2, 3}, 0);
    Frame({2, 3}, 0);
    Define(7);
    Define(2);
    EXPECT_EQ(writers, (std::set<int>{2, 3, 7}));
    EXPECT_EQ(Frame({7}, 0), std::set<int>{});
}

}  // namespace
}  // namespace dds_bridge
