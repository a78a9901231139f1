// The stream counter through the C interface: the same counts as the tools
// give, and null handles refused.
#include <gtest/gtest.h>

#include <vector>

#include "tirzel.h"

namespace {

// Feeds a fixed run of frame numbers to one counter, checks the order returned for each and then
// the totals. The order is given at once, while the totals can be revised later: 1, 2 and 3 of the
// new sender come back as duplicates until 4 shows a restart. A second test covers null arguments.
TEST(CFrameCounter, CountsLateRepeatedAndRestartedFrames) {
    tzl_frame_counter* counter = nullptr;
    ASSERT_EQ(tzl_frame_counter_open(&counter), TZL_OK);
    // 1..6 with 4 two places late and 5 twice, then a new sender from 1.
    std::vector<int> numbers = {1, 2, 3, 5, 6, 4, 5, 7, 1, 2, 3, 4, 5};
    std::vector<int> orders;
    for (int number : numbers) orders.push_back(tzl_frame_counter_count(counter, number));
    std::vector<int> want = {TZL_FRAME_NEWEST, TZL_FRAME_NEWEST,    TZL_FRAME_NEWEST,    TZL_FRAME_NEWEST,
                             TZL_FRAME_NEWEST, TZL_FRAME_LATE,      TZL_FRAME_DUPLICATE, TZL_FRAME_NEWEST,
                             TZL_FRAME_DUPLICATE, TZL_FRAME_DUPLICATE, TZL_FRAME_DUPLICATE, TZL_FRAME_NEWEST,
                             TZL_FRAME_NEWEST};
    EXPECT_EQ(orders, want);
    tzl_frame_counts counts;
    ASSERT_EQ(tzl_frame_counter_read(counter, &counts), TZL_OK);
    EXPECT_EQ(counts.received, 13);
    // The first sender delivers 1 to 7 and the second 1 to 5, so 7 + 5 = 12. Only the repeated 5
    // stays a duplicate; the three provisional ones now belong to the new run.
    EXPECT_EQ(counts.delivered, 12);
    EXPECT_EQ(counts.missing, 0);
    EXPECT_EQ(counts.late, 1);
    EXPECT_EQ(counts.duplicated, 1);
    EXPECT_EQ(counts.restarts, 1);
    EXPECT_EQ(counts.newest, 5);

    // Once told of the new run, the counter takes 1 as newest immediately, and the earlier totals
    // stay.
    tzl_frame_counter_new_run(counter);  // a replay from its start again
    EXPECT_EQ(tzl_frame_counter_count(counter, 1), TZL_FRAME_NEWEST);
    ASSERT_EQ(tzl_frame_counter_read(counter, &counts), TZL_OK);
    EXPECT_EQ(counts.restarts, 1);
    EXPECT_EQ(counts.duplicated, 1);
    tzl_frame_counter_free(counter);
}

TEST(CFrameCounter, NullHandlesAreRefused) {
    tzl_frame_counts counts;
    EXPECT_EQ(tzl_frame_counter_open(nullptr), TZL_E_ARGUMENT);
    EXPECT_EQ(tzl_frame_counter_count(nullptr, 1), -1);
    EXPECT_EQ(tzl_frame_counter_read(nullptr, &counts), TZL_E_ARGUMENT);
    tzl_frame_counter* counter = nullptr;
    ASSERT_EQ(tzl_frame_counter_open(&counter), TZL_OK);
    EXPECT_EQ(tzl_frame_counter_read(counter, nullptr), TZL_E_ARGUMENT);
    // These calls return nothing, so the test passes here by not crashing.
    tzl_frame_counter_new_run(nullptr);
    tzl_frame_counter_free(counter);
    tzl_frame_counter_free(nullptr);
}

}  // namespace
