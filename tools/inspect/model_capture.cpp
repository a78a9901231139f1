/*
 * Asks a server for its model definitions over a socket of its own and keeps the raw reply as a
 * datagram, with time and addresses filled in as if it had been captured. CaptureModelDefinitions
 * sends the request and lets ReceiveReply filter what comes back, repeating a few times because
 * UDP may lose either message. StampNow supplies the capture time.
 */
#include "model_capture.h"

#include <chrono>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <TirzelLib.h>

namespace inspect {
namespace {

// Each attempt waits once, so silence costs at most 3 times 500 ms, 1.5 seconds.
constexpr int kAttempts = 3;
constexpr int kWaitMillis = 500;

class UdpSocket {
public:
    UdpSocket() : fd(socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~UdpSocket() {
        if (fd >= 0) close(fd);
    }
    // A copy would close the same descriptor a second time.
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    int fd;
};

sockaddr_in Endpoint(const in_addr& address, uint16_t port) {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_addr = address;
    endpoint.sin_port = htons(port);
    return endpoint;
}

// The id of a reply from the server's command port, or -1 for anything else.
int ReceiveReply(int fd, const in_addr& server, std::vector<unsigned char>* bytes, sockaddr_in* from) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, kWaitMillis) <= 0) return -1;
    // Sized for the largest packet first, then cut to the bytes received.
    bytes->resize(TZL_MAX_PACKETSIZE);
    socklen_t length = sizeof *from;
    ssize_t got = recvfrom(fd, bytes->data(), bytes->size(), 0, reinterpret_cast<sockaddr*>(from), &length);
    if (got < 4 || from->sin_addr.s_addr != server.s_addr || ntohs(from->sin_port) != TZL_COMMAND_PORT) return -1;
    bytes->resize(static_cast<std::size_t>(got));
    // The id is stored low byte first: bytes 44 and 1 give 44 + 256 = 300.
    return (*bytes)[0] | (*bytes)[1] << 8;
}

}  // namespace

void StampNow(tools::CapturedDatagram* datagram) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    // Splits the time into whole seconds and the rest: 1500000 microseconds become 1 and 500000.
    datagram->seconds = micros / 1000000;
    datagram->micros = static_cast<int32_t>(micros % 1000000);
}

ModelAnswer CaptureModelDefinitions(const in_addr& local, const in_addr& server, tools::CapturedDatagram* reply) {
    UdpSocket sock;
    // Port 0 lets the system choose; getsockname then reads back the chosen port, which the stored
    // datagram needs as its destination.
    sockaddr_in own = Endpoint(local, 0);
    socklen_t ownLength = sizeof own;
    if (sock.fd < 0 || bind(sock.fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 ||
        getsockname(sock.fd, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0)
        return ModelAnswer::kNoAnswer;
    const unsigned char request[4] = {TZL_REQUEST_MODELDEF, 0, 0, 0};
    sockaddr_in to = Endpoint(server, TZL_COMMAND_PORT);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (sendto(sock.fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
            return ModelAnswer::kNoAnswer;
        sockaddr_in from{};
        int id = ReceiveReply(sock.fd, server, &reply->payload, &from);
        if (id == TZL_UNRECOGNIZED_REQUEST) return ModelAnswer::kUnrecognized;
        // Silence or an unrelated datagram uses up the attempt, and the request is sent again. The
        // payload may hold such bytes, so reply counts only with kStored.
        if (id != TZL_MODELDEF) continue;
        StampNow(reply);
        // Addresses stay in network byte order, while ports are stored in host order.
        reply->sourceAddress = from.sin_addr.s_addr;
        reply->sourcePort = TZL_COMMAND_PORT;
        reply->destinationAddress = own.sin_addr.s_addr;
        reply->destinationPort = ntohs(own.sin_port);
        return ModelAnswer::kStored;
    }
    return ModelAnswer::kNoAnswer;
}

}  // namespace inspect
