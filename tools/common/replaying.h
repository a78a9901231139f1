// Replaying a recorded stream through a TirzelServer: which recorded
// datagrams are packets for the group, a clock that keeps their pace, and
// the step that sends one of them.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include <TirzelLib.h>

#include "pcap.h"

namespace inspect {

using tools::CapturedDatagram;

// A recorded payload is a packet when its header's byte count matches it.
bool ToPacket(const CapturedDatagram& datagram, sPacket* packet);
// The datagram went to the data group 225.1.1.1:1001.
bool SentToGroup(const CapturedDatagram& datagram);
// Receive time in seconds since 1970.
double Seconds(const CapturedDatagram& datagram);

class Pacer {
public:
    // While *stop is set, waits end at once (checked every few milliseconds).
    explicit Pacer(double speed, const std::atomic<bool>* stop = nullptr) : speed(speed), stop(stop) {}
    // Sleeps until the datagram recorded at `recorded` is due.
    void WaitFor(double recorded);

private:
    using Clock = std::chrono::steady_clock;
    double speed;
    const std::atomic<bool>* stop;
    double first = -1;
    Clock::time_point start;
};

struct ReplayCounts {
    long sent = 0;
    long frames = 0;
    long skipped = 0;  // not a TirzelLib datagram, or not one for the group
};

// Sends one recorded datagram when it is a packet for the group, at its
// recorded time; a recorded model-definitions packet becomes the answer to
// requests.  False when the send failed.
bool ReplayOne(TirzelServer& server, const CapturedDatagram& datagram, Pacer& pacer, ReplayCounts* counts);

// Reads the whole capture once, so that requests are answered from the
// start: with the model definitions wherever they were stored, and with the
// first frame until the replay sends the next.  False on a file error.
bool PreloadAnswers(const std::string& file, std::string* error);

}  // namespace inspect
