// Where the OSC datagrams go: one connected UDP socket per receiver, so that
// a receiver that is not there (the port answers "unreachable") shows up as
// a refused send instead of vanishing, and a full send buffer drops the
// datagram instead of blocking the frame thread.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace osc {

constexpr char kDefaultReceiver[] = "127.0.0.1:9000";

struct Receiver {
    std::string text;  // as given: HOST:PORT
    sockaddr_in address{};
};

// HOST:PORT with a port from 1 to 65535 and a host that resolves to an IPv4
// address.  "" when valid, otherwise what is wrong with it.
std::string ParseReceiver(const std::string& text, Receiver* receiver);

class Receivers {
public:
    Receivers() = default;
    ~Receivers();
    Receivers(const Receivers&) = delete;
    Receivers& operator=(const Receivers&) = delete;

    // Opens a socket for each; "" on success, otherwise what failed.
    std::string Open(const std::vector<Receiver>& receivers);
    // Sends the datagram to every receiver; thread-safe with Warnings.
    void Send(const void* bytes, std::size_t size);
    // Failed sends since the last call, one line per receiver that had any:
    // at once for a receiver's first failures, then at most every
    // `intervalSeconds`.  `seconds` is a clock that does not go back.
    std::vector<std::string> Warnings(double seconds, double intervalSeconds);
    long Failures() const;
    std::string Names() const;

private:
    struct Target {
        Receiver receiver;
        int socket = -1;
        std::atomic<long> sent{0};
        std::atomic<long> failed{0};
        std::atomic<int> lastError{0};
        long reported = 0;       // failures already warned of
        double reportedAt = -1;  // when; -1 before the first warning
    };
    std::vector<std::unique_ptr<Target>> targets;
};

}  // namespace osc
