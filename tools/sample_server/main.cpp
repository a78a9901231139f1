// sample_server: streams a synthetic capture through TirzelServer at a fixed
// rate and answers model-definition and current-frame requests.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <TirzelLib.h>

#include "exit_codes.h"
#include "library_messages.h"
#include "net_checks.h"
#include "serving.h"
#include "status_line.h"
#include "synthetic_capture.h"
#include "version.h"

namespace {

using Clock = std::chrono::steady_clock;

// The defaults stream at 120 frames per second with no end. main lets CLI11 write into these
// fields, and Stream takes them as already range checked.
struct Options {
    std::string local = tools::kDefaultLocalAddress;
    double rate = 120.0;
    double duration = 0.0;  // seconds; 0 runs until interrupted
    int verbose = 0;
};

// Written by the signal handler and read by the loop in Stream. It is never reset, so a signal
// that comes while the server is still starting makes Stream end before its first frame.
std::atomic<bool> stopRequested{false};

// Does nothing but set the flag, since little else is allowed inside a signal handler. Stream
// looks at the flag once per frame, after its sleep, so at 0.1 frames per second a stop can take
// about 10 s.
void OnSignal(int) { stopRequested = true; }

// Each text is cut to its buffer by snprintf, so a huge count shortens the text and cannot overrun
// it. The strings are copied into the vector before the buffers go away.
std::vector<std::string> Status(long framesSent, double rate, int packetBytes) {
    char frames[48], hertz[32], bytes[48], requests[48];
    std::snprintf(frames, sizeof frames, "sent %ld frames", framesSent);
    std::snprintf(hertz, sizeof hertz, "%.1f Hz", rate);
    std::snprintf(bytes, sizeof bytes, "%d B per datagram", packetBytes);
    std::snprintf(requests, sizeof requests, "%d requests answered", tools::AnsweredRequests());
    return {frames, hertz, bytes, requests};
}

// Sends one frame per period until a signal, the duration or an error ends it, and returns the
// exit code for main.
int Stream(TirzelServer& server, sample::SyntheticCapture& capture, const Options& options) {
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options.rate));
    const auto start = Clock::now();
    tools::StatusLine status(stdout);
    auto nextStatus = start + std::chrono::seconds(1);
    long sent = 0, sentAtLastStatus = 0;
    sPacket packet{};
    for (int frameNumber = 1; !stopRequested; ++frameNumber) {
        // Counted from the start and not from the previous frame, so late wake-ups do not add up.
        // After a stall the due times lie in the past, sleep_until returns at once and the missed
        // frames go out back to back.
        auto due = start + period * (frameNumber - 1);
        // The scheduled time, not the time of waking, drives the motion, so a frame number gives
        // the same pose in every run at the same rate. With a 10 ms period and a duration of 1,
        // frame 100 is due at 0.99 s and is sent, while frame 101 is due at 1.0 s and ends the
        // loop.
        double seconds = std::chrono::duration<double>(due - start).count();
        if (options.duration > 0 && seconds >= options.duration) break;
        std::this_thread::sleep_until(due);
        capture.Update(frameNumber, seconds);
        if (server.BuildPacket_FrameOfMocapData(capture.Frame(), &packet) != 0) {
            std::fprintf(stderr, "sample_server: frame %d does not fit one datagram\n", frameNumber);
            return tools::kExitFailure;
        }
        // Stored before sending, so a current-frame request can be answered even while SendPacket
        // still returns 0.
        tools::SetFrameAnswer(packet);
        int result = server.SendPacket(&packet);
        if (result < 0) {
            std::fprintf(stderr, "sample_server: cannot multicast to 225.1.1.1:1001: %s\n",
                         tools::NoMulticastRouteHelp(options.local).c_str());
            return tools::kExitNetwork;
        }
        if (result > 0) ++sent;  // 0: the data socket is still being made
        if (Clock::now() >= nextStatus) {
            // The frames sent since the last status pass for a rate because statuses are one
            // second apart.
            status.Show(Status(sent, static_cast<double>(sent - sentAtLastStatus), packet.nDataBytes + 4));
            sentAtLastStatus = sent;
            nextStatus += std::chrono::seconds(1);
        }
    }
    status.End();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("sample_server: sent %ld frames in %.1f s (%.1f Hz), answered %d requests\n", sent, elapsed,
                elapsed > 0 ? static_cast<double>(sent) / elapsed : 0.0, tools::AnsweredRequests());
    return tools::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app{"Streams a synthetic motion capture (two marker sets, loose markers, three turning rigid bodies)\n"
                 "to 225.1.1.1:1001 and answers clients on UDP port 1510."};
    app.add_option("-l,--local", options.local, "address of the interface to serve on (0.0.0.0: all)")
        ->capture_default_str();
    // The lower bound keeps 1.0 / rate in Stream finite: periods run from 0.1 ms to 10 s.
    app.add_option("-r,--rate", options.rate, "frames per second")->capture_default_str()->check(CLI::Range(0.1, 10000.0));
    app.add_option("-d,--duration", options.duration, "seconds to stream; 0 streams until interrupted")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    // Bound to an int, the flag counts its uses: -vv gives 2, which is added to the warning level
    // below.
    app.add_flag("-v,--verbose", options.verbose, "show more of the library's messages (repeat for more)");
    app.set_version_flag("--version", tools::VersionText("sample_server"));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version requests also arrive as a ParseError. exit prints their text and
        // returns 0, and every other code becomes the one usage code.
        int code = app.exit(e);
        return code == 0 ? tools::kExitOk : tools::kExitUsage;
    }
    tools::InstallLibraryMessages(TZL_LEVEL_WARNING + options.verbose);
    tools::CheckResult check = tools::CheckServeOn(options.local);
    if (!check.Ok()) {
        std::fprintf(stderr, "sample_server: %s\n", check.message.c_str());
        return check.exitCode;
    }

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    sample::SyntheticCapture capture;
    TirzelServer server;
    sPacket models{};
    // Built once, because the model definitions do not change after the capture is constructed.
    // The answer and the handler are both set before Initialize, so the first request already
    // finds them.
    server.BuildPacket_MocapModelDefintions(capture.Models(), &models);
    tools::SetModelAnswer(models);
    server.SetRequestHandlerFunc(tools::AnswerRequest);
    if (int code = server.Initialize(options.local.c_str())) {
        std::fprintf(stderr, "sample_server: the server did not start (error %d)\n", code);
        return tools::kExitFailure;
    }
    if (tools::WaitForDataSocket(server, "sample_server streaming") <= 0) {
        std::fprintf(stderr, "sample_server: cannot multicast to 225.1.1.1:1001: %s\n",
                     tools::NoMulticastRouteHelp(options.local).c_str());
        return tools::kExitNetwork;
    }
    std::printf("sample_server: streaming on %s at %.1f Hz to 225.1.1.1:1001, commands on port 1510\n",
                options.local.c_str(), options.rate);
    // When stdout is a pipe or a file it is buffered, and without the flush a waiting script would
    // not see this line while frames are streaming.
    std::fflush(stdout);
    int code = Stream(server, capture, options);
    // Detached before the server is destroyed on return, so the handler is not called during
    // teardown.
    server.SetRequestHandlerFunc(nullptr);
    return code;
}
