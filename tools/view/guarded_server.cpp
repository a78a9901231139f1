/*
 * Runs a connection's requests one after another on a worker thread and closes the socket at the
 * end. process_and_close_socket waits for a request with NextRequestArrives, then hands the
 * library a new RequestStream over the same socket. It goes on until the request count or the
 * waiting time is used up, the library reports an end, or a handler has called CloseAfterAnswer.
 * That last signal travels through a thread-local flag, so the call must be made on the thread
 * that runs the loop.
 */
#include "guarded_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace view {
namespace {

// Set by a handler, read by the connection loop on the same worker thread.
thread_local bool closeAfterAnswer = false;

constexpr int kStopCheckMs = 100;  // how soon a waiting connection notices the server stopping

// Poll takes milliseconds: 2 s and 500000 µs become 2500.
int Milliseconds(time_t seconds, time_t micros) { return static_cast<int>(seconds * 1000 + micros / 1000); }

// An interrupted poll starts over with the full time. A hang-up or error also counts as ready, so
// that the caller's next read or write finds out what happened.
bool WaitFor(int fd, short events, int milliseconds) {
    pollfd wait{fd, events, 0};
    int ready;
    do {
        ready = ::poll(&wait, 1, milliseconds);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (wait.revents & (events | POLLHUP | POLLERR)) != 0;
}

// The address stays empty when the call fails or the socket is not IPv4; the port is -1 only when
// the call fails.
void AddressOf(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int result = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    char text[INET_ADDRSTRLEN] = "";
    if (result == 0 && address.sin_family == AF_INET) ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    ip = text;
    port = result == 0 ? ntohs(address.sin_port) : -1;
}

// One request's reading and its answer's writing on a connection.  Reads
// are buffered (the library reads headers a byte at a time) and stop with
// an error past the limit; writes never raise SIGPIPE.
class RequestStream : public httplib::Stream {
public:
    RequestStream(int fd, int readMs, int writeMs, std::size_t limit)
        : fd(fd), readMs(readMs), writeMs(writeMs), left(limit) {}

    // Bytes already in the buffer have left the socket, so poll alone would not report them.
    bool is_readable() const override { return next < filled || WaitFor(fd, POLLIN, readMs); }
    bool is_writable() const override { return WaitFor(fd, POLLOUT, writeMs) && PeerOpen(); }

    // May return fewer bytes than asked for, as it hands out only what the buffer holds. The end
    // of the connection, a time-out and a spent limit all come back as -1.
    ssize_t read(char* into, size_t size) override {
        if (next == filled && !Fill()) return -1;
        std::size_t count = std::min(size, filled - next);
        std::memcpy(into, buffer + next, count);
        next += count;
        return static_cast<ssize_t>(count);
    }

    ssize_t write(const char* from, size_t size) override {
        if (!WaitFor(fd, POLLOUT, writeMs)) return -1;
        ssize_t sent;
        do {
            sent = ::send(fd, from, size, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        return sent;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { AddressOf(fd, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { AddressOf(fd, false, ip, port); }
    socket_t socket() const override { return fd; }

private:
    bool Fill() {
        if (left == 0 || !WaitFor(fd, POLLIN, readMs)) return false;
        ssize_t got;
        do {
            // Never asks for more than the limit has left: with a limit of 10000 the reads take at
            // most 4096, 4096 and 1808 bytes, and the next Fill fails.
            got = ::recv(fd, buffer, std::min(sizeof buffer, left), 0);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return false;
        left -= static_cast<std::size_t>(got);
        next = 0;
        filled = static_cast<std::size_t>(got);
        return true;
    }
    // A peer that closed while an event stream had nothing to write is
    // noticed here, not only when a later write fails.
    bool PeerOpen() const {
        // The zero time-out only looks at the present state. A quiet socket is an open one.
        if (!WaitFor(fd, POLLIN, 0)) return true;
        char byte;
        // A closed peer makes a socket readable with 0 bytes. Peeking leaves a real byte in place
        // for the next read.
        return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }

    int fd;
    int readMs, writeMs;
    std::size_t left;
    char buffer[4096];
    std::size_t next = 0, filled = 0;
};

}  // namespace

void GuardedServer::CloseAfterAnswer(httplib::Response& response) {
    closeAfterAnswer = true;
    response.set_header("Connection", "close");
}

void GuardedServer::WidenBacklog() {
    // Calling listen again on a listening socket just changes its queue length.
    if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
}

// Waits in slices of 100 ms, because poll on this socket would not notice the listening socket
// becoming invalid when the server stops. A keep-alive time of 5 s is thus about 50 slices.
bool GuardedServer::NextRequestArrives(socket_t sock) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET) {
        if (WaitFor(sock, POLLIN, kStopCheckMs)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return false;
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    bool ok = false;
    for (std::size_t count = keep_alive_max_count_; count > 0 && NextRequestArrives(sock); --count) {
        closeAfterAnswer = false;
        bool closed = false;
        // A new stream for each request gives each one the full read limit again.
        RequestStream stream(sock, Milliseconds(read_timeout_sec_, read_timeout_usec_),
                             Milliseconds(write_timeout_sec_, write_timeout_usec_), requestLimit);
        // With count at 1 the library is told that this is the connection's last request.
        ok = process_request(stream, count == 1, closed, nullptr);
        if (!ok || closed || closeAfterAnswer) break;
    }
    // The worker thread goes on to serve other connections, which must not inherit the flag.
    closeAfterAnswer = false;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

}  // namespace view
