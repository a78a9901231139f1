/*
 * Collects a listener's counts under one mutex and formats them as status fields. Frame numbers go
 * to the codec's counter, while sizes, ignored datagrams and the last summary are kept here;
 * Counts merges both into one snapshot, from which StatusFields builds its text without needing
 * the lock.
 */
#include "stream_stats.h"

#include <cstdio>

namespace inspect {

void StreamStats::OnFrame(int frameNumber, int datagramBytes, const std::string& summary) {
    std::lock_guard<std::mutex> lock(mutex);
    numbers.Count(frameNumber);
    if (datagramBytes < counts.smallestBytes) counts.smallestBytes = datagramBytes;
    if (datagramBytes > counts.largestBytes) counts.largestBytes = datagramBytes;
    counts.lastSummary = summary;
}

// Returns how the codec classed this number, so that the caller need not keep a counter of its
// own.
tzl_codec::FrameOrder StreamStats::OnFrameNumber(int frameNumber) {
    std::lock_guard<std::mutex> lock(mutex);
    return numbers.Count(frameNumber);
}

void StreamStats::StartNewRun() {
    std::lock_guard<std::mutex> lock(mutex);
    numbers.StartNewRun();
}

void StreamStats::OnIgnoredDatagram() {
    std::lock_guard<std::mutex> lock(mutex);
    ++counts.ignored;
}

StreamCounts StreamStats::Counts() const {
    std::lock_guard<std::mutex> lock(mutex);
    // The frame-number fields of this copy are still at their defaults, since nothing writes them
    // in `counts`; the codec's counter fills them below.
    StreamCounts all = counts;
    const tzl_codec::FrameCounts& counted = numbers.Counts();
    all.frames = static_cast<long>(counted.received);
    all.gaps = static_cast<long>(counted.gaps);
    all.missing = static_cast<long>(counted.missing);
    all.late = static_cast<long>(counted.late);
    all.duplicated = static_cast<long>(counted.duplicated);
    all.restarts = static_cast<long>(counted.restarts);
    all.lastFrame = counted.newest;
    return all;
}

double StreamStats::TakeRate(double nowSeconds) {
    std::lock_guard<std::mutex> lock(mutex);
    long frames = static_cast<long>(numbers.Counts().received);
    double rate = 0;
    // A call at the same time as the last, or an earlier one, yields 0 instead of dividing by zero
    // or going negative. With 240 frames at 2 s, the first call gives 120.
    if (lastRateSeconds >= 0 && nowSeconds > lastRateSeconds)
        rate = static_cast<double>(frames - framesAtLastRate) / (nowSeconds - lastRateSeconds);
    // Updated even when the rate came out as 0, so the next call measures from here.
    framesAtLastRate = frames;
    lastRateSeconds = nowSeconds;
    return rate;
}

namespace {

std::string OrderField(const StreamCounts& counts) {
    char text[96];
    std::snprintf(text, sizeof text, "late %ld, duplicated %ld, restarts %ld", counts.late, counts.duplicated,
                  counts.restarts);
    return text;
}

}  // namespace

std::vector<std::string> StatusFields(const StreamCounts& counts, double rate) {
    char frames[32], hertz[32], gaps[64], sizes[48], ignored[48];
    std::snprintf(frames, sizeof frames, "%6ld frames", counts.frames);
    std::snprintf(hertz, sizeof hertz, "%6.1f Hz", rate);
    std::snprintf(gaps, sizeof gaps, "gaps %ld (%ld missing)", counts.gaps, counts.missing);
    // smallestBytes starts at INT_MAX, so 0 is shown until a frame has been counted.
    std::snprintf(sizes, sizeof sizes, "%d-%d B", counts.frames ? counts.smallestBytes : 0, counts.largestBytes);
    std::snprintf(ignored, sizeof ignored, "ignored %ld", counts.ignored);
    std::vector<std::string> fields{frames, hertz, gaps};
    // One nonzero count brings in the whole field, with all three numbers.
    if (counts.late || counts.duplicated || counts.restarts) fields.push_back(OrderField(counts));
    fields.push_back(sizes);
    fields.push_back(ignored);
    if (!counts.lastSummary.empty()) fields.push_back("| " + counts.lastSummary);
    return fields;
}

}  // namespace inspect
