// The viewer's web server: the page's files, the stream as Server-Sent
// Events, and the same data as plain JSON for scripts and tests.
//   GET /             the page (files below the web root)
//   GET /events       "info" on connect and on change, "frame" with the
//                     newest frame at most 60 times a second, "stats" every
//                     250 ms while no frame comes
//   GET /api/info     the server's description
//   GET /api/stats    the counters over every frame
//   GET /api/frame    the newest frame and counters (204 before the first)
// Anything else is 404.  A request is refused, and its connection closed,
// when its Host header names another site (403; the defence against DNS
// rebinding), when it carries a body beyond a few KB (413, unread), or when
// it asks for an event stream beyond the limit (503).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame_feed.h"
#include "http_address.h"
#include "server_watch.h"
#include "web_files.h"

namespace httplib {
class DataSink;
struct Request;
struct Response;
}  // namespace httplib

namespace view {

class GuardedServer;

class WebServer {
public:
    WebServer(FrameFeed& feed, InfoBoard& board, std::string webRoot);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds the address; the result names the fix when that fails.  The
    // address's host names are those the server answers to.
    tools::CheckResult Bind(const HttpAddress& address);
    // Serves on a thread of its own until Stop.
    void Start();
    void Stop();
    // Event-stream messages written so far, over all clients.
    long EventsSent() const { return eventsSent.load(); }

private:
    struct EventCursor {
        long frameSeen = 0;
        long infoSeen = -1;
    };
    void AddGuards();
    void AddRoutes();
    void AddEventStream();
    void AddFiles();
    // The status that refuses a request before its body is read, or 0.
    int Refusal(const httplib::Request& request, std::string* reason) const;
    static void Refuse(httplib::Response& response, int status, const std::string& reason);
    // Writes the next event for one client; false when the stream ends.
    bool NextEvent(EventCursor& cursor, httplib::DataSink& sink);

    FrameFeed& feed;
    InfoBoard& board;
    WebFiles files;
    std::vector<std::string> hostNames;
    std::unique_ptr<GuardedServer> server;
    std::thread thread;
    std::atomic<long> eventsSent{0};
    std::atomic<int> openStreams{0};
};

// Finds the page's files: DIR when given, else next to the installed
// program (../share/tirzel-view/web), else in the build tree.  "" if none.
std::string FindWebRoot(const std::string& given, const std::string& programPath);

}  // namespace view
