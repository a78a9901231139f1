// Shared pieces of the fault and soak tests: bounded waits, the process's
// descriptor and thread counts, frames that identify themselves, and a
// per-client record of which frames arrived.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "TirzelLib.h"
#include "protocol/frame_codec.h"
#include "support/process_counts.h"
#include "support/sanitized.h"

namespace reliability {

// Sanitizer builds run the long loops with smaller counts; the normal build
// runs the full ones.
#if defined(TZL_TEST_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// full in the normal build, reduced under a sanitizer.
constexpr int Scaled(int full, int reduced) { return kSanitized ? reduced : full; }

using Clock = std::chrono::steady_clock;

inline long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Polls until the condition holds; false when timeoutMs passed first.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 3000) {
    auto start = Clock::now();
    while (!condition()) {
        if (ElapsedMs(start) > timeoutMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

using tzl_test::OpenDescriptors;
using tzl_test::RunningThreads;

constexpr int kValidMark = 0x5A17F00D;  // iCarriedValue of every frame a test counts

// A frame numbered `number` whose marker set has `markers` markers; its
// payload is 37 + 12 * markers bytes (163 markers: 1993 bytes, the largest
// that fits).  The markers carry the frame number so that a mixed-up frame
// shows.
class NumberedFrame {
public:
    explicit NumberedFrame(int number, int markers = 2) : markers_(static_cast<size_t>(markers)) {
        for (size_t i = 0; i < markers_.size(); ++i)
            markers_[i] = {static_cast<float>(number), static_cast<float>(i), 0.5f};
        frame_.iFrame = number;
        frame_.nMarkerSets = 1;
        std::strcpy(frame_.MarkerSets[0].szName, "Full");
        frame_.MarkerSets[0].nMarkers = markers;
        frame_.MarkerSets[0].Markers = markers_.data();
        frame_.iCarriedValue = kValidMark;
    }
    sPacket Packet() const {
        sPacket packet = {};
        tzl::EncodeFrame(&frame_, &packet);
        return packet;
    }
    static bool Intact(const sFrameOfMocapData& f) {
        if (f.iCarriedValue != kValidMark || f.nMarkerSets != 1 || f.nRigidBodies != 0) return false;
        const sMarkerSet& set = f.MarkerSets[0];
        for (int i = 0; i < set.nMarkers; ++i)
            if (set.Markers[i].x != static_cast<float>(f.iFrame) || set.Markers[i].y != static_cast<float>(i))
                return false;
        return std::strcmp(set.szName, "Full") == 0;
    }

private:
    std::vector<sMarker> markers_;
    sFrameOfMocapData frame_ = {};
};

// Which numbered frames (1..capacity) one client has seen, written by its
// FrameReader and read by the test.  Frames that are not intact count as
// foreign; a repeated number is counted once.
struct FrameLog {
    explicit FrameLog(int capacity) : seen(new std::atomic<bool>[static_cast<size_t>(capacity) + 1]), size(capacity) {
        for (int i = 0; i <= capacity; ++i) seen[i] = false;
    }
    void Record(const sFrameOfMocapData& f) {
        ++calls;
        if (f.iFrame == 0 && NumberedFrame::Intact(f)) return;  // frame 0 only probes the stream
        if (!NumberedFrame::Intact(f) || f.iFrame < 1 || f.iFrame > size) {
            ++foreign;
            return;
        }
        if (!seen[f.iFrame].exchange(true)) ++distinct;
        last = f.iFrame;
    }
    bool Has(int number) const { return seen[number].load(); }

    std::unique_ptr<std::atomic<bool>[]> seen;
    const int size;
    std::atomic<int> calls{0};
    std::atomic<int> distinct{0};
    std::atomic<int> foreign{0};
    std::atomic<int> last{0};
};

// Frame handlers are plain functions: slot N forwards to logs[N].
inline std::atomic<FrameLog*> logs[8];
template <int N>
void LogFrame(sFrameOfMocapData* frame) {
    if (FrameLog* log = logs[N].load()) log->Record(*frame);
}
inline TzlFrameHandler LogHandler(int slot) {
    static const TzlFrameHandler handlers[8] = {&LogFrame<0>, &LogFrame<1>, &LogFrame<2>, &LogFrame<3>,
                                                &LogFrame<4>, &LogFrame<5>, &LogFrame<6>, &LogFrame<7>};
    return handlers[slot];
}

// Starts a client on 127.0.0.1 whose server is 127.0.0.1.
inline int StartLocalClient(TirzelClient& client) {
    char my[16] = "127.0.0.1";
    char host[16] = "127.0.0.1";
    return client.Initialize(my, host);
}

}  // namespace reliability
