/*
 * Keeps running totals of a stream and formats them as a status line. OnFrame and
 * OnIgnoredDatagram update the counts, while Counts and TakeRate read them, all under one mutex,
 * so they may be called from different threads. Counts returns a copy, which StatusText can format
 * without the lock.
 */
#include "stream_stats.h"

#include <cstdio>

namespace inspect {

void StreamStats::OnFrame(int frameNumber, int datagramBytes, const std::string& summary) {
    std::lock_guard<std::mutex> lock(mutex);
    if (counts.frames > 0) {
        // Going from frame 10 to 14 is a step of 4: one gap with three missing frames. A repeated
        // number, step 0, counts as backwards.
        long step = static_cast<long>(frameNumber) - counts.lastFrame;
        if (step > 1) {
            ++counts.gaps;
            counts.missing += step - 1;
        } else if (step < 1) {
            ++counts.backwards;
        }
    }
    ++counts.frames;
    counts.lastFrame = frameNumber;
    if (datagramBytes < counts.smallestBytes) counts.smallestBytes = datagramBytes;
    if (datagramBytes > counts.largestBytes) counts.largestBytes = datagramBytes;
    counts.lastSummary = summary;
}

void StreamStats::OnIgnoredDatagram() {
    std::lock_guard<std::mutex> lock(mutex);
    ++counts.ignored;
}

StreamCounts StreamStats::Counts() const {
    std::lock_guard<std::mutex> lock(mutex);
    return counts;
}

// Gives the mean rate since the previous call and starts a new interval: 240 more frames in 2 s
// make 120 Hz. Two callers would cut each other's intervals short. Without an earlier reading, or
// when time has not advanced, the result is 0.
double StreamStats::TakeRate(double nowSeconds) {
    std::lock_guard<std::mutex> lock(mutex);
    double rate = 0;
    if (lastRateSeconds >= 0 && nowSeconds > lastRateSeconds)
        rate = static_cast<double>(counts.frames - framesAtLastRate) / (nowSeconds - lastRateSeconds);
    framesAtLastRate = counts.frames;
    lastRateSeconds = nowSeconds;
    return rate;
}

std::string StatusText(const StreamCounts& counts, double rate) {
    char text[200];
    // Before the first frame smallestBytes holds no real size, so 0 is shown.
    int smallest = counts.frames ? counts.smallestBytes : 0;
    std::snprintf(text, sizeof text, "%6ld frames  %6.1f Hz  gaps %ld (%ld missing)  %d-%d B  ignored %ld  |  ",
                  counts.frames, rate, counts.gaps, counts.missing, smallest, counts.largestBytes, counts.ignored);
    return text + counts.lastSummary;
}

}  // namespace inspect
