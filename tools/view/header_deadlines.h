// The time a connection has to deliver a request's line and headers,
// counted from when it opened or from the end of its previous answer.  A
// client that trickles them a byte at a time costs the web server no
// thread, but without a limit it would hold its socket for good.
//
// Each connection keeps a duplicate of its socket: shutting the duplicate
// down from the watch thread ends an overdue connection, while the web
// server, which owns the original, sees the peer gone and cleans up in its
// own thread.  The duplicate is closed only when the connection is, so the
// number can never name another connection's socket.
#pragma once

#include <chrono>
#include <mutex>
#include <unordered_set>

#include <microhttpd.h>

namespace view {

class HeaderDeadlines {
public:
    explicit HeaderDeadlines(std::chrono::milliseconds within) : within(within) {}
    ~HeaderDeadlines();
    HeaderDeadlines(const HeaderDeadlines&) = delete;
    HeaderDeadlines& operator=(const HeaderDeadlines&) = delete;

    // The server's connection notices: `context` is the connection's own slot.
    void Opened(MHD_Connection* connection, void** context);
    void Closed(void** context);
    // The headers are whole: no limit while the request is answered.
    void HeadersArrived(MHD_Connection* connection);
    // The answer is written: the next request's clock starts.
    void AnswerEnded(MHD_Connection* connection);
    // Ends every connection whose headers are overdue.
    void EndOverdue();

private:
    using Clock = std::chrono::steady_clock;
    struct Watched {
        int socket;
        Clock::time_point due;
    };
    void SetDue(MHD_Connection* connection, Clock::time_point due);

    const std::chrono::milliseconds within;
    std::mutex mutex;
    std::unordered_set<Watched*> watched;
};

}  // namespace view
