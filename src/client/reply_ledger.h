// Which reply answers which request.  Replies carry no request number, so
// the client keeps a ledger of the copies of requests it has sent and takes
// each reply as the answer to the oldest copy still out: a reply to a copy
// of an earlier request is late and is dropped, never handed to the request
// that waits now.  The ledger also measures round trips, so that a request
// is sent again only when an answer has become unlikely, and says how long
// a new request waits for late replies and duplicates of earlier ones to
// come in first.
//
// What it cannot tell apart: a reply the network duplicated, or one that
// overtook the replies to earlier copies by more than the round trips seen
// so far, can still be taken as the answer of the request that waits.
//
// Not locked: the ReplyMailbox holds it under its own lock.  Times are
// passed in, so that the rules can be played without a clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>

namespace tzl {

class ReplyLedger {
public:
    using Clock = std::chrono::steady_clock;
    using Duration = std::chrono::microseconds;

    // A new request: from now on its copies are the ones a reply may answer.
    void Begin();
    // One copy of the current request has been sent.
    void Sent(Clock::time_point now);
    // A reply arrived: true when it answers the current request, which is
    // then over.  False for a reply owed to a copy of an earlier request (or
    // to another copy of an answered one), and for a reply no copy is owed.
    bool Claim(Clock::time_point now);
    // The current request gave up: replies to its copies are late from now on.
    void End();
    // A round trip measured elsewhere (the ping's).
    void AddRoundTrip(Duration sample);

    // How long to wait for an answer before sending a copy again: at least
    // `least`, and longer when the round trips measured make an answer
    // within `least` unlikely; doubled for each copy already sent again, so
    // that a request whose round trip was never measured still outwaits a
    // slow server (up to a second a wait).
    Duration WaitBeforeResend(Duration least, int resent = 0) const;
    // How long a new request holds back its first send, so that the replies
    // still owed and the duplicates of the last answer arrive before it.
    Duration Settle(Clock::time_point now);
    // Copies whose replies are still owed (expired ones are forgotten).
    int Owed(Clock::time_point now);

    // Copies remembered at most; older ones are forgotten first.
    static constexpr std::size_t kMostCopiesOut = 64;

private:
    struct Copy {
        uint64_t request;
        Clock::time_point sent;
    };
    // The copies still out, oldest first, in a fixed ring: the ledger never
    // allocates, so a client starts and asks without touching the heap.
    class Copies {
    public:
        std::size_t size() const { return count_; }
        bool empty() const { return count_ == 0; }
        const Copy& front() const { return slots_[first_]; }
        const Copy& at(std::size_t i) const { return slots_[(first_ + i) % kMostCopiesOut]; }
        void pop_front() {
            first_ = (first_ + 1) % kMostCopiesOut;
            --count_;
        }
        void push_back(const Copy& copy) { slots_[(first_ + count_++) % kMostCopiesOut] = copy; }

    private:
        Copy slots_[kMostCopiesOut] = {};
        std::size_t first_ = 0;
        std::size_t count_ = 0;
    };
    void ForgetExpired(Clock::time_point now);
    void Measure(Duration sample);
    // How long a reply may take before its copy is taken as lost.
    Duration Horizon() const;
    // How long a reply is expected to take at the most.
    Duration LongestExpected() const;
    Duration Shortest() const;
    Duration Longest() const;

    static constexpr int kRecent = 16;  // round trips kept for the shortest and longest

    Copies out_;  // oldest first
    uint64_t current_ = 0;
    int copiesOfCurrent_ = 0;
    bool waiting_ = false;
    bool measured_ = false;
    Duration smoothed_{0};
    Duration variation_{0};
    Duration recent_[kRecent] = {};
    int recentCount_ = 0;
    int nextRecent_ = 0;
    bool answered_ = false;  // lastAnswer_ holds when the last answer came
    Clock::time_point lastAnswer_{};
};

}  // namespace tzl
