// The bridge as a client of a live server.  Frames are published on the
// client's frame thread as they arrive; the main thread asks for the model
// definitions (again when a frame names what they lack) and watches for the
// stream stopping and coming back.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "definitions_watch.h"
#include "publish_timing.h"
#include "run.h"

namespace dds_bridge {
namespace {

using Clock = std::chrono::steady_clock;

struct LiveState {
    Bridge* bridge = nullptr;
    std::atomic<long> frames{0};
    std::atomic<long> failedWrites{0};
    std::atomic<Clock::rep> lastFrame{0};  // steady-clock ticks of the latest frame
    PublishTiming timing;                  // written on the frame thread only
    tools::DefinitionsWatch watch;
    std::atomic<bool> definitionsOutdated{false};  // set on the frame thread, taken on the main thread
};

// The frame handler takes no context, so the state it reports to is global.
LiveState* live = nullptr;

void OnFrame(sFrameOfMocapData* frame) {
    WallClock::time_point arrival = WallClock::now();
    Clock::time_point start = Clock::now();
    if (!live->bridge->PublishFrame(*frame, arrival)) ++live->failedWrites;
    Clock::time_point end = Clock::now();
    live->timing.Record(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
    live->lastFrame = end.time_since_epoch().count();
    ++live->frames;
    if (live->watch.ShouldAsk(*frame, std::chrono::duration<double>(end.time_since_epoch()).count()))
        live->definitionsOutdated = true;
}

double SecondsSince(Clock::rep ticks) {
    return std::chrono::duration<double>(Clock::now() - Clock::time_point(Clock::duration(ticks))).count();
}

bool WaitForServer(tools::ClientSession& session, double seconds) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (!session.ServerHeard() && live->frames == 0 && !StopRequested()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Asks for the definitions; true once they were published.
bool FetchModels(tools::ClientSession& session, Bridge& bridge) {
    std::unique_ptr<sMocapModels, int (*)(sMocapModels*)> models(session.Client().GetBodyDefs(),
                                                                 TirzelHelper::FreeBodyDefs);
    if (!models) return false;
    live->watch.SetDefinitions(*models);
    live->definitionsOutdated = false;  // frames until now were held against the older definitions
    bridge.PublishModels(*models);
    Say(TZL_LEVEL_INFO, "published the model definitions (" + std::to_string(models->nModels) + " models)");
    return true;
}

// Follows the stream until Ctrl-C: says once when it stops, asks for the
// definitions again when it comes back (a restarted server may have new ones)
// and when a frame names a body or marker set that they lack.
void Follow(tools::ClientSession& session, Bridge& bridge, double stallSeconds) {
    bool haveModels = FetchModels(session, bridge);
    bool stalled = false;
    auto nextModelTry = Clock::now() + std::chrono::seconds(1);
    live->lastFrame = Clock::now().time_since_epoch().count();
    while (!StopRequested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        double quiet = SecondsSince(live->lastFrame);
        if (!stalled && quiet >= stallSeconds) {
            stalled = true;
            char text[160];
            std::snprintf(text, sizeof text, "no frames from %s for %.1f s; still running, waiting for them",
                          session.ServerAddress().c_str(), quiet);
            Say(TZL_LEVEL_WARNING, text);
        } else if (stalled && quiet < stallSeconds) {
            stalled = false;
            haveModels = false;
            Tell("frames are coming again");
        }
        if (live->definitionsOutdated.exchange(false)) haveModels = false;
        if (!haveModels && !stalled && Clock::now() >= nextModelTry) {
            haveModels = FetchModels(session, bridge);
            nextModelTry = Clock::now() + std::chrono::seconds(1);
        }
    }
}

}  // namespace

int RunLive(const Options& options, Bridge& bridge) {
    LiveState state;
    state.bridge = &bridge;
    live = &state;
    tools::ClientSession session;
    session.Client().SetDataHandlerFunc(OnFrame);
    tools::CheckResult started = session.Start(options.common, true);
    int code = kExitOk;
    if (!started.Ok()) {
        code = Fail(kExitSetup, started.message);
    } else if (!WaitForServer(session, options.serverWait)) {
        code = Fail(kExitSetup, tools::NoServerHelp(session.ServerAddress()));
    } else if (!StopRequested()) {
        Tell("bridging " + session.ServerAddress() + " to " + Destination(options.bridge, options.dds.domain) +
             "; Ctrl-C stops");
        Follow(session, bridge, options.stallSeconds);
    }
    session.Stop();  // no frame handler call runs after this
    Say(TZL_LEVEL_INFO, "published " + std::to_string(bridge.FramesPublished()) + " of " +
                            std::to_string(state.frames) + " frames");
    if (state.timing.Count() > 0)
        Say(TZL_LEVEL_INFO, "publishing a frame took " + std::to_string(state.timing.Percentile(0.5)) + " us (p50), " +
                                std::to_string(state.timing.Percentile(0.99)) + " us (p99)");
    if (state.failedWrites > 0)
        Say(TZL_LEVEL_WARNING, std::to_string(state.failedWrites) + " frames were not fully written to DDS");
    live = nullptr;
    return code;
}

}  // namespace dds_bridge
