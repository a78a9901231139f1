/*
 * Serves the viewer's page files and its JSON data over HTTP, with cpp-httplib doing the protocol
 * work. Frames and statistics come from a shared FrameFeed and the server description from an
 * InfoBoard; one-shot routes return their present state, while the event stream pushes changes to
 * each browser. Every open stream keeps its own cursor of what it has already sent, so streams
 * progress independently. Bind has to succeed before Start, which runs the accept loop on its own
 * thread, and Stop ends the streams before it joins that thread.
 */
#include "web_server.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include "exit_codes.h"
#include "frame_json.h"

#ifndef TZL_VIEW_BUILD_WEB_ROOT
#define TZL_VIEW_BUILD_WEB_ROOT ""
#endif

namespace view {
namespace {

// Also bounds how long a quiet stream takes to notice a new info revision, since NextEvent looks
// at the board only between waits.
constexpr auto kStatsEvery = std::chrono::milliseconds(250);
constexpr int kMaxStreams = 8;       // each open event stream holds one worker thread
constexpr int kWorkerThreads = 16;   // streams, plus the page's file requests beside them
// An idle kept-alive connection occupies a worker until this runs out, so a short time returns
// workers to the pool.
constexpr time_t kKeepAliveSeconds = 2;

bool IsDirectory(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool HasPage(const std::string& root) {
    struct stat info {};
    return IsDirectory(root) && ::stat((root + "/index.html").c_str(), &info) == 0;
}

// The blank line ends the event. The data must be a single line, because text after a newline
// would no longer belong to the data field.
bool WriteEvent(httplib::DataSink& sink, const char* name, const std::string& data) {
    std::string message = std::string("event: ") + name + "\ndata: " + data + "\n\n";
    return sink.write(message.data(), message.size());
}

void SendJson(httplib::Response& response, const nlohmann::json& value) {
    response.set_header("Cache-Control", "no-store");
    response.set_content(inspect::JsonLine(value), "application/json");
}

}  // namespace

// A given directory is final: without an index.html the result is "", with no fallback to the
// other places.
std::string FindWebRoot(const std::string& given, const std::string& programPath) {
    if (!given.empty()) return HasPage(given) ? given : "";
    char resolved[PATH_MAX];
    if (::realpath(programPath.c_str(), resolved)) {
        std::string directory(resolved);
        // Keeps the part before the last slash: /opt/bin/view becomes /opt/bin, so the next line
        // looks in /opt/bin/../share/tirzel-view/web.
        directory.erase(directory.find_last_of('/') == std::string::npos ? 0 : directory.find_last_of('/'));
        std::string installed = directory + "/../share/tirzel-view/web";
        if (HasPage(installed)) return installed;
    }
    return HasPage(TZL_VIEW_BUILD_WEB_ROOT) ? TZL_VIEW_BUILD_WEB_ROOT : "";
}

WebServer::WebServer(FrameFeed& feed, InfoBoard& board, std::string webRoot)
    : feed(feed), board(board), webRoot(std::move(webRoot)), server(new httplib::Server) {
    server->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    server->set_keep_alive_timeout(kKeepAliveSeconds);
    // cpp-httplib compresses "text/javascript" with brotli at its slowest
    // setting for every request: seconds for three.js.  With a charset the
    // type is served as it is.
    server->set_file_extension_and_mimetype_mapping("js", "application/javascript; charset=utf-8");
    server->set_file_extension_and_mimetype_mapping("css", "text/css");
    server->set_file_extension_and_mimetype_mapping("html", "text/html; charset=utf-8");
    AddRoutes();
}

WebServer::~WebServer() { Stop(); }

void WebServer::AddRoutes() {
    if (!webRoot.empty()) server->set_mount_point("/", webRoot);
    server->Get("/api/info", [this](const httplib::Request&, httplib::Response& response) {
        SendJson(response, board.Info());
    });
    server->Get("/api/stats", [this](const httplib::Request&, httplib::Response& response) {
        SendJson(response, feed.Stats());
    });
    server->Get("/api/frame", [this](const httplib::Request&, httplib::Response& response) {
        Snapshot newest = feed.Newest();
        // Sequence 0 means that no frame has arrived yet; 204 answers without a body.
        if (newest.sequence == 0) {
            response.status = 204;
            return;
        }
        response.set_header("Cache-Control", "no-store");
        response.set_content(newest.json, "application/json");
    });
    AddEventStream();
    // Gives bare errors a short body such as "404", and leaves the text of the 503 from /events
    // alone.
    server->set_error_handler([](const httplib::Request&, httplib::Response& response) {
        if (response.body.empty()) response.set_content(std::to_string(response.status) + "\n", "text/plain");
    });
}

void WebServer::AddEventStream() {
    server->Get("/events", [this](const httplib::Request&, httplib::Response& response) {
        // Counts itself in before testing, so a ninth stream sees 9 > 8 and takes itself out
        // again.
        if (++openStreams > kMaxStreams) {
            --openStreams;
            response.status = 503;
            response.set_content("too many open event streams\n", "text/plain");
            return;
        }
        response.set_header("Cache-Control", "no-store");
        // Shared with the provider lambda, which goes on running after this handler has returned.
        auto cursor = std::make_shared<EventCursor>();
        response.set_chunked_content_provider(
            "text/event-stream",
            [this, cursor](std::size_t offset, httplib::DataSink& sink) {
                // A client that reconnects after a second keeps the page live across a restart.
                if (offset == 0 && !sink.write("retry: 1000\n\n", 13)) return false;
                return NextEvent(*cursor, sink);
            },
            [this](bool) { --openStreams; });
    });
}

// Sends one event per call: changed info first, then a newer frame, and statistics only when no
// frame came within 250 ms. False ends the stream.
bool WebServer::NextEvent(EventCursor& cursor, httplib::DataSink& sink) {
    if (feed.Stopped()) return false;
    // Read before Info(), so a Publish in between causes a repeated info event rather than a
    // missed one.
    long revision = board.Revision();
    bool written;
    Snapshot newest;
    if (revision != cursor.infoSeen) {
        cursor.infoSeen = revision;
        written = WriteEvent(sink, "info", inspect::JsonLine(board.Info()));
    } else if (feed.WaitNewer(cursor.frameSeen, kStatsEvery, &newest)) {
        cursor.frameSeen = newest.sequence;
        written = WriteEvent(sink, "frame", newest.json);
    } else {
        // The feed may have stopped during the wait.
        if (feed.Stopped()) return false;
        written = WriteEvent(sink, "stats", inspect::JsonLine(feed.Stats()));
    }
    if (written) ++eventsSent;
    return written;
}

// Binding apart from listening lets the caller report a taken port before any thread exists.
tools::CheckResult WebServer::Bind(const HttpAddress& address) {
    tools::CheckResult check = CheckHttpBind(address);
    if (!check.Ok()) return check;
    if (!server->bind_to_port(address.host, address.port))
        return {tools::kExitUsage, "cannot listen on " + address.host + ":" + std::to_string(address.port) +
                                       "; choose another address with --http ADDR:PORT"};
    return {};
}

void WebServer::Start() {
    thread = std::thread([this] { server->listen_after_bind(); });
    // A stop that came before the loop started would not end it.
    for (int waited = 0; waited < 2000 && !server->is_running(); ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void WebServer::Stop() {
    feed.Stop();  // ends the event streams, which would hold the workers
    server->stop();
    // The destructor calls Stop again after an explicit one; the thread is then no longer
    // joinable.
    if (thread.joinable()) thread.join();
}

}  // namespace view
