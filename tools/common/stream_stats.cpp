#include "stream_stats.h"

#include <cstdio>

namespace inspect {

void StreamStats::OnFrame(int frameNumber, int datagramBytes, const std::string& summary) {
    std::lock_guard<std::mutex> lock(mutex);
    CountNumberLocked(frameNumber);
    if (datagramBytes < counts.smallestBytes) counts.smallestBytes = datagramBytes;
    if (datagramBytes > counts.largestBytes) counts.largestBytes = datagramBytes;
    counts.lastSummary = summary;
}

void StreamStats::OnFrameNumber(int frameNumber) {
    std::lock_guard<std::mutex> lock(mutex);
    CountNumberLocked(frameNumber);
}

void StreamStats::StartNewRun() {
    std::lock_guard<std::mutex> lock(mutex);
    newRun = true;
}

void StreamStats::CountNumberLocked(int frameNumber) {
    if (!newRun) {
        long step = static_cast<long>(frameNumber) - counts.lastFrame;
        if (step > 1) {
            ++counts.gaps;
            counts.missing += step - 1;
        } else if (step < 1) {
            ++counts.backwards;
        }
    }
    newRun = false;
    ++counts.frames;
    counts.lastFrame = frameNumber;
}

void StreamStats::OnIgnoredDatagram() {
    std::lock_guard<std::mutex> lock(mutex);
    ++counts.ignored;
}

StreamCounts StreamStats::Counts() const {
    std::lock_guard<std::mutex> lock(mutex);
    return counts;
}

double StreamStats::TakeRate(double nowSeconds) {
    std::lock_guard<std::mutex> lock(mutex);
    double rate = 0;
    if (lastRateSeconds >= 0 && nowSeconds > lastRateSeconds)
        rate = static_cast<double>(counts.frames - framesAtLastRate) / (nowSeconds - lastRateSeconds);
    framesAtLastRate = counts.frames;
    lastRateSeconds = nowSeconds;
    return rate;
}

std::vector<std::string> StatusFields(const StreamCounts& counts, double rate) {
    char frames[32], hertz[32], gaps[64], sizes[48], ignored[48];
    std::snprintf(frames, sizeof frames, "%6ld frames", counts.frames);
    std::snprintf(hertz, sizeof hertz, "%6.1f Hz", rate);
    std::snprintf(gaps, sizeof gaps, "gaps %ld (%ld missing)", counts.gaps, counts.missing);
    std::snprintf(sizes, sizeof sizes, "%d-%d B", counts.frames ? counts.smallestBytes : 0, counts.largestBytes);
    std::snprintf(ignored, sizeof ignored, "ignored %ld", counts.ignored);
    std::vector<std::string> fields{frames, hertz, gaps, sizes, ignored};
    if (!counts.lastSummary.empty()) fields.push_back("| " + counts.lastSummary);
    return fields;
}

}  // namespace inspect
