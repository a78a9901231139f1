// replay: multicasts a recorded stream through a TirzelServer, keeping the
// recorded pace (scaled by --speed), once or over and over (--loop), and
// answers model-definition and current-frame requests from the capture.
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

// The answered requests come from a tally kept outside counts, so they are read afresh at each
// call.
std::string Status(const ReplayCounts& counts) {
    return "replayed " + std::to_string(counts.sent) + " datagrams (" + std::to_string(counts.frames) +
           " frames), skipped " + std::to_string(counts.skipped) + ", answered " +
           std::to_string(tools::AnsweredRequests()) + " requests";
}

// One pass through the capture at the recorded pace.
int ReplayPass(TirzelServer& server, const ReplayOptions& options, const std::string& local, ReplayCounts* counts,
               tools::StatusLine& status) {
    PcapReader reader;
    std::string error;
    if (!reader.Open(options.file, &error)) return Failure(tools::kExitFile, error);
    // Each pass builds its own pacer, so no timing from the pass before carries over into a looped
    // one.
    Pacer pacer(options.speed);
    CapturedDatagram datagram;
    // The counts run on across passes, so whether this pass sent anything shows only in the
    // difference.
    long sentBefore = counts->sent;
    auto nextStatus = Clock::now() + std::chrono::seconds(1);
    // Next() ends the loop both at the end of the file and on a read error; the error text, tested
    // after the loop, tells them apart.
    while (!StopRequested() && reader.Next(&datagram, &error)) {
        if (!ReplayOne(server, datagram, pacer, counts))
            return Failure(tools::kExitNetwork, "cannot multicast to 225.1.1.1:1001: " + tools::NoMulticastRouteHelp(local));
        if (Clock::now() >= nextStatus) {
            status.Show(Status(*counts));
            // Stepping from the last due time keeps the status on a one-second beat. After a gap
            // of several seconds between datagrams, the next few each show it until the beat has
            // caught up.
            nextStatus += std::chrono::seconds(1);
        }
    }
    if (!error.empty()) return Failure(tools::kExitFile, options.file + ": " + error);
    // Failing here also ends a --loop run, which would otherwise read a file with nothing to send
    // over and over. A pass interrupted before its first datagram is no error.
    if (counts->sent == sentBefore && !StopRequested())
        return Failure(tools::kExitFile, options.file + " holds no datagrams of a TirzelLib stream");
    return tools::kExitOk;
}

// Once, or pass after pass with --loop until interrupted.
int ReplayAll(TirzelServer& server, const ReplayOptions& options, const std::string& local) {
    tools::StatusLine status(stdout);
    ReplayCounts counts;
    int code = tools::kExitOk;
    do {
        code = ReplayPass(server, options, local, &counts, status);
    } while (code == tools::kExitOk && options.loop && !StopRequested());
    // Shown once more because the pass refreshes it at most once per datagram and about once a
    // second, so the last counts may not be on screen yet.
    status.Show(Status(counts));
    status.End();
    return code;
}

}  // namespace

int RunReplay(const CommonOptions& common, const ReplayOptions& options) {
    std::string error;
    // The answers are loaded and the request handler set before the server starts, so the first
    // request already finds both.
    if (!PreloadAnswers(options.file, &error)) return Failure(tools::kExitFile, error);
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
    std::printf("replaying %s on %s at %gx speed%s\n", options.file.c_str(), local.c_str(), options.speed,
                options.loop ? ", again and again until interrupted" : "");
    // Flushed so that the line appears before a long replay even when output goes to a pipe.
    std::fflush(stdout);
    int code = ReplayAll(server, options, local);
    server.SetRequestHandlerFunc(nullptr);
    return code;
}

}  // namespace inspect
