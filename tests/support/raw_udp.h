// A plain UDP peer built straight on POSIX sockets (Windows Sockets on
// Windows), independent of the library, for tests that play the other side
// of the protocol.  Tests run inside a private network namespace where lo is
// the only interface.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tzl_test {

inline uint32_t Addr(const char* dotted) { return inet_addr(dotted); }

#if defined(_WIN32)
inline int PollSockets(pollfd* p, unsigned long n, int timeoutMs) { return WSAPoll(p, n, timeoutMs); }
inline void CloseRawSocket(int fd) { closesocket(static_cast<SOCKET>(fd)); }
#else
inline int PollSockets(pollfd* p, nfds_t n, int timeoutMs) { return poll(p, n, timeoutMs); }
inline void CloseRawSocket(int fd) { close(fd); }
#endif

struct Datagram {
    std::vector<char> bytes;
    uint32_t fromAddress = 0;  // network order
    uint16_t fromPort = 0;     // host order
};

class RawUdp {
public:
    // Binds to address:port (port 0 = any).  reuse sets SO_REUSEADDR.
    explicit RawUdp(const char* address = "127.0.0.1", uint16_t port = 0, bool reuse = false) {
        fd_ = static_cast<int>(socket(AF_INET, SOCK_DGRAM, 0));
        int one = 1;
        if (reuse) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = inet_addr(address);
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        in_addr iface{};
        iface.s_addr = inet_addr(address[0] == '0' || address[0] == '2' ? "127.0.0.1" : address);
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&iface), sizeof iface);
    }
    ~RawUdp() {
        if (fd_ >= 0) CloseRawSocket(fd_);
    }
    RawUdp(const RawUdp&) = delete;
    RawUdp& operator=(const RawUdp&) = delete;

    bool Bound() const { return bound_; }
    int Fd() const { return fd_; }
    uint16_t Port() const {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        return ntohs(sa.sin_port);
    }
    // Joins 225.1.1.1 (or another group) on the loopback interface.
    bool Join(const char* group = "225.1.1.1", const char* iface = "127.0.0.1") {
        ip_mreq m{};
        m.imr_multiaddr.s_addr = inet_addr(group);
        m.imr_interface.s_addr = inet_addr(iface);
        return setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&m), sizeof m) == 0;
    }
    int SendTo(const void* data, size_t n, const char* address, uint16_t port) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = inet_addr(address);
        return static_cast<int>(sendto(fd_, static_cast<const char*>(data), static_cast<int>(n), 0,
                                       reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    }
    int SendTo(const std::vector<char>& data, const char* address, uint16_t port) {
        return SendTo(data.data(), data.size(), address, port);
    }
    // Waits up to timeoutMs for one datagram; false when none came.
    bool Receive(Datagram* out, int timeoutMs = 1000) {
        pollfd p{static_cast<decltype(pollfd::fd)>(fd_), POLLIN, 0};
        if (PollSockets(&p, 1, timeoutMs) <= 0) return false;
        char buf[65536];
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        int n = static_cast<int>(recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sa), &len));
        if (n < 0) return false;
        out->bytes.assign(buf, buf + n);
        out->fromAddress = sa.sin_addr.s_addr;
        out->fromPort = ntohs(sa.sin_port);
        return true;
    }
    // True when fd has a datagram within timeoutMs.
    static bool PollReadable(int fd, int timeoutMs) {
        pollfd p{static_cast<decltype(pollfd::fd)>(fd), POLLIN, 0};
        return PollSockets(&p, 1, timeoutMs) > 0;
    }
    // Drops everything already queued.
    void Drain() {
        Datagram d;
        while (Receive(&d, 0)) {
        }
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

// True when a socket bound to `address` also sends its unicast datagrams from
// it.  Wine binds a socket to a local address as the whole interface, so its
// datagrams leave from the interface's first address; tests that play a
// second host on loopback check this first.
inline bool SendsFrom(const char* address) {
    RawUdp receiver("127.0.0.1", 0);
    RawUdp sender(address, 0);
    Datagram d;
    return sender.Bound() && sender.SendTo("?", 1, "127.0.0.1", receiver.Port()) == 1 &&
           receiver.Receive(&d, 1000) && d.fromAddress == Addr(address);
}

// Builds a raw datagram: little-endian header followed by the payload bytes.
inline std::vector<char> MakeDatagram(uint16_t id, const std::vector<char>& payload,
                                      int declaredBytes = -1) {
    uint16_t n = static_cast<uint16_t>(declaredBytes < 0 ? payload.size() : declaredBytes);
    std::vector<char> d(4 + payload.size());
    d[0] = static_cast<char>(id & 0xFF);
    d[1] = static_cast<char>(id >> 8);
    d[2] = static_cast<char>(n & 0xFF);
    d[3] = static_cast<char>(n >> 8);
    if (!payload.empty()) std::memcpy(d.data() + 4, payload.data(), payload.size());
    return d;
}

inline uint16_t HeaderId(const std::vector<char>& d) {
    return static_cast<uint16_t>(static_cast<unsigned char>(d[0]) | static_cast<unsigned char>(d[1]) << 8);
}
inline uint16_t HeaderBytes(const std::vector<char>& d) {
    return static_cast<uint16_t>(static_cast<unsigned char>(d[2]) | static_cast<unsigned char>(d[3]) << 8);
}

}  // namespace tzl_test
