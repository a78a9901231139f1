// Forwarding a live server: frames are sent on the client's frame thread as
// they arrive; the main thread follows the stream (definitions, stops and
// returns) and shows the progress.
#include "exit_codes.h"
#include "run.h"
#include "stream_follower.h"

namespace osc {
namespace {

// The frame handler takes no context, so what it reports to is global.
Forwarder* activeForwarder = nullptr;
tools::StreamFollower* activeFollower = nullptr;

void OnFrame(sFrameOfMocapData* frame) {
    activeForwarder->Forward(*frame);
    activeFollower->OnFrame(*frame);
}

void SayLevel(int level, const std::string& text) { level == 0 ? Tell(text) : Say(level, text); }

}  // namespace

int RunLive(const Options& options, Forwarder& forwarder, Progress& progress) {
    tools::ClientSession session;
    tools::StreamFollower follower(session, SayLevel);
    activeForwarder = &forwarder;
    activeFollower = &follower;
    session.Client().SetDataHandlerFunc(OnFrame);
    tools::CheckResult started = session.Start(options.common, true);
    int code = tools::kExitOk;
    if (!started.Ok()) {
        Say(1, started.message);
        code = started.exitCode;
    } else if (!follower.WaitForServer(options.serverWait, StopRequested)) {
        Say(1, tools::NoServerHelp(session.ServerAddress()));
        code = tools::kExitNoServer;
    } else if (!StopRequested()) {
        Tell("forwarding " + session.ServerAddress() + " to " + Destination(options) + "; Ctrl-C stops");
        auto take = [&forwarder](const sMocapModels& models) {
            forwarder.SetDefinitions(models);
            return "named the bodies from the model definitions (" + std::to_string(models.nModels) + " models)";
        };
        follower.Follow(options.stallSeconds, StopRequested, take, [&progress] { progress.Update(); });
    }
    session.Stop();  // no frame handler call runs after this
    activeForwarder = nullptr;
    activeFollower = nullptr;
    if (code == tools::kExitOk) progress.Finish();
    return code;
}

}  // namespace osc
