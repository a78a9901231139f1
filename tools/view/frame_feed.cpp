/*
 * Counts arriving frames and turns some of them into JSON snapshots that other threads fetch or
 * wait for. A frame passes through OnFrameAt, which updates the counters and the tracking history
 * and, when a push is due, builds a snapshot and wakes the waiters. One mutex guards the state
 * that the frame thread shares with the readers. StatsLocked and TrackingLocked expect it to be
 * held already, and since it is not recursive they must not be reached through the public Stats
 * calls from inside the lock.
 */
#include "frame_feed.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "frame_json.h"
#include "pose.h"

namespace view {
namespace {

using nlohmann::json;

constexpr double kRateWindow = 1.0;  // seconds over which the received rate is counted

// Picks the value at the nearest rank and reorders the vector on the way. The vector must not be
// empty, or size() - 1 would wrap around. With 5 values and share 0.50, 0.5 * 4 + 0.5 = 2.5 is cut
// to index 2, the middle one.
double Percentile(std::vector<float>& values, double share) {
    std::size_t at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
    return values[at];
}

// Rounded to `decimals` places, so that the JSON holds 16.673, not 16.673000000000002.
double Rounded(double value, int decimals) {
    double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

}  // namespace

// A rate of zero or less gives an interval of 0, so no frame is held back from becoming a
// snapshot.
FrameFeed::FrameFeed(double pushHz) : pushInterval(pushHz > 0 ? 1.0 / pushHz : 0) {
    bodies.reserve(kMaxBodies);
}

double FrameFeed::Now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch).count();
}

void FrameFeed::OnFrame(const sFrameOfMocapData& frame) { OnFrameAt(frame, Now()); }

void FrameFeed::OnFrameAt(const sFrameOfMocapData& frame, double seconds) {
    std::lock_guard<std::mutex> lock(mutex);
    numbers.OnFrameNumber(frame.iFrame);
    // Must come before the two calls below: both take `frames` as this frame's arrival index,
    // which starts at 1.
    ++frames;
    CountArrival(seconds);
    TrackBodies(frame);
    if (seconds < nextSnapshotAt) return;
    // Due times advance by whole intervals, so a stream that is not a
    // multiple of the push rate still gets it on average.
    nextSnapshotAt += pushInterval;
    // After a pause the missed due times are dropped. With an interval of 0.1 s, a due time of 1.0
    // and a frame at 5.0, the next one is due at 5.1, not at 1.1.
    if (nextSnapshotAt <= seconds) nextSnapshotAt = seconds + pushInterval;
    // The stats are built before the sequence goes up, so "pushed" inside a snapshot counts those
    // before it: the first one says 0.
    json message = {{"frame", inspect::FrameToJson(frame)}, {"stats", StatsLocked(seconds)}};
    newest.json = inspect::JsonLine(message);
    ++newest.sequence;
    newSnapshot.notify_all();
}

void FrameFeed::StartReplayPass() { numbers.StartNewRun(); }

void FrameFeed::SetReplayPosition(const json& position) {
    std::lock_guard<std::mutex> lock(mutex);
    replay = position;
}

void FrameFeed::CountArrival(double seconds) {
    // The first frame has no predecessor and adds no interval. The count keeps growing while its
    // remainder picks the slot, so the newest 1024 intervals overwrite the oldest.
    if (lastArrival >= 0) intervals[intervalCount++ % kIntervals] = static_cast<float>((seconds - lastArrival) * 1e3);
    lastArrival = seconds;
    if (rateWindowStart < 0) {
        rateWindowStart = seconds;
        framesAtWindowStart = frames;
    } else if (seconds - rateWindowStart >= kRateWindow) {
        // Divides by the true length of the window, which ends at the first frame a second or more
        // after its start: 126 frames in 1.05 s give 120.
        rate = static_cast<double>(frames - framesAtWindowStart) / (seconds - rateWindowStart);
        rateWindowStart = seconds;
        framesAtWindowStart = frames;
    }
}

// Bit (arrival index % kWindow) of a body says whether it was tracked in
// that frame; frames it was missing from are cleared when it is next seen.
void FrameFeed::TrackBodies(const sFrameOfMocapData& frame) {
    int count = std::min(frame.nRigidBodies, TZL_MAX_RIGIDBODIES);
    for (int i = 0; i < count; ++i) {
        const sRigidBody& body = frame.RigidBodies[i];
        auto found = bodies.find(body.ID);
        if (found == bodies.end()) {
            if (bodies.size() >= kMaxBodies) continue;  // a stream of ever-new IDs must not grow memory
            found = bodies.emplace(body.ID, BodyTrack{}).first;
            found->second.firstSeen = frames;
            // Makes a new body look up to date as of the frame before, so CatchUp has nothing to
            // clear.
            found->second.lastUpdate = frames - 1;
        }
        CatchUp(found->second, frames - 1);
        found->second.tracked[static_cast<std::size_t>(frames) % kWindow] = tools::BodyTracked(body);
        found->second.lastUpdate = frames;
    }
}

// Clears the bits of the frames after the last update up to `upTo`: from 10 to 13 it clears 11, 12
// and 13. A gap of a whole window clears everything at once. An `upTo` behind the last update, as
// when one ID comes twice in a frame, changes nothing.
void FrameFeed::CatchUp(BodyTrack& track, long upTo) {
    if (upTo - track.lastUpdate >= static_cast<long>(kWindow)) {
        track.tracked.reset();
    } else {
        for (long index = track.lastUpdate + 1; index <= upTo; ++index)
            track.tracked[static_cast<std::size_t>(index) % kWindow] = false;
    }
    if (upTo > track.lastUpdate) track.lastUpdate = upTo;
}

json FrameFeed::TrackingLocked() {
    json list = json::array();
    std::vector<int> ids;
    ids.reserve(bodies.size());
    for (auto& entry : bodies) ids.push_back(entry.first);
    // The map has no fixed order; sorting keeps the bodies in the same order from one snapshot to
    // the next.
    std::sort(ids.begin(), ids.end());
    for (int id : ids) {
        BodyTrack& track = bodies[id];
        // Without this, a body that left the stream would keep its last share instead of sinking
        // towards 0.
        CatchUp(track, frames);
        // A body is judged only over frames since it first appeared: first seen at 90, with 100
        // frames so far, it has a span of 11, and 9 tracked frames give 0.818.
        long span = std::min(static_cast<long>(kWindow), frames - track.firstSeen + 1);
        double share = span > 0 ? static_cast<double>(track.tracked.count()) / static_cast<double>(span) : 0.0;
        list.push_back({{"id", id}, {"share", Rounded(share, 3)}});
    }
    return list;
}

json FrameFeed::StatsLocked(double seconds) {
    inspect::StreamCounts counts = numbers.Counts();
    json stats = {{"frames", frames},         {"lastFrame", counts.lastFrame},
                  {"gaps", counts.gaps},      {"missing", counts.missing},
                  {"late", counts.late},      {"duplicated", counts.duplicated},
                  {"restarts", counts.restarts}, {"sinceLastFrame", nullptr},
                  {"rateHz", 0.0},            {"jitterMs", nullptr},
                  {"pushed", newest.sequence}, {"tracking", TrackingLocked()},
                  {"replay", replay}};
    if (lastArrival >= 0) {
        double since = seconds - lastArrival;
        stats["sinceLastFrame"] = Rounded(since, 3);
        // The rate is recomputed only when a frame arrives, so a stream that fell silent would
        // show its last rate for ever.
        stats["rateHz"] = since > kRateWindow ? 0.0 : Rounded(rate, 1);
    }
    std::size_t kept = std::min(intervalCount, kIntervals);
    if (kept > 0) {
        // Works on a copy, because Percentile reorders its input. Until the ring has filled once,
        // only its used part is taken.
        std::vector<float> sorted(intervals.begin(), intervals.begin() + static_cast<long>(kept));
        stats["jitterMs"] = {{"p50", Rounded(Percentile(sorted, 0.50), 3)},
                             {"p99", Rounded(Percentile(sorted, 0.99), 3)}};
    }
    return stats;
}

json FrameFeed::Stats() { return StatsAt(Now()); }

json FrameFeed::StatsAt(double seconds) {
    std::lock_guard<std::mutex> lock(mutex);
    return StatsLocked(seconds);
}

Snapshot FrameFeed::Newest() {
    std::lock_guard<std::mutex> lock(mutex);
    return newest;
}

bool FrameFeed::WaitNewer(long seen, std::chrono::milliseconds timeout, Snapshot* out) {
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is checked under the lock before sleeping, so a snapshot that came before the
    // call is not missed, and a spurious wake-up just goes on waiting.
    bool ready = newSnapshot.wait_for(lock, timeout, [&] { return stopped || newest.sequence > seen; });
    if (!ready || stopped) return false;
    *out = newest;
    return true;
}

void FrameFeed::Stop() {
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
    newSnapshot.notify_all();
}

bool FrameFeed::Stopped() {
    std::lock_guard<std::mutex> lock(mutex);
    return stopped;
}

}  // namespace view
