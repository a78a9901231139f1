// The ledger of request copies and round trips behind the reply hand-off.
#include "client/reply_ledger.h"

#include <algorithm>

namespace tzl {

namespace {

using Duration = ReplyLedger::Duration;
using std::chrono::milliseconds;

constexpr Duration kLongestResendWait = milliseconds(1000);
constexpr Duration kShortestHorizon = milliseconds(1000);
constexpr Duration kLongestHorizon = milliseconds(5000);
// Before any round trip is measured: how long a reply is expected to take
// at the most when a new request settles.
constexpr Duration kUnmeasuredLongest = milliseconds(250);
constexpr Duration kMargin = milliseconds(5);

}  // namespace

void ReplyLedger::Begin() {
    ++current_;
    copiesOfCurrent_ = 0;
    waiting_ = true;
}

void ReplyLedger::Sent(Clock::time_point now) {
    if (out_.size() >= kMostCopiesOut) out_.pop_front();
    out_.push_back({current_, now});
    ++copiesOfCurrent_;
}

bool ReplyLedger::Claim(Clock::time_point now) {
    ForgetExpired(now);
    if (out_.empty()) return false;  // owed to no copy: a duplicate, or the reply to a forgotten copy
    Copy oldest = out_.front();
    out_.pop_front();
    if (!waiting_ || oldest.request != current_) return false;
    waiting_ = false;
    // Only a request sent once says for sure how long its answer took: with
    // several copies out, the answer may belong to a later one, and counting
    // from the first would make every wait longer than the network needs.
    if (copiesOfCurrent_ == 1) Measure(std::chrono::duration_cast<Duration>(now - oldest.sent));
    answered_ = true;
    lastAnswer_ = now;
    return true;
}

void ReplyLedger::End() { waiting_ = false; }

void ReplyLedger::AddRoundTrip(Duration sample) { Measure(sample); }

// Smoothed round trip and its variation as TCP keeps them (gains 1/8 and
// 1/4), and the last few samples for the shortest and longest.
void ReplyLedger::Measure(Duration sample) {
    if (!measured_) {
        smoothed_ = sample;
        variation_ = sample / 2;
        measured_ = true;
    } else {
        Duration deviation = smoothed_ > sample ? smoothed_ - sample : sample - smoothed_;
        variation_ = (3 * variation_ + deviation) / 4;
        smoothed_ = (7 * smoothed_ + sample) / 8;
    }
    recent_[nextRecent_] = sample;
    nextRecent_ = (nextRecent_ + 1) % kRecent;
    recentCount_ = std::min(recentCount_ + 1, kRecent);
}

Duration ReplyLedger::Shortest() const { return *std::min_element(recent_, recent_ + recentCount_); }

Duration ReplyLedger::Longest() const { return *std::max_element(recent_, recent_ + recentCount_); }

Duration ReplyLedger::WaitBeforeResend(Duration least, int resent) const {
    Duration wait = least;
    if (measured_) wait = std::max({least, smoothed_ + 4 * variation_, Longest() * 5 / 4});
    for (int i = 0; i < resent && wait < kLongestResendWait; ++i) wait *= 2;
    return std::max(least, std::min(wait, kLongestResendWait));
}

Duration ReplyLedger::Horizon() const {
    if (!measured_) return kShortestHorizon;
    return std::min(std::max(kShortestHorizon, 4 * Longest()), kLongestHorizon);
}

Duration ReplyLedger::LongestExpected() const {
    return measured_ ? Longest() * 3 / 2 + kMargin : kUnmeasuredLongest;
}

Duration ReplyLedger::Settle(Clock::time_point now) {
    ForgetExpired(now);
    Clock::time_point until = now;
    // A duplicate of the last answer trails it by at most the spread of the round trips.
    if (answered_) until = std::max(until, lastAnswer_ + (Longest() - Shortest()));
    for (std::size_t i = 0; i < out_.size(); ++i) until = std::max(until, out_.at(i).sent + LongestExpected());
    return std::min(std::chrono::duration_cast<Duration>(until - now), Horizon());
}

int ReplyLedger::Owed(Clock::time_point now) {
    ForgetExpired(now);
    int owed = 0;
    for (std::size_t i = 0; i < out_.size(); ++i)
        if (!waiting_ || out_.at(i).request != current_) ++owed;
    return owed;
}

void ReplyLedger::ForgetExpired(Clock::time_point now) {
    while (!out_.empty() && out_.front().sent + Horizon() < now) out_.pop_front();
}

}  // namespace tzl
