// Forwards frames as OSC: only a frame newer than every frame before it in
// the stream's current run goes out (a late or repeated one would step a
// receiver back in time), at most --rate-limit frames a second.
// Thread-safe: frames come on the client's thread, definitions and reports
// on the main thread.
#pragma once

#include <chrono>
#include <mutex>

#include <TirzelLib.h>

#include "frame_encoder.h"
#include "internal/tirzel_codec.h"
#include "rate_limit.h"
#include "receivers.h"

namespace osc {

struct ForwardCounts {
    long received = 0;
    long forwarded = 0;
    long late = 0;         // held back: older than a frame already forwarded
    long repeated = 0;     // held back: a frame number already seen in this run
    long rateLimited = 0;  // newer, but within --rate-limit of the last one sent
    long datagrams = 0;
    long splitFrames = 0;  // frames that took more than one datagram
};

class Forwarder {
public:
    Forwarder(const Layout& layout, double rateLimit, Receivers& receivers);

    void Forward(const sFrameOfMocapData& frame);
    void SetDefinitions(const sMocapModels& models);
    // The next frame begins a new run of numbers: a replay that loops.
    void StartNewRun();
    ForwardCounts Counts() const;

private:
    mutable std::mutex mutex;
    FrameEncoder encoder;
    tzl_codec::FrameCounter order;
    tools::RateLimit rateLimit;
    Receivers& receivers;
    ForwardCounts counts;
};

}  // namespace osc
