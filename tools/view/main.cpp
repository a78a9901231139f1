// tirzel-view: shows a live TirzelLib stream, or a recorded one, in a web
// browser: a 3D scene of the markers and rigid bodies beside the stream's
// counters.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <TirzelLib.h>

#include "client_options.h"
#include "client_session.h"
#include "exit_codes.h"
#include "frame_feed.h"
#include "http_address.h"
#include "library_messages.h"
#include "pcap_player.h"
#include "server_watch.h"
#include "snapshot.h"
#include "version.h"
#include "web_server.h"

namespace {

// Filled by the command line in main, then handed to Run by value. Two empty strings choose the
// mode: an empty play.file means a live stream, an empty snapshot.file means serving until
// stopped. `after` stays text until parsing is over, when main turns it into
// snapshot.afterSeconds.
struct ViewOptions {
    tools::CommonOptions common;
    view::PlayOptions play;
    std::string http = "127.0.0.1:8080";
    std::vector<std::string> allowHosts;
    std::string web;
    view::SnapshotOptions snapshot;
    std::string after = "5s";
};

// The handler does nothing but set this flag, since little else is allowed inside a signal
// handler. The waiting loops poll it, here and through the `stopped` callback given to
// TakeSnapshot.
volatile std::sig_atomic_t stopSignal = 0;
void OnSignal(int) { stopSignal = 1; }

// The frame handler takes no context, so what it reports to is global.  The
// watch starts after the client, so frames may come before it is there.
view::FrameFeed* activeFeed = nullptr;
// Atomic because the main thread sets and clears it while the client's thread may be inside
// OnFrame. It is null before the watch exists and again after LiveSource::Stop.
std::atomic<view::ServerWatch*> activeWatch{nullptr};
void OnFrame(sFrameOfMocapData* frame) {
    // Needs no null check: LiveSource::Start sets activeFeed before it registers this handler.
    activeFeed->OnFrame(*frame);
    if (view::ServerWatch* watch = activeWatch.load()) watch->OnFrame(*frame);
}

// Returns the code it was given, so a caller can report and leave in one statement.
int Fail(int exitCode, const std::string& message) {
    std::fprintf(stderr, "tirzel-view: %s\n", message.c_str());
    return exitCode;
}
int Fail(const tools::CheckResult& check) { return Fail(check.exitCode, check.message); }

// For a replay, %g drops needless zeros: speed 1.0 gives "at 1x", and 2.5 with loop gives "at
// 2.5x, looping".
std::string SourceText(const ViewOptions& options, const std::string& server) {
    if (options.play.file.empty()) return "live stream of " + server;
    char speed[32];
    std::snprintf(speed, sizeof speed, "%g", options.play.speed);
    return "replay of " + options.play.file + " at " + speed + "x" + (options.play.loop ? ", looping" : "");
}

// Serves until Ctrl-C, or until a replay fails.
int ServeUntilStopped(const view::PcapPlayer* player) {
    // A signal or a read failure is noticed within about 50 ms. A replay that simply reaches its
    // end does not leave the loop, so the page stays served with the last position.
    while (!stopSignal) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // `player` is null for a live stream, which then ends by signal alone.
        std::string failure = player ? player->Failure() : "";
        if (!failure.empty()) return Fail(tools::kExitFile, failure);
    }
    return tools::kExitOk;
}

// Takes the picture, then the viewer ends.  A replay starts once the page
// is ready, so the picture shows it `--after` into its run.
int Snapshot(const view::SnapshotOptions& options, const std::string& url, view::PcapPlayer* replay) {
    std::string summary;
    // The first callback lets Ctrl-C cut the waits short. The second starts the replay once the
    // page is connected; for a live stream `replay` is null and it does nothing.
    tools::CheckResult check = view::TakeSnapshot(
        url, options, [] { return stopSignal != 0; }, [replay] { if (replay) replay->Begin(); }, &summary);
    if (!check.Ok()) return Fail(check);
    std::printf("tirzel-view: wrote %s: %s\n", options.file.c_str(), summary.c_str());
    return tools::kExitOk;
}

// The live stream: the client, and a watch that asks the server about itself.
struct LiveSource {
    tools::ClientSession session;
    std::unique_ptr<view::ServerWatch> watch;

    // The order matters. The feed and the handler are in place before the session starts, because
    // frames may arrive at once. The watch comes after it, because its source text needs the
    // server address of a started session.
    tools::CheckResult Start(const ViewOptions& options, view::FrameFeed& feed, view::InfoBoard& board) {
        activeFeed = &feed;
        session.Client().SetDataHandlerFunc(OnFrame);
        tools::CheckResult check = session.Start(options.common, true);
        if (!check.Ok()) return check;
        watch.reset(new view::ServerWatch(session, feed, board, SourceText(options, session.ServerAddress())));
        // Set before the thread starts, so a frame that names unknown definitions in between is
        // already noted and handled in the thread's first round.
        activeWatch = watch.get();
        watch->Start();
        return {};
    }
    // The watch goes first because its thread sends requests through the session's client. The
    // pointer is cleared last, since until session.Stop returns a frame handler call may still be
    // using the watch. In a replay no watch was made, so the pointer is tested.
    void Stop() {
        if (watch) watch->Stop();
        session.Stop();  // no frame handler call runs after this
        activeWatch = nullptr;
    }
};

// Checks run before work: the address, the page's files and the port are settled before a capture
// is read or a client started. Each failure returns its own exit code.
int Run(ViewOptions options, const std::string& programPath) {
    view::HttpAddress http;
    tools::CheckResult check = view::ParseHttpAddress(options.http, &http);
    if (!check.Ok()) return Fail(check);
    http.hostNames = options.allowHosts;
    std::string root = view::FindWebRoot(options.web, programPath);
    if (root.empty())
        return Fail(tools::kExitFile, "the page's files were not found" +
                                          (options.web.empty() ? std::string() : " in " + options.web) +
                                          ": build the tirzel-view target (it fetches three.js with npm ci), or name "
                                          "the folder that holds index.html with --web DIR");
    bool replay = !options.play.file.empty();
    view::FrameFeed feed;
    view::InfoBoard board;
    view::WebServer web(feed, board, root);
    // Only binds here; requests are served after web.Start below, when the source has started and
    // its description is on the board.
    if (!(check = web.Bind(http)).Ok()) return Fail(check);
    if (http.AllInterfaces())
        std::fprintf(stderr, "tirzel-view: warning: listening on all interfaces: anyone who can reach this computer "
                             "can watch the stream; --http 127.0.0.1:%d keeps it to this computer\n", http.port);

    // A replay is decoded straight from the file; only a live stream needs a client.
    std::string source = SourceText(options, options.common.server.empty() ? options.common.local
                                                                             : options.common.server);
    // Built for a live stream too, but it does nothing until Prepare or Start is called. Its Stop
    // at the end then finds no thread to join.
    view::PcapPlayer player(options.play, feed, board, source);
    LiveSource live;
    bool snapshot = !options.snapshot.file.empty();
    // Three cases: a live stream starts its client, a replay for a snapshot is only prepared and
    // waits for the page, and any other replay starts playing now.
    check = !replay ? live.Start(options, feed, board) : snapshot ? player.Prepare() : player.Start();
    if (!check.Ok()) return Fail(check);
    // The first text could only use the addresses from the options; a started session knows the
    // server's address.
    if (!replay) source = SourceText(options, live.session.ServerAddress());
    if (!(check = web.Start()).Ok()) return Fail(check);
    std::printf("tirzel-view: %s; open %s in a browser (Ctrl-C stops)\n", source.c_str(), http.Url().c_str());
    // When stdout is a pipe or a file it is buffered, so without the flush a program waiting for
    // this line would not see it while the viewer runs.
    std::fflush(stdout);

    int code = snapshot ? Snapshot(options.snapshot, http.Url(), replay ? &player : nullptr)
                        : ServeUntilStopped(replay ? &player : nullptr);
    // The web server stops first, as it reads the feed and the board that the sources fill. Both
    // sources stop before the counters are read, so the printed totals no longer change.
    web.Stop();
    live.Stop();
    player.Stop();
    nlohmann::json stats = feed.Stats();
    std::printf("tirzel-view: %ld frames received, %ld events sent\n", stats["frames"].get<long>(), web.EventsSent());
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    ViewOptions options;
    CLI::App app{"Shows a TirzelLib motion-capture stream in a web browser: a 3D scene of the markers and\n"
                 "rigid bodies, the stream's rate, gaps and jitter, and the model definitions.\n"
                 "Live from a server, or replayed from a capture written by tirzel-inspect record."};
    app.set_version_flag("--version", tools::VersionText("tirzel-view"));
    inspect::AddClientOptions(app, options.common);
    inspect::AddCaptureOptions(app, "show this capture file instead of a live server (no network needed)",
                               options.play.file, options.play.speed, &options.play.loop);
    app.add_option("--http", options.http, "address and port of the page (0.0.0.0:PORT: all interfaces)")
        ->capture_default_str();
    app.add_option("--allow-host", options.allowHosts,
                   "a further name the page is opened by (beside the --http address and localhost); "
                   "requests naming any other host are refused; repeat it for more names");
    app.add_option("--web", options.web, "folder of the page's files (default: installed or built ones)");
    CLI::Option* snapshot = app.add_option("--snapshot", options.snapshot.file,
                                           "write a PNG of the page as headless chromium shows it, then end");
    app.add_option("--after", options.after,
                   "with --snapshot: how long the page runs first (5s, 500ms, 1m), counted from when it "
                   "connected; a replay starts then")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](std::string& text) {
                // CLI11 takes an empty string as accepted and any other as the error text.
                // ParseDuration returns -1 for text it cannot read, while "0s" gives 0 and passes.
                return view::ParseDuration(text) < 0 ? "must be a duration like 5s or 500ms, not " + text : "";
            },
            "DURATION"))
        ->needs(snapshot);
    app.add_option("--browser", options.snapshot.browser,
                   "with --snapshot: the chromium to run (default: $CHROMIUM or chromium)")
        ->needs(snapshot);
    int exitCode = inspect::ParseCommandLine(app, argc, argv, tools::kExitUsage);
    // A negative result means go on; any other is the exit code to end with.
    if (exitCode >= 0) return exitCode;
    // Cannot be -1 here: a given value has passed the check above, and the default "5s" gives 5.
    options.snapshot.afterSeconds = view::ParseDuration(options.after);
    tools::InstallLibraryMessages(TZL_LEVEL_WARNING + options.common.verbose);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);  // a browser that goes away must not end the program
    return Run(options, argv[0]);
}
