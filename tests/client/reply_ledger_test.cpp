// Which reply the ledger takes as the answer of the waiting request, played
// on a made-up clock: a reply goes to the oldest copy still out, and one
// owed to an earlier request never answers a later one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/reply_ledger.h"

namespace {

using tzl::ReplyLedger;
using std::chrono::milliseconds;

// 'b' begin a request, 's' send a copy, 'e' give up, 'r' a reply arrives
// (answers: whether it must answer the waiting request).
struct Step {
    char op;
    int atMs;
    bool answers = false;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

ReplyLedger::Clock::time_point At(int ms) { return ReplyLedger::Clock::time_point() + milliseconds(ms); }

TEST(ReplyLedger, EachReplyAnswersTheOldestCopyStillOut) {
    const Case cases[] = {
        {"one copy, one reply", {{'b', 0}, {'s', 0}, {'r', 5, true}}},
        {"a reply with no copy out", {{'r', 5}, {'b', 10}, {'s', 10}, {'r', 15, true}}},
        {"a duplicate after the answer",
         {{'b', 0}, {'s', 0}, {'r', 5, true}, {'r', 6}, {'b', 10}, {'s', 10}, {'r', 15, true}}},
        {"the second copy's reply is late for the next request",
         {{'b', 0}, {'s', 0}, {'s', 20}, {'r', 30, true}, {'b', 40}, {'s', 40}, {'r', 50}, {'r', 70, true}}},
        {"every copy of a request that gave up is owed a reply",
         {{'b', 0}, {'s', 0}, {'s', 20}, {'s', 40}, {'e', 60}, {'b', 60}, {'s', 60}, {'r', 70}, {'r', 80}, {'r', 90},
          {'r', 100, true}}},
        {"replies to copies lost long ago are no longer owed",
         {{'b', 0}, {'s', 0}, {'s', 20}, {'e', 40}, {'b', 5000}, {'s', 5000}, {'r', 5010, true}}},
        {"a reply after the request gave up answers nothing",
         {{'b', 0}, {'s', 0}, {'e', 200}, {'r', 250}, {'b', 300}, {'s', 300}, {'r', 310, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyLedger ledger;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.atMs);
            switch (step.op) {
                case 'b': ledger.Begin(); break;
                case 's': ledger.Sent(At(step.atMs)); break;
                case 'e': ledger.End(); break;
                default: EXPECT_EQ(step.answers, ledger.Claim(At(step.atMs)));
            }
        }
    }
}

// A request measured at 100 ms is not sent again after 20 ms; a slow one
// still is, within a second; nothing measured keeps the caller's wait, and
// each copy sent again doubles it.
TEST(ReplyLedger, ResendWaitsFollowTheRoundTrips) {
    struct Timing {
        std::vector<int> roundTripsMs;
        int leastMs;
        int resent;
        int atLeastMs;
        int atMostMs;
    };
    const Timing timings[] = {
        {{}, 20, 0, 20, 20},
        {{1, 1, 1}, 20, 0, 20, 20},
        {{100}, 20, 0, 125, 1000},
        {{100, 150, 200, 120}, 20, 0, 250, 1000},
        {{5000}, 20, 0, 1000, 1000},
        {{10}, 500, 0, 500, 500},
        {{}, 20, 3, 160, 160},
        {{}, 20, 9, 1000, 1000},
    };
    for (const Timing& t : timings) {
        SCOPED_TRACE(testing::PrintToString(t.roundTripsMs));
        ReplyLedger ledger;
        for (int ms : t.roundTripsMs) ledger.AddRoundTrip(milliseconds(ms));
        auto wait = ledger.WaitBeforeResend(milliseconds(t.leastMs), t.resent);
        EXPECT_GE(wait, milliseconds(t.atLeastMs));
        EXPECT_LE(wait, milliseconds(t.atMostMs));
    }
}

// A new request waits for the replies still owed and for duplicates of the
// last answer, within the round trips seen; never without end.
TEST(ReplyLedger, ANewRequestSettlesWhileRepliesToEarlierOnesMayCome) {
    ReplyLedger ledger;
    ledger.AddRoundTrip(milliseconds(100));
    ledger.AddRoundTrip(milliseconds(300));
    EXPECT_EQ(milliseconds(0), ledger.Settle(At(0))) << "nothing out, nothing answered";

    ledger.Begin();
    ledger.Sent(At(1000));
    ASSERT_TRUE(ledger.Claim(At(1200)));
    auto afterAnswer = ledger.Settle(At(1200));
    EXPECT_GE(afterAnswer, milliseconds(150)) << "a duplicate may trail the answer by the spread of round trips";
    EXPECT_LE(afterAnswer, milliseconds(250));
    EXPECT_EQ(milliseconds(0), ledger.Settle(At(1500)));

    ledger.Begin();
    ledger.Sent(At(2000));
    ledger.Sent(At(2400));
    ASSERT_TRUE(ledger.Claim(At(2450)));
    EXPECT_EQ(1, ledger.Owed(At(2450)));
    auto whileOwed = ledger.Settle(At(2450));
    EXPECT_GE(whileOwed, milliseconds(300)) << "the second copy's reply may still come";
    EXPECT_LE(whileOwed, milliseconds(2000));
    EXPECT_EQ(0, ledger.Owed(At(2400 + 6000))) << "a copy lost long ago is forgotten";
}

}  // namespace
