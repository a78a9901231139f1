// The stream counter: sequences of frame numbers as a network or a replay
// delivers them, and the counts each must give.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "internal/tirzel_codec.h"

namespace {

using tzl_codec::FrameCounter;
using tzl_codec::FrameOrder;

constexpr int kNewRun = INT_MIN;  // in a sequence: the replay starts again here

std::vector<int> Range(int first, int last, const std::function<bool(int)>& lost = nullptr) {
    std::vector<int> numbers;
    for (int number = first; number <= last; ++number)
        if (!lost || !lost(number)) numbers.push_back(number);
    return numbers;
}

std::vector<int> Joined(std::vector<std::vector<int>> parts) {
    std::vector<int> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Frames 1..count, each moved `places` later every `every` frames.
std::vector<int> MovedLate(int count, int every, int places) {
    std::vector<int> numbers = Range(1, count);
    for (int at = every - 1; at + places < count; at += every)
        std::rotate(numbers.begin() + at, numbers.begin() + at + 1, numbers.begin() + at + places + 1);
    return numbers;
}

// Frames 1..count sent 1 ms apart, each delayed 50 to 150 ms: the order a
// 1 kHz stream arrives in through 100 +- 50 ms of jitter.  Frames with
// lost(number) never arrive; repeated(number) arrive twice, the copy
// delayed on its own.
std::vector<int> Jittered(int count, const std::function<bool(int)>& lost,
                          const std::function<bool(int)>& repeated, unsigned seed = 7) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> delay(50.0, 150.0);
    std::vector<std::pair<double, int>> arrivals;
    for (int number = 1; number <= count; ++number) {
        if (lost(number)) continue;
        arrivals.emplace_back(number + delay(random), number);
        if (repeated(number)) arrivals.emplace_back(number + delay(random), number);
    }
    std::sort(arrivals.begin(), arrivals.end());
    std::vector<int> numbers;
    for (auto& arrival : arrivals) numbers.push_back(arrival.second);
    return numbers;
}

// Each frame whose number is a multiple of `every` comes twice in a row.
std::vector<int> WithRepeats(const std::vector<int>& numbers, int every) {
    std::vector<int> repeated;
    for (int number : numbers) {
        repeated.push_back(number);
        if (number % every == 0) repeated.push_back(number);
    }
    return repeated;
}

bool Never(int) { return false; }

struct Expected {
    long long received, missing, late, duplicated, restarts;
    long long published;  // frames counted Newest: what a publisher passes on
    int newest;
};

struct Case {
    std::string name;
    std::vector<int> numbers;
    Expected expected;
};

std::vector<Case> Cases() {
    auto tenthLost = [](int n) { return n % 10 == 5; };
    auto otherTenthLost = [](int n) { return n % 10 == 3; };
    return {
        {"InOrder", Range(1, 100), {100, 0, 0, 0, 0, 100, 100}},
        {"StartsAnywhere", Range(5000, 5099), {100, 0, 0, 0, 0, 100, 5099}},
        {"Loss", Range(1, 100, tenthLost), {90, 10, 0, 0, 0, 90, 100}},
        {"OutageCountsEverySkippedNumber", Joined({Range(1, 10), Range(5011, 5020)}),
         {20, 5000, 0, 0, 0, 20, 5020}},
        // Every 10th frame four places late: late, never missing, and the
        // frames after it are not counted missing again.
        {"ReorderByFourPlaces", MovedLate(100, 10, 4), {100, 0, 9, 0, 0, 91, 100}},
        {"FirstFramesSwapped", {2, 1, 3, 4}, {4, 0, 1, 0, 0, 3, 4}},
        {"LateAfterLoss", {1, 2, 4, 6, 3, 7}, {6, 1, 1, 0, 0, 5, 7}},
        {"Duplicates", {1, 2, 2, 3, 4, 4, 4, 5, 3}, {9, 0, 0, 4, 0, 5, 5}},
        // A new server counts again from 1: the first three of its frames
        // are held back until they prove the restart, then counted as its own.
        {"Restart", Joined({Range(1, 300), Range(1, 100)}), {400, 0, 0, 0, 1, 397, 100}},
        // The new server's frame 5 was lost in the old run: counted late at
        // first, it is one of the new run's own once the restart is known.
        {"RestartWithLoss", Joined({Range(1, 300, tenthLost), Range(1, 100, otherTenthLost)}),
         {360, 40, 0, 0, 1, 356, 100}},
        // A listener that joined the old run late has never seen the new numbers.
        // Its numbers lie outside the run, so two frames prove the restart.
        {"RestartBelowWhereTheRunBegan", Joined({Range(1000, 1300), Range(1, 100)}), {401, 0, 0, 0, 1, 400, 100}},
        // Past the remembered window a fall is proven by one more frame.
        {"RestartFromFarAhead", Joined({Range(1, 40000), Range(1, 10)}), {40010, 0, 0, 0, 1, 40009, 10}},
        {"StrayFrameFromLongAgo", Joined({Range(1, 40000), {5}, Range(40001, 40010)}),
         {40011, 0, 0, 1, 0, 40010, 40010}},
        {"ReplayLoop", Joined({Range(1, 50), {kNewRun}, Range(1, 50), {kNewRun}, Range(1, 50)}),
         {150, 0, 0, 0, 0, 150, 50}},
        // Every 5th frame twice and every 10th three places late.
        {"RepeatedAndLate", WithRepeats(MovedLate(100, 10, 3), 5), {120, 0, 9, 20, 0, 91, 100}},
    };
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FrameCounterCases : public testing::TestWithParam<Case> {};

TEST_P(FrameCounterCases, CountsTheSequence) {
    FrameCounter counter;
    long long published = 0;
    for (int number : GetParam().numbers) {
        if (number == kNewRun)
            counter.StartNewRun();
        else if (counter.Count(number) == FrameOrder::Newest)
            ++published;
    }
    const tzl_codec::FrameCounts& got = counter.Counts();
    const Expected& want = GetParam().expected;
    EXPECT_EQ(got.received, want.received);
    EXPECT_EQ(got.missing, want.missing);
    EXPECT_EQ(got.late, want.late);
    EXPECT_EQ(got.duplicated, want.duplicated);
    EXPECT_EQ(got.restarts, want.restarts);
    EXPECT_EQ(published, want.published);
    EXPECT_EQ(got.newest, want.newest);
}

INSTANTIATE_TEST_SUITE_P(Sequences, FrameCounterCases, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// What a frame is counted as, frame by frame, around a restart: nothing of
// the new run is ever out of order once the restart is known.
TEST(FrameCounter, RestartHoldsBackOnlyTheFramesThatProveIt) {
    FrameCounter counter;
    for (int number : Range(1, 300)) counter.Count(number);
    std::vector<FrameOrder> orders;
    for (int number : Range(1, 10)) orders.push_back(counter.Count(number));
    std::vector<FrameOrder> want(10, FrameOrder::Newest);
    want[0] = want[1] = want[2] = FrameOrder::Duplicate;
    EXPECT_EQ(orders, want);
    EXPECT_EQ(counter.Counts().restarts, 1);
}

// 20000 frames at 1 kHz through 100 +- 50 ms of jitter, with loss and
// every 5th frame repeated: each frame is late exactly when a higher number
// came before it, and delivered + missing is what was sent.
TEST(FrameCounter, HeavyJitterKeepsEveryCountTrue) {
    auto lost = [](int n) { return n > 500 && n < 19500 && n % 20 == 0; };
    auto repeated = [](int n) { return n % 5 == 0; };
    for (bool withLossAndRepeats : {false, true}) {
        SCOPED_TRACE(withLossAndRepeats ? "with loss and repeats" : "every frame once");
        std::vector<int> numbers =
            withLossAndRepeats ? Jittered(20000, lost, repeated) : Jittered(20000, Never, Never);
        FrameCounter counter;
        std::vector<bool> seen(20001, false);
        int highest = 0;
        long long expectLate = 0, expectRepeats = 0, published = 0;
        for (int number : numbers) {
            if (seen[number]) ++expectRepeats;
            else if (number < highest) ++expectLate;
            seen[number] = true;
            highest = std::max(highest, number);
            if (counter.Count(number) == FrameOrder::Newest) ++published;
        }
        const tzl_codec::FrameCounts& got = counter.Counts();
        EXPECT_EQ(got.Delivered() + got.missing, 20000);
        EXPECT_EQ(got.late, expectLate);
        EXPECT_EQ(got.duplicated, expectRepeats);
        EXPECT_EQ(got.restarts, 0);
        EXPECT_EQ(published + got.late + got.duplicated, got.received);
        EXPECT_GT(got.late, 10000);  // the jitter reorders most frames
    }
}

// A new server that starts while the network still reorders: its first
// frames arrive shuffled, and the restart is found all the same.
TEST(FrameCounter, RestartUnderJitter) {
    auto lost = [](int n) { return n > 500 && n < 2500 && n % 20 == 0; };
    auto repeated = [](int n) { return n % 20 == 0; };
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        FrameCounter counter;
        for (int number : Jittered(3000, lost, repeated, seed)) counter.Count(number);
        for (int number : Jittered(3000, lost, repeated, seed + 100)) counter.Count(number);
        const tzl_codec::FrameCounts& got = counter.Counts();
        EXPECT_EQ(got.restarts, 1);
        EXPECT_EQ(got.Delivered() + got.missing, 6000);
    }
}

}  // namespace
