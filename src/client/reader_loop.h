// The socket loop shared by both reader threads: receive into the thread's
// own packet buffer until Exit asks it to stop, and hand each datagram on
// as the bytes received, in place.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "TirzelLib.h"
#include "helpers/platform.h"
#include "helpers/trace.h"
#include "protocol/packet.h"

namespace tzl {

// A receive that fails again right after a failure is retried after this
// pause, so that a persistent error cannot make the thread spin, while a
// single failure (a reset reported for one datagram) costs no time.
constexpr int kPauseAfterFailedReceiveMs = 10;

// handle(receivedBytes, fromAddress, fromPort) runs for every datagram,
// with *arrivalNs (when given) holding when it arrived.  Exit sets `stop`
// before it wakes the receive, so the loop ends between two datagrams and
// never handles one after the wake-up.
template <typename Handle>
void ReceiveUntilStopped(os::Socket s, sPacket* buffer, const std::atomic<bool>& stop, Handle handle,
                         int64_t* arrivalNs = nullptr) {
    bool failing = false;
    while (!stop.load()) {
        uint32_t fromAddress = 0;
        uint16_t fromPort = 0;
        int received = os::ReceiveFrom(s, buffer, static_cast<int>(sizeof *buffer), &fromAddress, &fromPort, arrivalNs);
        if (stop.load()) return;
        if (received < 0) {
            if (failing) os::SleepMs(kPauseAfterFailedReceiveMs);
            failing = true;
            continue;
        }
        failing = false;
        handle(received, fromAddress, fromPort);
    }
}

// Traces a TZL_MESSAGESTRING text at level 4 as prefix, text, line feed.  A
// text without a NUL ends with the payload; a long one is cut to the line.
inline void TraceMessageString(const char* prefix, const char* payload, int usable) {
    if (!TraceEnabled(TZL_LEVEL_DETAIL)) return;
    char text[256];
    CopyPayloadText(payload, usable, text, sizeof text);
    Tracef(TZL_LEVEL_DETAIL, "%s%s\n", prefix, text);
}

}  // namespace tzl
