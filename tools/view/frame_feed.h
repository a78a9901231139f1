// What the page shows about the stream.  Every frame the client receives
// updates the counters; the newest frame is turned into JSON at most
// `pushHz` times a second, so a 1 kHz stream costs the page no more than a
// 60 Hz one.  All sizes are fixed after start-up: memory stays flat however
// long the stream runs.  Thread-safe.
#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <TirzelLib.h>

#include "stream_stats.h"

namespace view {

struct Snapshot {
    long sequence = 0;  // 0: no frame yet
    std::string json;   // {"frame": ..., "stats": ...}
};

class FrameFeed {
public:
    explicit FrameFeed(double pushHz = 60.0);

    // Called on the client's frame thread for every frame.
    void OnFrame(const sFrameOfMocapData& frame);
    // The same at a given time (seconds on the feed's clock), for tests.
    void OnFrameAt(const sFrameOfMocapData& frame, double seconds);

    // A replay's next pass begins: its first frame is neither a gap nor
    // a restart.
    void StartReplayPass();
    // Where a replay stands, shown with the counters as "replay" (null for
    // a live stream).
    void SetReplayPosition(const nlohmann::json& position);

    nlohmann::json Stats();
    nlohmann::json StatsAt(double seconds);
    Snapshot Newest();
    // Waits up to `timeout` for a snapshot newer than `seen`.  False on
    // time-out, or at once after Stop.
    bool WaitNewer(long seen, std::chrono::milliseconds timeout, Snapshot* out);
    // Wakes every waiter for good.
    void Stop();
    bool Stopped();
    double Now() const;

private:
    static constexpr std::size_t kIntervals = 1024;  // inter-arrival times kept for jitter
    static constexpr std::size_t kWindow = 256;      // frames over which tracking is shared
    static constexpr std::size_t kMaxBodies = TZL_MAX_RIGIDBODIES;

    struct BodyTrack {
        std::bitset<kWindow> tracked;
        long firstSeen = 0;   // arrival index of the first frame it was in
        long lastUpdate = 0;  // arrival index whose bit was written last
    };

    void CountArrival(double seconds);
    void TrackBodies(const sFrameOfMocapData& frame);
    void CatchUp(BodyTrack& track, long upTo);
    nlohmann::json StatsLocked(double seconds);
    nlohmann::json TrackingLocked();

    std::mutex mutex;
    std::condition_variable newSnapshot;
    std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
    double pushInterval;
    bool stopped = false;

    long frames = 0;
    inspect::StreamStats numbers;  // gaps, missing, late, duplicated frames and restarts
    nlohmann::json replay;          // null: a live stream
    double lastArrival = -1;
    double rateWindowStart = -1;
    long framesAtWindowStart = 0;
    double rate = 0;
    std::array<float, kIntervals> intervals{};  // milliseconds, a ring
    std::size_t intervalCount = 0;
    std::unordered_map<int, BodyTrack> bodies;

    double nextSnapshotAt = 0;
    Snapshot newest;
};

}  // namespace view
