/*
 * Puts each frame through two gates, number order and then rate, encodes what passes and sends its
 * datagrams, all under one mutex that also guards the definitions and the counters.
 */
#include "forwarder.h"

namespace osc {

Forwarder::Forwarder(const Layout& layout, double rateLimit, Receivers& receivers)
    : encoder(layout), rateLimit(rateLimit), receivers(receivers) {}

void Forwarder::Forward(const sFrameOfMocapData& frame) {
    std::lock_guard<std::mutex> lock(mutex);
    ++counts.received;
    tzl_codec::FrameOrder place = order.Count(frame.iFrame);
    if (place == tzl_codec::FrameOrder::Late) ++counts.late;
    if (place == tzl_codec::FrameOrder::Duplicate) ++counts.repeated;
    if (place != tzl_codec::FrameOrder::Newest) return;
    // Asked only after the order check, so a late or repeated frame counts in one held-back total
    // and never here.
    if (!rateLimit.Passes(std::chrono::steady_clock::now())) {
        ++counts.rateLimited;
        return;
    }
    // These are the encoder's own buffers, valid until its next call, so the lock must last
    // through the sends.
    const auto& datagrams = encoder.Encode(frame);
    for (const auto& datagram : datagrams) receivers.Send(datagram.data(), datagram.size());
    ++counts.forwarded;
    counts.datagrams += static_cast<long>(datagrams.size());
    // Without bundles every message is a datagram of its own, so more than one is no sign of a
    // split.
    if (datagrams.size() > 1 && encoder.Bundles()) ++counts.splitFrames;
}

void Forwarder::SetDefinitions(const sMocapModels& models) {
    std::lock_guard<std::mutex> lock(mutex);
    encoder.SetDefinitions(models);
}

void Forwarder::StartNewRun() {
    std::lock_guard<std::mutex> lock(mutex);
    order.StartNewRun();
}

ForwardCounts Forwarder::Counts() const {
    std::lock_guard<std::mutex> lock(mutex);
    return counts;
}

}  // namespace osc
