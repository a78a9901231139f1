/*
 * Turns HOST:PORT texts into IPv4 addresses and sends each datagram to every receiver over a
 * socket of its own. A Receiver has to pass ParseReceiver before it is given to Open. Send only
 * updates atomic counters, and Warnings later turns their growth into text, so the two may run on
 * different threads. The list of targets itself has no lock: finish Open before another thread
 * sends.
 */
#include "receivers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace osc {
namespace {

// A port as decimal digits, 1 to 65535; 0 otherwise.
int PortNumber(const std::string& text) {
    // Five digits make at most 99999, so the sum below cannot overflow; 65536 gets through the
    // loop and is refused at the end.
    if (text.empty() || text.size() > 5) return 0;
    int port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        port = port * 10 + (c - '0');
    }
    return port <= 65535 ? port : 0;
}

std::string Resolve(const std::string& host, in_addr* address) {
    addrinfo hints{};
    // Asking for IPv4 only is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    int result = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (result != 0 || !found) return "the host " + host + " does not resolve to an IPv4 address (" +
                                      gai_strerror(result) + ")";
    *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    // The list owns the address, so it is freed only after the copy. Only its first entry is used.
    freeaddrinfo(found);
    return "";
}

}  // namespace

std::string ParseReceiver(const std::string& text, Receiver* receiver) {
    // The last colon divides host and port. With nothing after it, the port text is empty and
    // PortNumber answers 0.
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return "--to " + text + ": give the receiver as HOST:PORT, for example 127.0.0.1:9000";
    int port = PortNumber(text.substr(colon + 1));
    if (port == 0) return "--to " + text + ": the port must be a number from 1 to 65535";
    receiver->text = text;
    receiver->address = sockaddr_in{};
    receiver->address.sin_family = AF_INET;
    receiver->address.sin_port = htons(static_cast<uint16_t>(port));
    std::string problem = Resolve(text.substr(0, colon), &receiver->address.sin_addr);
    return problem.empty() ? "" : "--to " + text + ": " + problem;
}

Receivers::~Receivers() {
    for (auto& target : targets)
        if (target->socket >= 0) close(target->socket);
}

std::string Receivers::Open(const std::vector<Receiver>& receivers) {
    for (const Receiver& receiver : receivers) {
        // A Target holds atomics and can be neither copied nor moved, hence the pointer. It joins
        // the list before its socket exists, so the destructor also closes what was opened when
        // Open returns early.
        targets.emplace_back(new Target);
        Target& target = *targets.back();
        target.receiver = receiver;
        target.socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (target.socket < 0) return "cannot open a UDP socket: " + std::string(std::strerror(errno));
        int broadcast = 1;  // a receiver may be a subnet's broadcast address
        // This must come before connect, which the system refuses for a broadcast address without
        // the option.
        setsockopt(target.socket, SOL_SOCKET, SO_BROADCAST, &broadcast, sizeof broadcast);
        if (connect(target.socket, reinterpret_cast<const sockaddr*>(&receiver.address), sizeof receiver.address) != 0)
            return "cannot send to " + receiver.text + ": " + std::strerror(errno);
    }
    return "";
}

void Receivers::Send(const void* bytes, std::size_t size) {
    for (auto& target : targets) {
        if (send(target->socket, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(size)) {
            ++target->sent;
            continue;
        }
        // A refusal reported by the last send's ICMP answer is taken by this
        // one: the datagram itself was not sent, so it counts as failed too.
        target->lastError = errno;
        // Raised after lastError is stored, so a reader that sees the new count also finds an
        // error for it.
        ++target->failed;
    }
}

std::vector<std::string> Receivers::Warnings(double seconds, double intervalSeconds) {
    std::vector<std::string> lines;
    for (auto& target : targets) {
        // Read once, so the number told and the number remembered agree even if Send fails again
        // meanwhile; the rest waits for the next call.
        long failed = target->failed;
        if (failed == target->reported) continue;
        if (target->reportedAt >= 0 && seconds - target->reportedAt < intervalSeconds) continue;
        int error = target->lastError;
        std::string reason = error == ECONNREFUSED ? "nothing receives on that port (ICMP port unreachable)"
                             : error == EAGAIN || error == EWOULDBLOCK ? "the send buffer is full"
                                                                       : std::strerror(error);
        lines.push_back(std::to_string(failed - target->reported) + " datagram" +
                        (failed - target->reported == 1 ? "" : "s") + " to " + target->receiver.text +
                        " not sent: " + reason + " (" + std::to_string(failed) + " in all; still sending)");
        target->reported = failed;
        target->reportedAt = seconds;
    }
    return lines;
}

long Receivers::Failures() const {
    long failed = 0;
    for (const auto& target : targets) failed += target->failed;
    return failed;
}

std::string Receivers::Names() const {
    std::string names;
    for (const auto& target : targets) names += (names.empty() ? "" : ", ") + target->receiver.text;
    return names;
}

}  // namespace osc
