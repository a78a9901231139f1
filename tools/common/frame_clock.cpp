#include "frame_clock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_set>

namespace tools {
namespace {

constexpr int64_t kSmallStep = 16;  // steps this small estimate the pace; also the least reorder window

// Frames per second over the small forward steps: bursts and pauses in the
// arrival times average out, and restarts and jumps are left out.
double EstimatePace(const std::vector<FrameStamp>& stamps) {
    double numbers = 0, seconds = 0;
    for (std::size_t i = 1; i < stamps.size(); ++i) {
        int64_t step = stamps[i].number - stamps[i - 1].number;
        if (step < 1 || step > kSmallStep) continue;
        numbers += static_cast<double>(step);
        seconds += stamps[i].arrival - stamps[i - 1].arrival;
    }
    return seconds > 0 ? numbers / seconds : 0;
}

// The rate among a whole number and that number / 1.001 (the rates of
// video) nearest to the fitted one, when the fit cannot tell them apart
// from it; otherwise the fitted rate itself.
double Settled(double rate, double relativeError) {
    double whole = std::round(rate), video = std::round(rate * 1.001) / 1.001;
    double nearest = std::fabs(rate - whole) <= std::fabs(rate - video) ? whole : video;
    double tolerance = std::min(0.01, std::max(3 * relativeError, 1e-6)) * rate;
    return nearest > 0 && std::fabs(rate - nearest) <= tolerance ? nearest : rate;
}

class Segmenter {
public:
    Segmenter(const std::vector<FrameStamp>& stamps, const ClockOptions& options, FrameClock* clock)
        : stamps(stamps), options(options), clock(clock) {}

    void Run() {
        clock->uses.assign(stamps.size(), StampUse::kRow);
        if (stamps.empty()) return;
        Open(0, SegmentStart::kCapture);
        for (std::size_t i = 1; i < stamps.size(); ++i) Take(i);
        Close(stamps.size());
        LendRate();
    }

private:
    void Take(std::size_t i) {
        int64_t number = stamps[i].number;
        if (number < current.last - clock->reorderWindow) {
            if (NextContinues(i)) {
                Mark(i, StampUse::kTooLate, &current.tooLate);
                return;
            }
            Break(i, SegmentStart::kBackwards);
            return;
        }
        if (RunsAhead(i)) {
            Break(i, SegmentStart::kJumpAhead);
            return;
        }
        if (!seen.insert(number).second) {
            Mark(i, StampUse::kDuplicate, &current.duplicates);
            return;
        }
        current.first = std::min(current.first, number);
        current.last = std::max(current.last, number);
        ++current.frames;
    }

    // A lone stamp far behind, after which the numbering goes on where it
    // was, is a frame that came too late, not a restart.
    bool NextContinues(std::size_t i) const {
        return i + 1 < stamps.size() && stamps[i + 1].number >= current.last - clock->reorderWindow;
    }

    bool RunsAhead(std::size_t i) const {
        if (clock->pace <= 0) return false;
        double ahead = static_cast<double>(stamps[i].number - current.last) / clock->pace;
        return ahead - (stamps[i].arrival - stamps[i - 1].arrival) > options.maxJump;
    }

    // A segment too short to tell its rate (a lone frame) takes the rate of
    // the longest one that can: the same server most likely sent both.
    void LendRate() {
        const ClockSegment* longest = nullptr;
        for (const ClockSegment& segment : clock->segments)
            if (segment.rate > 0 && (!longest || segment.frames > longest->frames)) longest = &segment;
        if (!longest) return;
        double rate = longest->rate;
        for (ClockSegment& segment : clock->segments)
            if (segment.rate <= 0) segment.rate = rate;
    }

    void Mark(std::size_t i, StampUse use, std::size_t* count) {
        clock->uses[i] = use;
        ++*count;
    }

    void Break(std::size_t i, SegmentStart why) {
        int64_t before = current.last;
        Close(i);
        Open(i, why);
        current.numberBefore = before;
    }

    void Open(std::size_t i, SegmentStart why) {
        current = ClockSegment();
        seen.clear();
        current.begin = i;
        current.first = current.last = stamps[i].number;
        current.start = why;
        current.frames = 1;
        seen.insert(stamps[i].number);
    }

    void Close(std::size_t end) {
        current.end = end;
        current.rate = options.rate > 0 ? options.rate : FitRate(stamps, clock->uses, current.begin, end);
        clock->segments.push_back(current);
    }

    const std::vector<FrameStamp>& stamps;
    const ClockOptions& options;
    FrameClock* clock;
    ClockSegment current;
    std::unordered_set<int64_t> seen;
};

}  // namespace

FrameClock ReadFrameClock(const std::vector<FrameStamp>& stamps, const ClockOptions& options) {
    FrameClock clock;
    clock.pace = options.rate > 0 ? options.rate : EstimatePace(stamps);
    clock.reorderWindow = std::max<int64_t>(kSmallStep, std::llround(clock.pace));
    Segmenter(stamps, options, &clock).Run();
    return clock;
}

double FitRate(const std::vector<FrameStamp>& stamps, const std::vector<StampUse>& uses, std::size_t begin,
               std::size_t end) {
    double count = 0, sumN = 0, sumT = 0, sumNN = 0, sumNT = 0, sumTT = 0;
    const FrameStamp& origin = stamps[begin];
    for (std::size_t i = begin; i < end; ++i) {
        if (uses[i] != StampUse::kRow) continue;
        double n = static_cast<double>(stamps[i].number - origin.number), t = stamps[i].arrival - origin.arrival;
        count += 1;
        sumN += n;
        sumT += t;
        sumNN += n * n;
        sumNT += n * t;
        sumTT += t * t;
    }
    if (count < 2) return 0;
    double spreadN = sumNN - sumN * sumN / count, spreadT = sumTT - sumT * sumT / count;
    double covariance = sumNT - sumN * sumT / count;
    if (!(spreadN > 0)) return 0;
    double slope = covariance / spreadN;  // seconds per frame
    if (!(slope > 0)) return 0;
    double residual = std::max(0.0, spreadT - slope * covariance);
    double slopeError = count > 2 ? std::sqrt(residual / (count - 2) / spreadN) : 0;
    return Settled(1.0 / slope, slopeError / slope);
}

std::string BreakText(const ClockSegment& segment, double secondsIntoCapture) {
    char text[160];
    const char* how = segment.start == SegmentStart::kJumpAhead ? "jump ahead" : "go back";
    std::snprintf(text, sizeof text, "the frame numbers %s from %lld to %lld at %.3f s into the capture", how,
                  static_cast<long long>(segment.numberBefore), static_cast<long long>(segment.first),
                  secondsIntoCapture);
    return text;
}

}  // namespace tools
