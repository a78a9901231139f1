// replay: multicasts a recorded stream through a TirzelServer, keeping the
// recorded pace (scaled by --speed), and answers requests as a server would.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "client_session.h"
#include "commands.h"
#include "exit_codes.h"
#include "library_messages.h"
#include "pcap.h"
#include "serving.h"
#include "status_line.h"

namespace inspect {

using tools::CapturedDatagram;
using tools::PcapReader;
using tools::PcapWriter;
namespace {

using Clock = std::chrono::steady_clock;

struct ReplayCounts {
    long sent = 0;
    long frames = 0;
    long skipped = 0;  // not a TirzelLib datagram, or not one for the group
};

// A recorded payload is a packet when its header's byte count matches it.
bool ToPacket(const CapturedDatagram& datagram, sPacket* packet) {
    const std::vector<unsigned char>& bytes = datagram.payload;
    if (bytes.size() < 4 || bytes.size() > sizeof(sPacket)) return false;
    unsigned dataBytes = bytes[2] | bytes[3] << 8;
    if (dataBytes + 4u != bytes.size()) return false;
    packet->iMessage = static_cast<unsigned short>(bytes[0] | bytes[1] << 8);
    packet->nDataBytes = static_cast<unsigned short>(dataBytes);
    std::memcpy(packet->Data, bytes.data() + 4, dataBytes);
    return true;
}

bool SentToGroup(const CapturedDatagram& datagram) {
    in_addr group{};
    tools::ParseDotted(TZL_MULTICAST_GROUP, &group);
    return datagram.destinationAddress == group.s_addr && datagram.destinationPort == TZL_DATA_PORT;
}

double Seconds(const CapturedDatagram& datagram) {
    return static_cast<double>(datagram.seconds) + datagram.micros / 1e6;
}

std::string Status(const ReplayCounts& counts) {
    return "replayed " + std::to_string(counts.sent) + " datagrams (" + std::to_string(counts.frames) +
           " frames), skipped " + std::to_string(counts.skipped) + ", answered " +
           std::to_string(tools::AnsweredRequests()) + " requests";
}

class Pacer {
public:
    explicit Pacer(double speed) : speed(speed) {}
    // Sleeps until the datagram recorded at `recorded` is due.
    void WaitFor(double recorded) {
        if (first < 0) {
            first = recorded;
            start = Clock::now();
        }
        double offset = (recorded - first) / speed;
        if (offset > 0) std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                                   std::chrono::duration<double>(offset)));
    }

private:
    double speed;
    double first = -1;
    Clock::time_point start;
};

// Sends one recorded datagram; false when the send failed.
bool ReplayOne(TirzelServer& server, const CapturedDatagram& datagram, Pacer& pacer, ReplayCounts* counts) {
    sPacket packet;
    if (!ToPacket(datagram, &packet)) {
        ++counts->skipped;
        return true;
    }
    if (packet.iMessage == TZL_MODELDEF) tools::SetModelAnswer(packet);
    // The server announced itself when it started: the recorded announcement is not repeated.
    if (!SentToGroup(datagram) || packet.iMessage == TZL_PINGREPLY) {
        ++counts->skipped;
        return true;
    }
    pacer.WaitFor(Seconds(datagram));
    if (server.SendPacket(&packet) < 0) return false;
    ++counts->sent;
    if (packet.iMessage == TZL_FRAMEOFDATA) {
        ++counts->frames;
        tools::SetFrameAnswer(packet);
    }
    return true;
}

int ReplayAll(TirzelServer& server, PcapReader& reader, const ReplayOptions& options, const std::string& local) {
    tools::StatusLine status(stdout);
    ReplayCounts counts;
    Pacer pacer(options.speed);
    CapturedDatagram datagram;
    std::string error;
    auto nextStatus = Clock::now() + std::chrono::seconds(1);
    while (!StopRequested() && reader.Next(&datagram, &error)) {
        if (!ReplayOne(server, datagram, pacer, &counts))
            return Failure(tools::kExitNetwork, "cannot multicast to 225.1.1.1:1001: " + tools::NoMulticastRouteHelp(local));
        if (Clock::now() >= nextStatus) {
            status.Show(Status(counts));
            nextStatus += std::chrono::seconds(1);
        }
    }
    status.Show(Status(counts));
    status.End();
    if (!error.empty()) return Failure(tools::kExitFile, options.file + ": " + error);
    if (counts.sent == 0) return Failure(tools::kExitFile, options.file + " holds no datagrams of a TirzelLib stream");
    return tools::kExitOk;
}

}  // namespace

int RunReplay(const CommonOptions& common, const ReplayOptions& options) {
    PcapReader reader;
    std::string error;
    if (!reader.Open(options.file, &error)) return Failure(tools::kExitFile, error);
    std::string local;
    tools::CheckResult check = tools::ResolveLocalAddress(common.local, &local);
    if (check.Ok()) check = tools::CheckServeOn(local);
    if (!check.Ok()) return Failure(check);

    TirzelServer server;
    server.SetRequestHandlerFunc(tools::AnswerRequest);
    if (int code = server.Initialize(local.c_str()))
        return Failure(tools::kExitFailure, "the server did not start (error " + std::to_string(code) + ")");
    if (tools::WaitForDataSocket(server, "tirzel-inspect replaying " + options.file) <= 0)
        return Failure(tools::kExitNetwork, "cannot multicast to 225.1.1.1:1001: " + tools::NoMulticastRouteHelp(local));
    std::printf("replaying %s on %s at %gx speed\n", options.file.c_str(), local.c_str(), options.speed);
    std::fflush(stdout);
    int code = ReplayAll(server, reader, options, local);
    server.SetRequestHandlerFunc(nullptr);
    return code;
}

}  // namespace inspect
