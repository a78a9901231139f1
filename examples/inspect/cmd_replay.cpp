// replay: multicasts a recorded stream through a TirzelServer, keeping the
// recorded pace (scaled by --speed), and answers requests as a server would.
#include <chrono>
#include <cstdio>

#include "client_session.h"
#include "commands.h"
#include "exit_codes.h"
#include "library_messages.h"
#include "pcap.h"
#include "replaying.h"
#include "serving.h"
#include "status_line.h"

namespace inspect {

using tools::CapturedDatagram;
using tools::PcapReader;
using tools::PcapWriter;
namespace {

using Clock = std::chrono::steady_clock;

std::string Status(const ReplayCounts& counts) {
    return "replayed " + std::to_string(counts.sent) + " datagrams (" + std::to_string(counts.frames) +
           " frames), skipped " + std::to_string(counts.skipped) + ", answered " +
           std::to_string(tools::AnsweredRequests()) + " requests";
}

// Sends the datagrams one by one until the file ends, a read fails, sending fails or a stop is
// requested. The status is refreshed between datagrams only, so a long pause in the recording
// delays it.
int ReplayAll(TirzelServer& server, PcapReader& reader, const ReplayOptions& options, const std::string& local) {
    tools::StatusLine status(stdout);
    ReplayCounts counts;
    Pacer pacer(options.speed);
    CapturedDatagram datagram;
    std::string error;
    auto nextStatus = Clock::now() + std::chrono::seconds(1);
    // The stop test comes first, so nothing more is read once a stop is requested. Next returns
    // false both at the end of the file and on an error; the error text tells them apart after the
    // loop.
    while (!StopRequested() && reader.Next(&datagram, &error)) {
        if (!ReplayOne(server, datagram, pacer, &counts))
            return Failure(tools::kExitNetwork, "cannot multicast to 225.1.1.1:1001: " + tools::NoMulticastRouteHelp(local));
        if (Clock::now() >= nextStatus) {
            status.Show(Status(counts));
            // Steps from the due time and not from now, which keeps the rhythm. If a datagram due
            // at 1 s returns at 3.5 s, the next ones catch up with updates for 2 s and 3 s.
            nextStatus += std::chrono::seconds(1);
        }
    }
    // Shows the final totals, which the last timed update may have missed.
    status.Show(Status(counts));
    status.End();
    // A read error is reported ahead of an empty result, since it may be the reason why nothing
    // was sent.
    if (!error.empty()) return Failure(tools::kExitFile, options.file + ": " + error);
    if (counts.sent == 0) return Failure(tools::kExitFile, options.file + " holds no datagrams of a TirzelLib stream");
    return tools::kExitOk;
}

}  // namespace

int RunReplay(const CommonOptions& common, const ReplayOptions& options) {
    PcapReader reader;
    std::string error;
    // The file is opened before any network check, so a wrong path is reported without starting a
    // server.
    if (!reader.Open(options.file, &error)) return Failure(tools::kExitFile, error);
    std::string local;
    tools::CheckResult check = tools::ResolveLocalAddress(common.local, &local);
    if (check.Ok()) check = tools::CheckServeOn(local);
    if (!check.Ok()) return Failure(check);

    TirzelServer server;
    // Set before Initialize, so that the handler is in place for the first request.
    server.SetRequestHandlerFunc(tools::AnswerRequest);
    if (int code = server.Initialize(local.c_str()))
        return Failure(tools::kExitFailure, "the server did not start (error " + std::to_string(code) + ")");
    if (tools::WaitForDataSocket(server, "tirzel-inspect replaying " + options.file) <= 0)
        return Failure(tools::kExitNetwork, "cannot multicast to 225.1.1.1:1001: " + tools::NoMulticastRouteHelp(local));
    std::printf("replaying %s on %s at %gx speed\n", options.file.c_str(), local.c_str(), options.speed);
    // Output to a pipe or file is buffered, and without the flush this line could stay unseen
    // until the first status.
    std::fflush(stdout);
    int code = ReplayAll(server, reader, options, local);
    server.SetRequestHandlerFunc(nullptr);
    return code;
}

}  // namespace inspect
