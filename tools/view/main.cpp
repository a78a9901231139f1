// tirzel-view: shows a live TirzelLib stream, or a recorded one, in a web
// browser: a 3D scene of the markers and rigid bodies beside the stream's
// counters.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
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
#include "version.h"
#include "web_server.h"

namespace {

struct ViewOptions {
    tools::CommonOptions common;
    view::PlayOptions play;
    std::string http = "127.0.0.1:8080";
    std::vector<std::string> allowHosts;
    std::string web;
};

volatile std::sig_atomic_t stopSignal = 0;
void OnSignal(int) { stopSignal = 1; }

// The frame handler takes no context, so what it reports to is global.  The
// watch starts after the client, so frames may come before it is there.
view::FrameFeed* activeFeed = nullptr;
std::atomic<view::ServerWatch*> activeWatch{nullptr};
void OnFrame(sFrameOfMocapData* frame) {
    activeFeed->OnFrame(*frame);
    if (view::ServerWatch* watch = activeWatch.load()) watch->OnFrame(*frame);
}

int Fail(int exitCode, const std::string& message) {
    std::fprintf(stderr, "tirzel-view: %s\n", message.c_str());
    return exitCode;
}
int Fail(const tools::CheckResult& check) { return Fail(check.exitCode, check.message); }

std::string SourceText(const ViewOptions& options, const std::string& server) {
    if (options.play.file.empty()) return "live stream of " + server;
    char speed[32];
    std::snprintf(speed, sizeof speed, "%g", options.play.speed);
    return "replay of " + options.play.file + " at " + speed + "x" + (options.play.loop ? ", looping" : "");
}

// Serves until Ctrl-C, or until a replay fails.
int ServeUntilStopped(view::PcapPlayer& player) {
    while (!stopSignal) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string failure = player.Failure();
        if (!failure.empty()) return Fail(tools::kExitFile, failure);
    }
    return tools::kExitOk;
}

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
    long recordedFrames = 0;
    if (replay && !(check = view::CheckCapture(options.play.file, &recordedFrames)).Ok()) return Fail(check);

    view::FrameFeed feed;
    view::InfoBoard board;
    view::WebServer web(feed, board, root);
    if (!(check = web.Bind(http)).Ok()) return Fail(check);
    if (http.AllInterfaces())
        std::fprintf(stderr, "tirzel-view: warning: listening on all interfaces: anyone who can reach this computer "
                             "can watch the stream; --http 127.0.0.1:%d keeps it to this computer\n", http.port);

    view::PcapPlayer player(options.play);
    if (replay) {
        std::string local;
        if (!(check = tools::ResolveLocalAddress(options.common.local, &local)).Ok()) return Fail(check);
        if (!(check = player.Start(local)).Ok()) return Fail(check);
        options.common.local = options.common.server = local;  // the viewer listens to its own replay
    }
    tools::ClientSession session;
    activeFeed = &feed;
    session.Client().SetDataHandlerFunc(OnFrame);
    if (!(check = session.Start(options.common, true)).Ok()) return Fail(check);
    player.Begin();  // a replay starts once this client hears the group, so its first frame is shown
    std::string source = SourceText(options, session.ServerAddress());
    view::ServerWatch watch(session, feed, board, source);
    activeWatch = &watch;
    watch.Start();
    web.Start();
    std::printf("tirzel-view: %s; open %s in a browser (Ctrl-C stops)\n", source.c_str(), http.Url().c_str());
    std::fflush(stdout);

    int code = ServeUntilStopped(player);
    web.Stop();
    watch.Stop();
    session.Stop();  // no frame handler call runs after this
    activeWatch = nullptr;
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
    CLI::Option* pcap = app.add_option("--pcap", options.play.file, "show this capture file instead of a live server");
    app.add_option("--speed", options.play.speed, "with --pcap: play back this many times faster")
        ->check(CLI::Range(0.01, 1000.0))
        ->needs(pcap);
    app.add_flag("--loop", options.play.loop, "with --pcap: start again at the end")->needs(pcap);
    app.add_option("--http", options.http, "address and port of the page (0.0.0.0:PORT: all interfaces)")
        ->capture_default_str();
    app.add_option("--allow-host", options.allowHosts,
                   "a further name the page is opened by (beside the --http address and localhost); "
                   "requests naming any other host are refused; repeat it for more names");
    app.add_option("--web", options.web, "folder of the page's files (default: installed or built ones)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? tools::kExitOk : tools::kExitUsage;
    }
    tools::InstallLibraryMessages(TZL_LEVEL_WARNING + options.common.verbose);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);  // a browser that goes away must not end the program
    return Run(options, argv[0]);
}
