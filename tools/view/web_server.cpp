#include "web_server.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include "exit_codes.h"
#include "frame_json.h"
#include "guarded_server.h"

#ifndef TZL_VIEW_BUILD_WEB_ROOT
#define TZL_VIEW_BUILD_WEB_ROOT ""
#endif

namespace view {
namespace {

constexpr auto kStatsEvery = std::chrono::milliseconds(250);
constexpr int kMaxStreams = 8;       // each open event stream holds one worker thread
constexpr int kWorkerThreads = 16;   // streams, plus the page's file requests beside them
constexpr time_t kKeepAliveSeconds = 2;
constexpr std::size_t kMaxBody = 8 * 1024;  // the viewer takes no bodies; a small stray one is passed over
constexpr std::size_t kMaxRequest = 64 * 1024 + kMaxBody;  // request line, headers and body

bool IsDirectory(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool HasPage(const std::string& root) {
    struct stat info {};
    return IsDirectory(root) && ::stat((root + "/index.html").c_str(), &info) == 0;
}

// A Host that names another site: the page of that site reached this port
// through DNS rebinding.
int HostRefusal(const httplib::Request& request, const std::vector<std::string>& names, std::string* reason) {
    if (request.get_header_value_count("Host") != 1) {
        *reason = "a request names one Host";
        return 400;
    }
    if (HostAllowed(request.get_header_value("Host"), request.local_addr, names)) return 0;
    *reason = "tirzel-view answers only to its own address and localhost; start it with --allow-host NAME to "
              "open it by another name";
    return 403;
}

// Any body beyond a few KB is refused before it is read.
int BodyRefusal(const httplib::Request& request, std::string* reason) {
    std::string length = request.get_header_value("Content-Length");
    if (request.get_header_value_count("Content-Length") > 1 ||
        length.find_first_not_of("0123456789") != std::string::npos) {
        *reason = "Content-Length is not one number";
        return 400;
    }
    bool large = length.size() > 9 || (!length.empty() && std::stoul(length) > kMaxBody);
    if (!large && !request.has_header("Transfer-Encoding")) return 0;
    *reason = "tirzel-view takes no request bodies";
    return 413;
}

bool WriteEvent(httplib::DataSink& sink, const char* name, const std::string& data) {
    std::string message = std::string("event: ") + name + "\ndata: " + data + "\n\n";
    return sink.write(message.data(), message.size());
}

void SendJson(httplib::Response& response, const nlohmann::json& value) {
    response.set_header("Cache-Control", "no-store");
    response.set_content(inspect::JsonLine(value), "application/json");
}

}  // namespace

std::string FindWebRoot(const std::string& given, const std::string& programPath) {
    if (!given.empty()) return HasPage(given) ? given : "";
    char resolved[PATH_MAX];
    if (::realpath(programPath.c_str(), resolved)) {
        std::string directory(resolved);
        directory.erase(directory.find_last_of('/') == std::string::npos ? 0 : directory.find_last_of('/'));
        std::string installed = directory + "/../share/tirzel-view/web";
        if (HasPage(installed)) return installed;
    }
    return HasPage(TZL_VIEW_BUILD_WEB_ROOT) ? TZL_VIEW_BUILD_WEB_ROOT : "";
}

WebServer::WebServer(FrameFeed& feed, InfoBoard& board, std::string webRoot)
    : feed(feed), board(board), files(webRoot), server(new GuardedServer(kMaxRequest)) {
    server->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    server->set_keep_alive_timeout(kKeepAliveSeconds);
    server->set_payload_max_length(kMaxBody);
    AddGuards();
    AddRoutes();
}

WebServer::~WebServer() { Stop(); }

// Both run before a body is read: the first for a client that waits to be
// told to send its body, the second for every other request.
void WebServer::AddGuards() {
    server->set_expect_100_continue_handler([this](const httplib::Request& request, httplib::Response& response) {
        std::string reason;
        int status = Refusal(request, &reason);
        if (status == 0) return 100;
        Refuse(response, status, reason);
        return status;
    });
    server->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        std::string reason;
        int status = Refusal(request, &reason);
        if (status == 0) return httplib::Server::HandlerResponse::Unhandled;
        Refuse(response, status, reason);
        return httplib::Server::HandlerResponse::Handled;
    });
}

int WebServer::Refusal(const httplib::Request& request, std::string* reason) const {
    int status = HostRefusal(request, hostNames, reason);
    return status ? status : BodyRefusal(request, reason);
}

void WebServer::Refuse(httplib::Response& response, int status, const std::string& reason) {
    response.status = status;
    response.set_content(reason + "\n", "text/plain");
    GuardedServer::CloseAfterAnswer(response);
}

void WebServer::AddRoutes() {
    server->Get("/api/info", [this](const httplib::Request&, httplib::Response& response) {
        SendJson(response, board.Info());
    });
    server->Get("/api/stats", [this](const httplib::Request&, httplib::Response& response) {
        SendJson(response, feed.Stats());
    });
    server->Get("/api/frame", [this](const httplib::Request&, httplib::Response& response) {
        Snapshot newest = feed.Newest();
        if (newest.sequence == 0) {
            response.status = 204;
            return;
        }
        response.set_header("Cache-Control", "no-store");
        response.set_content(newest.json, "application/json");
    });
    AddEventStream();
    AddFiles();
    server->set_error_handler([](const httplib::Request&, httplib::Response& response) {
        if (response.body.empty()) response.set_content(std::to_string(response.status) + "\n", "text/plain");
    });
}

void WebServer::AddEventStream() {
    server->Get("/events", [this](const httplib::Request&, httplib::Response& response) {
        if (++openStreams > kMaxStreams) {
            --openStreams;
            // Closed at once: a refused stream kept alive would hold a worker.
            Refuse(response, 503, "too many open event streams");
            return;
        }
        response.set_header("Cache-Control", "no-store");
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

// Registered last: the page's files answer whatever the routes above do not.
void WebServer::AddFiles() {
    server->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        std::string content, type;
        if (!files.Read(request.path, &content, &type)) {
            response.status = 404;
            return;
        }
        response.set_header("X-Content-Type-Options", "nosniff");
        response.set_header("Content-Type", type);
        response.body = std::move(content);
    });
}

bool WebServer::NextEvent(EventCursor& cursor, httplib::DataSink& sink) {
    if (feed.Stopped()) return false;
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
        if (feed.Stopped()) return false;
        written = WriteEvent(sink, "stats", inspect::JsonLine(feed.Stats()));
    }
    if (written) ++eventsSent;
    return written;
}

tools::CheckResult WebServer::Bind(const HttpAddress& address) {
    tools::CheckResult check = CheckHttpBind(address);
    if (!check.Ok()) return check;
    hostNames = address.hostNames;
    if (!server->bind_to_port(address.host, address.port))
        return {tools::kExitUsage, "cannot listen on " + address.host + ":" + std::to_string(address.port) +
                                       "; choose another address with --http ADDR:PORT"};
    server->WidenBacklog();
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
    if (thread.joinable()) thread.join();
}

}  // namespace view
