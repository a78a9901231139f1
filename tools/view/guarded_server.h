// cpp-httplib's server with its connection loop replaced, so that a handler
// can end the connection after its answer.  The library keeps a connection
// open for more requests whatever the answer: a refused event stream would
// hold a worker for the whole keep-alive time, and the unread body of a
// refused request would be taken as the next request.  The loop also caps
// what one request may read, so that no request line or header grows
// memory without bound.
#pragma once

#include <cstddef>

#include <httplib.h>

namespace view {

class GuardedServer : public httplib::Server {
public:
    // Bytes one request may read: its line and headers, and a body small
    // enough to be let through.
    explicit GuardedServer(std::size_t requestLimit) : requestLimit(requestLimit) {}

    // Called by a handler on a worker thread: the connection closes once the
    // answer is written, and the answer says so.
    static void CloseAfterAnswer(httplib::Response& response);
    // After bind_to_port: lets the kernel queue more connections than the
    // library's five, so that a burst of them is not held back by a second
    // or more of SYN retransmission.
    void WidenBacklog();

private:
    bool process_and_close_socket(socket_t sock) override;
    // Waits for the next request on a kept-alive connection; false when the
    // peer closed, the time ran out, or the server stops.
    bool NextRequestArrives(socket_t sock) const;

    std::size_t requestLimit;
};

}  // namespace view
