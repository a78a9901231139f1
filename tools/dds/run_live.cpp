// The bridge as a client of a live server.  Frames are published on the
// client's frame thread as they arrive; the main thread follows the stream:
// it asks for the model definitions (again when a frame names what they
// lack) and watches for the stream stopping and coming back.
#include <atomic>
#include <chrono>

#include "publish_timing.h"
#include "run.h"
#include "stream_follower.h"

namespace dds_bridge {
namespace {

using Clock = std::chrono::steady_clock;

struct LiveState {
    Bridge* bridge = nullptr;
    tools::StreamFollower* follower = nullptr;
    Progress* progress = nullptr;
    PublishTiming timing;  // written on the frame thread only
};

// The frame handler takes no context, so the state it reports to is global.
LiveState* live = nullptr;

void OnFrame(sFrameOfMocapData* frame) {
    WallClock::time_point arrival = WallClock::now();
    Clock::time_point start = Clock::now();
    if (!live->bridge->PublishFrame(*frame, arrival)) live->progress->WriteFailed();
    live->timing.Record(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    live->follower->OnFrame(*frame);
}

void SayLevel(int level, const std::string& text) { level == 0 ? Tell(text) : Say(level, text); }

}  // namespace

int RunLive(const Options& options, Bridge& bridge, Progress& progress) {
    tools::ClientSession session;
    tools::StreamFollower follower(session, SayLevel);
    LiveState state;
    state.bridge = &bridge;
    state.follower = &follower;
    state.progress = &progress;
    live = &state;
    session.Client().SetDataHandlerFunc(OnFrame);
    tools::CheckResult started = session.Start(options.common, true);
    int code = kExitOk;
    if (!started.Ok()) {
        code = Fail(kExitSetup, started.message);
    } else if (!follower.WaitForServer(options.serverWait, StopRequested)) {
        code = Fail(kExitSetup, tools::NoServerHelp(session.ServerAddress()));
    } else if (!StopRequested()) {
        Tell("bridging " + session.ServerAddress() + " to " + Destination(options.bridge, options.dds.domain) +
             "; Ctrl-C stops");
        auto take = [&bridge](const sMocapModels& models) {
            bridge.PublishModels(models);
            return "published the model definitions (" + std::to_string(models.nModels) + " models)";
        };
        follower.Follow(options.stallSeconds, StopRequested, take, [&progress] { progress.Update(); });
    }
    session.Stop();  // no frame handler call runs after this
    progress.Finish();
    if (state.timing.Count() > 0)
        Say(TZL_LEVEL_INFO, "publishing a frame took " + std::to_string(state.timing.Percentile(0.5)) + " us (p50), " +
                                std::to_string(state.timing.Percentile(0.99)) + " us (p99)");
    live = nullptr;
    return code;
}

}  // namespace dds_bridge
