// record: the group's datagrams, with their receive times, into a pcap file.
#include <chrono>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "client_session.h"
#include "commands.h"
#include "exit_codes.h"
#include "library_messages.h"
#include "model_capture.h"
#include "pcap.h"
#include "status_line.h"

namespace inspect {

using tools::CapturedDatagram;
using tools::PcapReader;
using tools::PcapWriter;
namespace {

using Clock = std::chrono::steady_clock;

struct RecordCounts {
    long datagrams = 0;
    long frames = 0;
    long ignored = 0;
};

struct Endpoints {
    std::string local;
    std::string serverText;  // as the user named it, or the local address
    in_addr server{};
    in_addr group{};
};

tools::CheckResult ResolveEndpoints(const CommonOptions& common, Endpoints* endpoints) {
    tools::CheckResult check = tools::ResolveLocalAddress(common.local, &endpoints->local);
    if (check.Ok()) check = tools::CheckServerAddress(common.server);
    if (check.Ok()) check = tools::CheckLocalAddressUsable(endpoints->local);
    if (check.Ok()) check = tools::CheckDataPortOpen(endpoints->local);
    if (!check.Ok()) return check;
    endpoints->serverText = common.server.empty() ? endpoints->local : common.server;
    TirzelHelper::ConvertToIPAddress(endpoints->serverText.c_str(), &endpoints->server);
    tools::ParseDotted(TZL_MULTICAST_GROUP, &endpoints->group);
    return {};
}

// Asks the kernel to stamp each datagram with the time it came: a datagram
// read late, while the process was busy or waiting for the CPU, keeps the
// time it arrived, so a replay keeps the recorded pace.
void RequestReceiveTimes(int socket) {
#ifdef SO_TIMESTAMPNS
    int on = 1;
    setsockopt(socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
#else
    (void)socket;
#endif
}

// The kernel turns receive stamps on for every socket a moment after the
// first one asks (it is deferred work); until then a datagram is stamped
// when it is read.  Asked for at start-up on a socket of its own, which
// stays open for the run, they are on by the time the group is joined.
class ReceiveTimesOn {
public:
    ReceiveTimesOn() : socket(::socket(AF_INET, SOCK_DGRAM, 0)) {
        if (socket >= 0) RequestReceiveTimes(socket);
    }
    ~ReceiveTimesOn() {
        if (socket >= 0) close(socket);
    }
    ReceiveTimesOn(const ReceiveTimesOn&) = delete;
    ReceiveTimesOn& operator=(const ReceiveTimesOn&) = delete;

private:
    int socket;
};

// The kernel's receive time from the message's control data; false when it gave none.
bool TakeKernelReceiveTime(msghdr& message, CapturedDatagram* datagram) {
#ifdef SO_TIMESTAMPNS
    for (cmsghdr* item = CMSG_FIRSTHDR(&message); item; item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec arrived{};
        std::memcpy(&arrived, CMSG_DATA(item), sizeof arrived);
        datagram->seconds = arrived.tv_sec;
        datagram->micros = static_cast<int32_t>(arrived.tv_nsec / 1000);
        return true;
    }
#else
    (void)message;
    (void)datagram;
#endif
    return false;
}

// Waits up to 100 ms for one datagram; false when none came.  It is
// stamped with the kernel's receive time, or the time it is read when the
// kernel gave none.
bool ReceiveOne(int socket, const Endpoints& endpoints, CapturedDatagram* datagram) {
    pollfd ready{socket, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) return false;
    unsigned char buffer[65536];
    sockaddr_in from{};
    iovec data{buffer, sizeof buffer};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = recvmsg(socket, &message, 0);
    if (got < 0) return false;
    if (!TakeKernelReceiveTime(message, datagram)) StampNow(datagram);
    datagram->sourceAddress = from.sin_addr.s_addr;
    datagram->sourcePort = ntohs(from.sin_port);
    datagram->destinationAddress = endpoints.group.s_addr;
    datagram->destinationPort = TZL_DATA_PORT;
    datagram->payload.assign(buffer, buffer + got);
    return true;
}

bool IsFrame(const CapturedDatagram& datagram) {
    return datagram.payload.size() >= 2 && datagram.payload[0] == TZL_FRAMEOFDATA && datagram.payload[1] == 0;
}

std::vector<std::string> Status(const RecordCounts& counts, const std::string& file) {
    return {"recorded " + std::to_string(counts.datagrams) + " datagrams (" + std::to_string(counts.frames) +
                " frames)",
            "ignored " + std::to_string(counts.ignored) + " from other senders", "-> " + file};
}

// The model definitions go first, so that replay can answer a request for
// them before the first frame; the record is the server's reply as sent.
int StoreModelDefinitions(const in_addr& local, const in_addr& server, PcapWriter& writer) {
    CapturedDatagram reply;
    ModelAnswer answer = CaptureModelDefinitions(local, server, &reply);
    std::string error;
    if (answer == ModelAnswer::kStored && !writer.Write(reply, &error)) return Failure(tools::kExitFile, error);
    if (answer == ModelAnswer::kStored)
        std::printf("stored the model definitions (%zu bytes)\n", reply.payload.size());
    else
        std::printf("no model definitions stored: %s\n", answer == ModelAnswer::kUnrecognized
                                                            ? "the server does not answer that request"
                                                            : "the server did not answer the request");
    std::fflush(stdout);
    return tools::kExitOk;
}

int RecordLoop(int socket, const Endpoints& endpoints, const RecordOptions& options, PcapWriter& writer,
               RecordCounts* counts) {
    tools::StatusLine status(stdout);
    auto start = Clock::now();
    double nextStatus = 1.0;
    CapturedDatagram datagram;
    std::string error;
    while (!StopRequested() && !(options.frames > 0 && counts->frames >= options.frames)) {
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (options.duration > 0 && seconds >= options.duration) break;
        if (seconds >= nextStatus) {
            status.Show(Status(*counts, options.file));
            nextStatus += 1.0;
        }
        if (!ReceiveOne(socket, endpoints, &datagram)) continue;
        if (!options.allSenders && datagram.sourceAddress != endpoints.server.s_addr) {
            ++counts->ignored;
            continue;
        }
        if (!writer.Write(datagram, &error)) return Failure(tools::kExitFile, error);
        ++counts->datagrams;
        if (IsFrame(datagram)) ++counts->frames;
    }
    status.Show(Status(*counts, options.file));
    status.End();
    return tools::kExitOk;
}

// Nothing was recorded: the empty capture is removed, and the message says
// why nothing came.
int NothingRecorded(const RecordOptions& options, const Endpoints& endpoints, bool serverAnswered) {
    std::string why = serverAnswered ? "the server answered but sent nothing. Is it streaming? " +
                                           tools::NoMulticastRouteHelp(endpoints.local)
                                     : tools::NoServerHelp(endpoints.serverText);
    // Only a regular file is removed: the output may be a device or a pipe.
    struct stat file {};
    bool removed = stat(options.file.c_str(), &file) == 0 && S_ISREG(file.st_mode) &&
                   std::remove(options.file.c_str()) == 0;
    return Failure(tools::kExitNoServer,
                   why + (removed ? ". Removed the empty capture " : ". Kept the empty capture ") + options.file);
}

}  // namespace

int RunRecord(const CommonOptions& common, const RecordOptions& options) {
    Endpoints endpoints;
    tools::CheckResult check = ResolveEndpoints(common, &endpoints);
    if (!check.Ok()) return Failure(check);
    PcapWriter writer;
    std::string error;
    if (!writer.Open(options.file, &error)) return Failure(tools::kExitFile, error);
    ReceiveTimesOn receiveTimes;
    // The model definitions are asked before the group is joined, so that
    // their record is the earliest in the capture.
    bool answered = ServerAnswers(common);
    in_addr local{};
    tools::ParseDotted(endpoints.local, &local);
    int code = answered ? StoreModelDefinitions(local, endpoints.server, writer) : tools::kExitOk;
    if (code != tools::kExitOk) return code;
    unsigned int socket = TirzelHelper::Socket_CreateLargeMultiCast(local, TZL_DATA_PORT, endpoints.group);
    if (socket == TZL_INVALID_SOCKET)
        return Failure(tools::kExitNetwork, "cannot receive the group 225.1.1.1:1001 on " + endpoints.local);
    RequestReceiveTimes(static_cast<int>(socket));
    // Said once the group is joined, then the run goes on: a server may start later.
    if (!answered) Note(tools::NoServerHelp(endpoints.serverText) + ". Still recording; Ctrl-C stops");
    RecordCounts counts;
    code = RecordLoop(static_cast<int>(socket), endpoints, options, writer, &counts);
    tools::CloseSocket(socket);
    if (!writer.Close(&error)) return Failure(tools::kExitFile, error);
    if (code == tools::kExitOk && counts.datagrams == 0) return NothingRecorded(options, endpoints, answered);
    return code;
}

}  // namespace inspect
