// listen: the live stream, as a status line per second or as JSON per frame.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "client_session.h"
#include "commands.h"
#include "exit_codes.h"
#include "frame_json.h"
#include "library_messages.h"
#include "status_line.h"
#include "stream_stats.h"

namespace inspect {
namespace {

using Clock = std::chrono::steady_clock;

// Runs the live listen command on two threads. The client's frame thread enters OnFrame, which
// measures each frame, feeds the statistics and, in JSON mode, prints a line; the main thread sits
// in WatchUntilDone until a stop request, the duration or the frame limit ends the run. Both sides
// meet in one ListenRun on RunListen's stack, reached by the callbacks through activeRun, so that
// pointer has to be set before the session starts and outlast the last callback. Totals are
// printed after the session stops, and a run without frames ends with a reason and a failure code.
struct ListenRun {
    explicit ListenRun(const ListenOptions& options) : options(options) {}
    const ListenOptions& options;
    StreamStats stats;
    TirzelServer encoder;  // only its encoder: it tells each frame's datagram size
    sPacket scratch{};
    Clock::time_point start = Clock::now();
    std::atomic<long> handled{0};
    std::atomic<bool> enough{false};

    double Seconds() const { return std::chrono::duration<double>(Clock::now() - start).count(); }
};

// The frame handler takes no context, so the run it reports to is global.
ListenRun* activeRun = nullptr;

// Adds the receive time, in seconds since the run began, and the datagram size to the frame's own
// JSON. The flush hands each line on at once, even when stdout is a pipe and would otherwise be
// buffered in blocks.
void PrintJsonFrame(ListenRun& run, const sFrameOfMocapData& frame, int bytes) {
    nlohmann::json line = FrameToJson(frame);
    line["receivedAt"] = run.Seconds();
    line["bytes"] = bytes;
    std::printf("%s\n", JsonLine(line).c_str());
    std::fflush(stdout);
}

// Runs on the client's frame thread; the frame is valid only during the call.
void OnFrame(sFrameOfMocapData* frame) {
    ListenRun& run = *activeRun;
    long limit = run.options.frames;
    // Frames that still arrive between reaching the limit and stopping the session are dropped
    // here, so the totals don't exceed the requested number.
    if (limit > 0 && run.handled >= limit) return;
    run.encoder.BuildPacket_FrameOfMocapData(frame, &run.scratch);
    int bytes = run.scratch.nDataBytes + 4;
    run.stats.OnFrame(frame->iFrame, bytes, FrameSummary(*frame));
    if (run.options.json) PrintJsonFrame(run, *frame, bytes);
    // With a limit of 3, the third frame raises handled to 3 and sets enough, which ends
    // WatchUntilDone. Without a limit, handled stays 0.
    if (limit > 0 && ++run.handled >= limit) run.enough = true;
}

// The count hangs on the wording of the library's detail message: rfind with position 0 is a
// prefix test. If that text changed, ignored would stay 0 and NoFrames would give a different
// reason.
void CountIgnoredDatagrams(int level, const std::string& text) {
    if (level == TZL_LEVEL_DETAIL && text.rfind("Client ignoring packet from", 0) == 0 && activeRun)
        activeRun->stats.OnIgnoredDatagram();
}

void WatchUntilDone(ListenRun& run) {
    tools::StatusLine status(run.options.json ? stderr : stdout);
    bool showStatus = !run.options.json;
    double nextStatus = 1.0;
    while (!StopRequested() && !run.enough) {
        double now = run.Seconds();
        if (run.options.duration > 0 && now >= run.options.duration) break;
        if (showStatus && now >= nextStatus) {
            status.Show(StatusFields(run.stats.Counts(), run.stats.TakeRate(now)));
            // Stepping from the due time rather than from now prevents drift: a status shown at
            // 1.01 s is still followed by one due at 2.0 s.
            nextStatus += 1.0;
        }
        // This sleep bounds how late a stop request, the duration or the frame limit is noticed,
        // about 20 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    status.End();
}

void PrintTotals(const ListenRun& run, FILE* out) {
    StreamCounts counts = run.stats.Counts();
    double seconds = run.Seconds();
    std::fprintf(out, "%ld frames in %.1f s (%.1f Hz), last frame %d, gaps %ld (%ld missing), %ld late, "
                 "%ld duplicated, %ld restarts, datagrams %d-%d B, %ld ignored from other senders\n",
                 counts.frames, seconds, seconds > 0 ? static_cast<double>(counts.frames) / seconds : 0.0,
                 counts.lastFrame, counts.gaps, counts.missing, counts.late, counts.duplicated, counts.restarts,
                 counts.frames ? counts.smallestBytes : 0, counts.largestBytes, counts.ignored);
}

// The most specific evidence is tested first: datagrams from other senders, then a server that
// answered without streaming, then no server at all.
int NoFrames(ClientSession& session, const StreamCounts& counts) {
    if (counts.ignored > 0)
        return Failure(tools::kExitNoServer, std::to_string(counts.ignored) +
                                                 " datagrams came from other senders but none from " +
                                                 session.ServerAddress() + ": name the streaming server with --server");
    if (session.ServerHeard())
        return Failure(tools::kExitNoServer, "the server answered but sent no frames: is it streaming? If it is, " +
                                                 tools::NoMulticastRouteHelp(session.LocalAddress()));
    return Failure(tools::kExitNoServer, NoServerMessage(session));
}

}  // namespace

int RunListen(const CommonOptions& common, const ListenOptions& options) {
    ListenRun run(options);
    // Set before the observer and the handler are installed, since OnFrame dereferences it
    // unchecked.
    activeRun = &run;
    tools::SetMessageObserver(CountIgnoredDatagrams);
    ClientSession session;
    session.Client().SetDataHandlerFunc(OnFrame);
    tools::CheckResult started = session.Start(common, true);
    int code = tools::kExitOk;
    if (!started.Ok()) {
        code = Failure(started);
    } else {
        // Said at once, then the run goes on: a server may start later.
        if (!session.ServerAnswers() && run.stats.Counts().frames == 0)
            Note(NoServerMessage(session) + ". Still listening; Ctrl-C stops");
        WatchUntilDone(run);
        session.Stop();  // no handler call runs after this
        PrintTotals(run, options.json ? stderr : stdout);
        if (run.stats.Counts().frames == 0) code = NoFrames(session, run.stats.Counts());
    }
    // Also covers the path where Start failed. The session is stopped before the observer and
    // activeRun are cleared, so that no callback finds the pointer null.
    session.Stop();
    tools::SetMessageObserver(nullptr);
    activeRun = nullptr;
    return code;
}

}  // namespace inspect
