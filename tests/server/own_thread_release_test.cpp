// A server destroyed, or restarted, from the message callback on one of its
// own threads: the data sender, whose announcement fails where the group
// has no route, and the listener, which traces before it has a socket when
// port 1510 is taken.  Nothing waits for itself, nothing is written into a
// freed server, and everything goes: the threads, the sockets, the state.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "TirzelLib.h"
#include "server/server_impl.h"
#include "server/server_peer.h"
#include "support/act_on_trace.h"
#include "support/heap_bytes.h"
#include "support/process_counts.h"
#include "support/raw_udp.h"

using namespace tzl_test;

namespace {

bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// True where a datagram to the group finds no route unless an interface is
// named, as inside the tests' network namespace (lo is its only interface).
bool GroupHasNoRoute() {
#if defined(_WIN32)
    return false;
#else
    int fd = static_cast<int>(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(TZL_DATA_PORT);
    group.sin_addr.s_addr = Addr(TZL_MULTICAST_GROUP);
    char byte = 0;
    bool unreachable = sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&group), sizeof group) < 0 &&
                       errno == ENETUNREACH;
    CloseRawSocket(fd);
    return unreachable;
#endif
}

struct OwnThreadCase {
    const char* name;
    const char* localAddress;
    bool takePort;         // port 1510 is taken, so the listener has no socket
    const char* fragment;  // what that thread traces
    bool restart;          // Initialize from the callback instead of destruction
};

void PrintTo(const OwnThreadCase& c, std::ostream* out) { *out << c.name; }

class FromOwnThread : public ::testing::TestWithParam<OwnThreadCase> {
protected:
    // One server's life: started, then destroyed or restarted from the
    // callback on the thread that traces the fragment.
    void Round() {
        const OwnThreadCase& c = GetParam();
        std::unique_ptr<RawUdp> holder;
        if (c.takePort) holder = std::make_unique<RawUdp>("127.0.0.1", TZL_COMMAND_PORT);
        TirzelServer* server = new TirzelServer;
        std::atomic<int> restart{-99};
        {
            ActOnTrace act(c.fragment, [&] {
                if (c.restart)
                    restart = server->Initialize(c.localAddress);
                else
                    delete server;
            });
            ASSERT_EQ(0, server->Initialize(c.localAddress));
            ASSERT_TRUE(WaitFor([] { return ActOnTrace::Acted(); }, 10000)) << "no \"" << c.fragment << "\"";
        }
        if (c.restart) {
            EXPECT_EQ(TZL_ERR_IN_REQUEST_HANDLER, restart.load()) << "a thread of the server cannot restart it";
            delete server;
        }
    }
};

TEST_P(FromOwnThread, TheServerEndsWithNothingLeft) {
    const OwnThreadCase& c = GetParam();
    if (!c.takePort && !GroupHasNoRoute()) GTEST_SKIP() << "the group has a route here; run inside scripts/in-netns";
    Round();  // what a process sets up on first use is not a leak of the rounds
    const int descriptors = OpenDescriptors();
    const int threads = RunningThreads();
    const size_t heap = HeapBytesInUse();
    const int rounds = 3;
    for (int i = 0; i < rounds; ++i) Round();
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() <= descriptors && RunningThreads() <= threads; }, 10000))
        << "descriptors " << OpenDescriptors() << " (were " << descriptors << "), threads " << RunningThreads()
        << " (were " << threads << ")";
    if (kHeapBytesKnown) {
        EXPECT_LT(static_cast<double>(HeapBytesInUse()) - static_cast<double>(heap), sizeof(ServerImpl))
            << "a server's state was never freed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Threads, FromOwnThread,
    ::testing::Values(
        OwnThreadCase{"DestroyedOnTheDataSender", "0.0.0.0", false, "Socket error 10051", false},
        OwnThreadCase{"DestroyedOnTheListenerWithoutSocket", "127.0.0.1", true, "Socket error 10048", false},
        OwnThreadCase{"RestartedOnTheDataSender", "0.0.0.0", false, "Socket error 10051", true},
        OwnThreadCase{"RestartedOnTheListenerWithoutSocket", "127.0.0.1", true, "Socket error 10048", true}),
    [](const ::testing::TestParamInfo<OwnThreadCase>& info) { return std::string(info.param.name); });

}  // namespace
