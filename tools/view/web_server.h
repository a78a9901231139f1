// The viewer's web server: the page's files, the stream as Server-Sent
// Events, and the same data as plain JSON for scripts and tests.
//   GET /             the page (files below the web root)
//   GET /events       "info" on connect and on change, "frame" with the
//                     newest frame at most 60 times a second, "stats" every
//                     250 ms while no frame comes
//   GET /api/info     the server's description
//   GET /api/stats    the counters over every frame
//   GET /api/frame    the newest frame and counters (204 before the first)
// Anything else is 404 (405 for a method other than GET or HEAD).  A
// request is refused, and its connection closed, when its Host header names
// another site (403; the defence against DNS rebinding), when it carries a
// body beyond a few KB (413, unread), or when it asks for an event stream
// beyond the limit (503).
//
// One thread serves every connection (libmicrohttpd's own event loop): a
// slow or idle client holds a socket, never a thread, so the page and the
// API keep answering.  An event stream with nothing to send is suspended
// until the next frame, a change of the description or the next counters.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame_feed.h"
#include "header_deadlines.h"
#include "http_address.h"
#include "server_watch.h"
#include "web_files.h"

namespace view {

// What one client may hold of the server.
struct WebLimits {
    // For a request's line and headers, from the connection's start or the
    // end of its previous answer.
    std::chrono::milliseconds headersWithin{10000};
    unsigned idleSeconds = 5;         // a connection with nothing going on is closed
    unsigned perAddress = 64;         // open connections from one address
    unsigned connections = 256;       // open connections in all
    int eventStreams = 32;            // open event streams in all
};

class WebServer {
public:
    WebServer(FrameFeed& feed, InfoBoard& board, std::string webRoot, WebLimits limits = WebLimits());
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds the address; the result names the fix when that fails.  The
    // address's host names are those the server answers to.
    tools::CheckResult Bind(const HttpAddress& address);
    // Serves on threads of its own until Stop; after Bind.
    tools::CheckResult Start();
    void Stop();
    // Event-stream messages written so far, over all clients.
    long EventsSent() const { return eventsSent.load(); }

    struct EventStream;  // one client's event stream

    // Called by the HTTP library (public for its plain C callbacks).
    int Answer(MHD_Connection* connection, const char* url, const char* method, std::size_t* uploadSize,
               void** request);
    long ReadEvents(EventStream& stream, char* into, std::size_t room);
    void EndEvents(EventStream* stream);
    HeaderDeadlines deadlines;

private:
    // The status that refuses a request before its body is read, or 0.
    int Refusal(MHD_Connection* connection, std::string* reason) const;
    int Route(MHD_Connection* connection, const std::string& path);
    int StartEvents(MHD_Connection* connection);
    // Fills the stream's next message; false when none is due yet.
    bool NextEvent(EventStream& stream);
    // The watch thread: wakes suspended event streams and ends connections
    // whose headers are overdue.
    void Watch();
    void WakeStreams();

    FrameFeed& feed;
    InfoBoard& board;
    WebFiles files;
    WebLimits limits;
    std::vector<std::string> hostNames;
    int listenSocket = -1;
    MHD_Daemon* daemon = nullptr;
    std::thread watch;
    std::mutex streamsMutex;                 // guards the two below
    std::vector<MHD_Connection*> suspended;  // event streams waiting for something to send
    bool stopping = false;
    std::atomic<long> eventsSent{0};
    std::atomic<int> openStreams{0};
};

// Finds the page's files: DIR when given, else next to the installed
// program (../share/tirzel-view/web), else in the build tree.  "" if none.
std::string FindWebRoot(const std::string& given, const std::string& programPath);

}  // namespace view
