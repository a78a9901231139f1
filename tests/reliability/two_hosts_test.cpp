// Two hosts: the server side runs in a network namespace of its own, joined
// to the clients' namespace by a veth pair with addresses 10.77.0.1 (the
// server), 10.77.0.3 (a second server on the same group) and 10.77.0.2 (the
// clients).  Both namespaces live inside the test run's private namespace
// and the pair connects only them, so nothing can leave the machine; there
// is no default route on either side.
//
// The server side is this same test program, started under `unshare -n`
// with TZL_TWO_HOSTS_ROLE=server; it runs TwoHosts.ServerSide, which the
// ordinary run skips.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol/model_codec.h"
#include "reliability/reliability_support.h"
#include "support/raw_udp.h"
#include "support/trace_capture.h"

extern char** environ;

using namespace reliability;

namespace {

constexpr char kServerAddress[] = "10.77.0.1";
constexpr char kClientAddress[] = "10.77.0.2";
constexpr char kOtherServerAddress[] = "10.77.0.3";
constexpr char kServerLink[] = "tzlveth1";
constexpr char kClientLink[] = "tzlveth0";
constexpr int kLongestRunMs = 30000;  // the server side stops by itself after this

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// ---- Server side ----

char modelName[] = "Wand";
char markerName[] = "tip";
char* markerNames[] = {markerName};

int AnswerRequest(sPacket* in, sPacket* out) {
    if (in->iMessage == TZL_REQUEST_MODELDEF) {
        sMocapModels models = {};
        models.nModels = 1;
        models.Models[0] = {modelName, 1, markerNames, 0, nullptr, nullptr};
        tzl::EncodeModels(&models, out);
    } else {
        *out = NumberedFrame(0).Packet();
    }
    return 1;
}

// True when standard input has ended: the client side is done.
bool InputEnded(int waitMs) {
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return false;
    char c;
    return read(0, &c, 1) <= 0;
}

TEST(TwoHosts, ServerSide) {
    const char* role = std::getenv("TZL_TWO_HOSTS_ROLE");
    if (!role || std::strcmp(role, "server") != 0) GTEST_SKIP() << "runs as the server host of TwoHosts only";
    std::printf("TZL_NAMESPACE_READY\n");
    std::fflush(stdout);
    ASSERT_TRUE(WaitUntil([] { return if_nametoindex(kServerLink) != 0; }, 10000));
    ASSERT_TRUE(Shell(std::string("ip addr add ") + kServerAddress + "/24 dev " + kServerLink + " && ip addr add " +
                    kOtherServerAddress + "/24 dev " + kServerLink + " && ip link set " + kServerLink +
                    " up && ip route add 224.0.0.0/4 dev " + kServerLink));
    TirzelServer server, other;
    server.SetRequestHandlerFunc(&AnswerRequest);
    ASSERT_EQ(0, server.Initialize(kServerAddress));
    ASSERT_EQ(0, other.Initialize(kOtherServerAddress));
    sPacket probe = NumberedFrame(0).Packet();
    ASSERT_TRUE(WaitUntil([&] { return server.SendPacket(&probe) > 0 && other.SendPacket(&probe) > 0; }));
    std::printf("TZL_SERVERS_READY\n");
    std::fflush(stdout);
    auto start = Clock::now();
    for (int n = 1; !InputEnded(2) && ElapsedMs(start) < kLongestRunMs; ++n) {
        sPacket frame = NumberedFrame(n).Packet();
        sPacket foreign = NumberedFrame(-n).Packet();  // never counted by a client
        EXPECT_GT(server.SendPacket(&frame), 0);
        EXPECT_GT(other.SendPacket(&foreign), 0);
    }
}

// ---- Client side ----

// The server host: this program under `unshare -n`, its standard input and
// output on pipes.
class ServerHost {
public:
    ServerHost() {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        char self[4096] = {};
        if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string filter = "--gtest_filter=TwoHosts.ServerSide";
        char* argv[] = {const_cast<char*>("unshare"), const_cast<char*>("-n"), const_cast<char*>("--"), self,
                        const_cast<char*>(filter.c_str()), nullptr};
        std::vector<char*> env;
        std::string role = "TZL_TWO_HOSTS_ROLE=server";
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "TZL_TWO_HOSTS_ROLE=", 19) != 0) env.push_back(*e);
        env.push_back(const_cast<char*>(role.c_str()));
        env.push_back(nullptr);
        if (posix_spawnp(&pid_, "unshare", &actions, nullptr, argv, env.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    ~ServerHost() {
        Stop();
        if (fromChild_ >= 0) close(fromChild_);
    }
    pid_t Pid() const { return pid_; }

    // Reads the child's output until a line holding `marker` (bounded).
    bool WaitFor(const char* marker, int timeoutMs) {
        auto start = Clock::now();
        while (seen_.find(marker) == std::string::npos) {
            long left = timeoutMs - ElapsedMs(start);
            pollfd p{fromChild_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
            char buffer[512];
            ssize_t n = read(fromChild_, buffer, sizeof buffer);
            if (n <= 0) return false;
            seen_.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }
    // Ends the server side (its input closes) and returns its exit status.
    int Stop() {
        if (toChild_ >= 0) close(toChild_);
        toChild_ = -1;
        if (pid_ <= 0) return -1;
        int status = 0;
        auto start = Clock::now();
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (ElapsedMs(start) > 10000) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            char buffer[512];  // keeps the child's output flowing until it ends
            pollfd p{fromChild_, POLLIN, 0};
            ssize_t n = poll(&p, 1, 20) > 0 ? read(fromChild_, buffer, sizeof buffer) : 0;
            if (n > 0) seen_.append(buffer, static_cast<size_t>(n));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string seen_;
};

// The time-to-live of the next group datagram from `sender`, seen on the
// clients' side; -1 when none came.
int ArrivingTtl(tzl_test::RawUdp& listener, uint32_t sender) {
    auto start = Clock::now();
    while (ElapsedMs(start) < 3000) {
        if (!tzl_test::RawUdp::PollReadable(listener.Fd(), 500)) continue;
        char data[2048];
        char control[256];
        sockaddr_in from{};
        iovec io{data, sizeof data};
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        if (recvmsg(listener.Fd(), &m, 0) < 0 || from.sin_addr.s_addr != sender) continue;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
                int ttl;
                std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
                return ttl;
            }
    }
    return -1;
}

// Removes the pair when the test ends, rather than when the kernel gets to
// the ended server namespace, so that the next test finds only lo.
struct LinkRemover {
    LinkRemover() { Shell(std::string("ip link del ") + kClientLink + " 2>/dev/null || true"); }
    ~LinkRemover() { Shell(std::string("ip link del ") + kClientLink + " 2>/dev/null || true"); }
};

TEST(TwoHosts, FramesAndRequestsCrossARealInterface) {
    LinkRemover remover;
    ServerHost host;
    ASSERT_GT(host.Pid(), 0);
    ASSERT_TRUE(host.WaitFor("TZL_NAMESPACE_READY", 10000)) << "server namespace did not start";
    ASSERT_TRUE(Shell(std::string("ip link add ") + kClientLink + " type veth peer name " + kServerLink + " netns " +
                    std::to_string(host.Pid()) + " && ip addr add " + kClientAddress + "/24 dev " + kClientLink +
                    " && ip link set " + kClientLink + " up && ip route add 224.0.0.0/4 dev " + kClientLink));
    ASSERT_TRUE(host.WaitFor("TZL_SERVERS_READY", 15000)) << "servers did not start";

    tzl_test::TraceCapture trace(4);
    tzl_test::RawUdp listener("0.0.0.0", TZL_DATA_PORT, true);
    ASSERT_TRUE(listener.Join(TZL_MULTICAST_GROUP, kClientAddress));
    int on = 1;
    ASSERT_EQ(0, setsockopt(listener.Fd(), IPPROTO_IP, IP_RECVTTL, &on, sizeof on));

    FrameLog logA(1000000), logB(1000000);
    logs[0] = &logA;
    logs[1] = &logB;
    TirzelClient a, b;
    a.SetDataHandlerFunc(LogHandler(0));
    b.SetDataHandlerFunc(LogHandler(1));
    char myA[16], myB[16], serverA[16], serverB[16];
    std::strcpy(myA, kClientAddress);
    std::strcpy(myB, kClientAddress);
    std::strcpy(serverA, kServerAddress);
    std::strcpy(serverB, kServerAddress);
    ASSERT_EQ(0, a.Initialize(myA, serverA));
    ASSERT_EQ(0, b.Initialize(myB, serverB));

    EXPECT_TRUE(WaitUntil([&] { return logA.distinct.load() >= 200 && logB.distinct.load() >= 200; }, 10000))
        << logA.distinct.load() << " and " << logB.distinct.load() << " frames";
    for (TirzelClient* c : {&a, &b}) {
        void* response = nullptr;
        int nBytes = 0;
        EXPECT_EQ(0, c->Request("GetUpAxis", &response, &nBytes));
        ASSERT_EQ(4, nBytes);
        EXPECT_EQ(1, *static_cast<int*>(response));
        sMocapModels* models = c->GetBodyDefs();
        ASSERT_NE(nullptr, models);
        EXPECT_STREQ("Wand", models->Models[0].szName);
        TirzelHelper::FreeBodyDefs(models);
        HostInfo info;
        ASSERT_EQ(0, c->GetHostInfo(&info));
        EXPECT_EQ(1, info.bAutoConnected);
        EXPECT_STREQ("Tirzel.dll", info.hostAppName);
        EXPECT_EQ(tzl_test::Addr(kServerAddress), info.hostAddress.s_addr);
    }
    EXPECT_EQ(2, ArrivingTtl(listener, tzl_test::Addr(kServerAddress)));
    EXPECT_EQ(2, ArrivingTtl(listener, tzl_test::Addr(kOtherServerAddress))) << "the second server streams too";
    EXPECT_TRUE(trace.Has(4, std::string("Client ignoring packet from ") + kOtherServerAddress));

    EXPECT_EQ(0, a.Exit());
    EXPECT_EQ(0, b.Exit());
    logs[0] = logs[1] = nullptr;
    EXPECT_EQ(0, logA.foreign.load()) << "frames of the second server reached the handler";
    EXPECT_EQ(0, logB.foreign.load());
    EXPECT_EQ(0, host.Stop()) << "the server side failed";
}

}  // namespace
