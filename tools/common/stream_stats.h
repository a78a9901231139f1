// Counts what a listener sees: frames, their rate, the codec's counts of
// frame numbers (missing, late, duplicated, restarts), datagram sizes and
// datagrams from other senders.  Thread-safe: frames arrive on the client's
// thread, reports are taken on the main thread.
#pragma once

#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "internal/tirzel_codec.h"

namespace inspect {

// The frame-number counts mean what docs/behaviour.md says of the stream counter.
struct StreamCounts {
    long frames = 0;       // every frame received, duplicates included
    long gaps = 0;         // places where the frame number jumped forward
    long missing = 0;      // frame numbers skipped over that have not arrived (yet)
    long late = 0;         // frames that came after a newer one (taken off missing)
    long duplicated = 0;   // frames whose number had already arrived
    long restarts = 0;     // the sender started its numbers again
    long ignored = 0;      // datagrams from other senders
    int lastFrame = 0;     // the newest frame number of the current run
    int smallestBytes = INT_MAX;
    int largestBytes = 0;
    std::string lastSummary;
};

class StreamStats {
public:
    void OnFrame(int frameNumber, int datagramBytes, const std::string& summary);
    // Counts a frame whose datagram size is not known (a client's callback).
    tzl_codec::FrameOrder OnFrameNumber(int frameNumber);
    // The next frame begins a new run of numbers (a replay that starts
    // again): it is neither a gap nor out of order.
    void StartNewRun();
    void OnIgnoredDatagram();
    StreamCounts Counts() const;
    // Frames per second since the previous call (or the first frame).
    double TakeRate(double nowSeconds);

private:
    mutable std::mutex mutex;
    tzl_codec::FrameCounter numbers;
    StreamCounts counts;  // all but the frame-number counts, which Counts() adds
    long framesAtLastRate = 0;
    double lastRateSeconds = 0;  // the run starts at 0 s
};

// The fields of one status line, most important first:
// "120 frames", "119.8 Hz", "gaps 0 (0 missing)", "430-430 B", ...; the
// late, duplicated and restart counts only once there are any.
std::vector<std::string> StatusFields(const StreamCounts& counts, double rate);

}  // namespace inspect
