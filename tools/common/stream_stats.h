// Counts what a listener sees: frames, their rate, gaps in frame numbers,
// datagram sizes and datagrams from other senders.  Thread-safe: frames
// arrive on the client's thread, reports are taken on the main thread.
#pragma once

#include <climits>
#include <mutex>
#include <string>
#include <vector>

namespace inspect {

struct StreamCounts {
    long frames = 0;
    long gaps = 0;         // places where the frame number jumped forward
    long missing = 0;      // frame numbers skipped over in those jumps
    long backwards = 0;    // a frame number not above the one before (restart, reorder)
    long ignored = 0;      // datagrams from other senders
    int lastFrame = 0;
    int smallestBytes = INT_MAX;
    int largestBytes = 0;
    std::string lastSummary;
};

class StreamStats {
public:
    void OnFrame(int frameNumber, int datagramBytes, const std::string& summary);
    // Counts a frame whose datagram size is not known (a client's callback).
    void OnFrameNumber(int frameNumber);
    // The next frame begins a new run of numbers (a replay that starts
    // again): it is neither a gap nor out of order.
    void StartNewRun();
    void OnIgnoredDatagram();
    StreamCounts Counts() const;
    // Frames per second since the previous call (or the first frame).
    double TakeRate(double nowSeconds);

private:
    void CountNumberLocked(int frameNumber);

    mutable std::mutex mutex;
    StreamCounts counts;
    bool newRun = true;
    long framesAtLastRate = 0;
    double lastRateSeconds = 0;  // the run starts at 0 s
};

// The fields of one status line, most important first:
// "120 frames", "119.8 Hz", "gaps 0 (0 missing)", "430-430 B", ...
std::vector<std::string> StatusFields(const StreamCounts& counts, double rate);

}  // namespace inspect
