// Counting a stream's frame numbers (tzl_codec::FrameCounter).
//
// The counter remembers which of the last kWindow numbers below the newest
// have arrived, so that a frame behind the newest is told apart as late (its
// number was counted missing and is taken off) or repeated.  A sender that
// starts again from lower numbers shows up as a streak of frames, one after
// the other, whose numbers lie close together, deeper behind the newest than
// the network has reordered, and have mostly arrived before (two suffice
// when they lie outside the run); once the
// streak proves it, the streak's frames are counted again as the first
// frames of a new run.
#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <vector>

#include "internal/tirzel_codec.h"

namespace tzl_codec {
namespace {

constexpr long long kWindow = 1 << 15;  // numbers behind the newest whose arrival is remembered
// How far a streak's numbers may lie from its first: a new sender's frames
// may be lost or reordered too.
constexpr long long kStreakSpan = 256;
constexpr std::size_t kStreakLimit = 8;  // members a streak may gather before it is given up
// Repeated numbers in one streak of consecutive arrivals that prove a
// restart.  Duplication and reordering in the network give scattered
// repeats no deeper than its reordering, and any frame that does not
// continue a streak ends it.
constexpr int kRepeatsForRestart = 4;
// A fall outside the run (past the window, or far below the run's first
// number) is proven by the next frame continuing from it; a single stray
// frame from long ago is not.
constexpr std::size_t kOutsideFramesForRestart = 2;

// What a streak's frames added to the counts, taken off again when the
// streak turns out to be a new run.
struct Tally {
    long long received = 0, missing = 0, late = 0, duplicated = 0;
};

}  // namespace

struct FrameCounter::State {
    FrameCounts counts;
    std::vector<std::uint64_t> arrived = std::vector<std::uint64_t>(kWindow / 64);
    bool inRun = false;
    int runFirst = 0;
    // How far behind the newest a late frame has come in this run: the
    // network's reordering, which a restart's fall must exceed.
    long long lateDepth = 0;

    std::vector<int> streak;  // numbers that fell deep behind the newest, in arrival order
    int streakRepeats = 0;
    bool streakOutside = false;  // it began outside the run: past the window or far below its first
    long long streakLateDepth = 0;  // the late members' depth, the run's own if no restart follows
    Tally streakTally;

    static std::size_t Slot(int number) { return static_cast<std::uint32_t>(number) % kWindow; }
    bool Arrived(int number) const { return (arrived[Slot(number) / 64] >> (Slot(number) % 64)) & 1u; }
    void Mark(int number, bool on) {
        std::uint64_t bit = std::uint64_t{1} << (Slot(number) % 64);
        if (on)
            arrived[Slot(number) / 64] |= bit;
        else
            arrived[Slot(number) / 64] &= ~bit;
    }
    long long Behind(int number) const { return static_cast<long long>(counts.newest) - number; }

    void BeginRun(int number) {
        std::fill(arrived.begin(), arrived.end(), 0);
        inRun = true;
        runFirst = number;
        lateDepth = 0;
        counts.newest = number;
        Mark(number, true);
    }

    void Advance(int number) {
        long long step = static_cast<long long>(number) - counts.newest;
        if (step > 1) {
            ++counts.gaps;
            counts.missing += step - 1;
        }
        if (step >= kWindow) {
            std::fill(arrived.begin(), arrived.end(), 0);
        } else {
            for (long long skipped = counts.newest + 1LL; skipped < number; ++skipped)
                Mark(static_cast<int>(skipped), false);
        }
        counts.newest = number;
        Mark(number, true);
    }

    // Counts one frame within the current run, without looking for a restart.
    FrameOrder Classify(int number) {
        ++counts.received;
        if (!inRun) {
            BeginRun(number);
            return FrameOrder::Newest;
        }
        long long behind = Behind(number);
        if (behind < 0) {
            Advance(number);
            return FrameOrder::Newest;
        }
        if (behind >= kWindow || Arrived(number)) {
            ++counts.duplicated;
            return FrameOrder::Duplicate;
        }
        Mark(number, true);
        ++counts.late;
        // A number below the run's first was never counted missing.
        if (number >= runFirst) --counts.missing;
        return FrameOrder::Late;
    }

    void ForgetStreak() {
        lateDepth = std::max(lateDepth, streakLateDepth);
        streakLateDepth = 0;
        streak.clear();
        streakRepeats = 0;
        streakOutside = false;
        streakTally = Tally{};
    }

    bool Deep(long long behind) const { return behind > lateDepth; }
    bool Continues(int number, long long behind) const {
        return !streak.empty() && Deep(behind) &&
               std::llabs(static_cast<long long>(number) - streak.front()) <= kStreakSpan;
    }

    void Join(int number, bool repeat, const FrameCounts& before) {
        streak.push_back(number);
        if (repeat) ++streakRepeats;
        streakTally.received += counts.received - before.received;
        streakTally.missing += counts.missing - before.missing;
        streakTally.late += counts.late - before.late;
        streakTally.duplicated += counts.duplicated - before.duplicated;
    }

    bool RestartProven() const {
        return streakOutside ? streak.size() >= kOutsideFramesForRestart : streakRepeats >= kRepeatsForRestart;
    }

    // The streak's frames were the first of a new run: count them again as such.
    FrameOrder Restart() {
        counts.received -= streakTally.received;
        counts.missing -= streakTally.missing;
        counts.late -= streakTally.late;
        counts.duplicated -= streakTally.duplicated;
        ++counts.restarts;
        std::vector<int> members;
        members.swap(streak);
        streakLateDepth = 0;
        ForgetStreak();
        inRun = false;
        FrameOrder order = FrameOrder::Newest;
        for (int number : members) order = Classify(number);
        return order;
    }

    FrameOrder Count(int number) {
        if (!inRun || Behind(number) < 0) {
            ForgetStreak();  // the run goes on: whatever fell behind was not a new sender
            return Classify(number);
        }
        long long behind = Behind(number);
        // A number past the window, or far below where the run began (more
        // than any reordering at its start), cannot be one of this run's.
        bool outside = behind >= kWindow || static_cast<long long>(runFirst) - number > kStreakSpan;
        bool repeat = outside || Arrived(number);
        FrameCounts before = counts;
        FrameOrder order = Classify(number);
        bool joins = Continues(number, behind);
        if (!joins) {
            ForgetStreak();
            streakOutside = outside;
            // A repeat no deeper than the reordering seen is the network's.
            joins = repeat && Deep(behind);
        }
        if (joins) {
            Join(number, repeat, before);
            if (order == FrameOrder::Late) streakLateDepth = std::max(streakLateDepth, behind);
        } else if (order == FrameOrder::Late) {
            lateDepth = std::max(lateDepth, behind);
        }
        if (streak.size() > kStreakLimit) ForgetStreak();
        return RestartProven() ? Restart() : order;
    }
};

FrameCounter::FrameCounter() : state_(new State) {}
FrameCounter::~FrameCounter() = default;

FrameOrder FrameCounter::Count(int frameNumber) { return state_->Count(frameNumber); }

void FrameCounter::StartNewRun() {
    state_->inRun = false;
    state_->ForgetStreak();
}

const FrameCounts& FrameCounter::Counts() const { return state_->counts; }

}  // namespace tzl_codec
