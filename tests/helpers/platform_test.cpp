#include <gtest/gtest.h>

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "helpers/platform.h"
#include "support/raw_udp.h"

namespace {

namespace os = tzl::os;

const uint32_t kLoopback = tzl_test::Addr("127.0.0.1");

// A port that nothing holds right now.
uint16_t FreePort() {
    tzl_test::RawUdp probe("127.0.0.1", 0);
    return probe.Port();
}

// After an interrupt the socket stays the caller's to close, and nothing it
// did may reach a socket opened in the meantime: that one is a distinct
// socket, and closing it releases its port at once.
TEST(Interrupt, LaterReceivesReturnAtOnceAndClosingStaysSafe) {
    os::Socket interrupted = os::OpenUdpSocket();
    ASSERT_NE(interrupted, os::kInvalidSocket);
    ASSERT_EQ(os::BindSocket(interrupted, kLoopback, 0), 0);
    os::InterruptReceive(interrupted);
    os::InterruptReceive(interrupted);  // a second interrupt changes nothing
    char buffer[16];
    EXPECT_LE(os::ReceiveFrom(interrupted, buffer, sizeof buffer, nullptr, nullptr), 0);
    EXPECT_LE(os::ReceiveFrom(interrupted, buffer, sizeof buffer, nullptr, nullptr), 0);

    uint16_t port = FreePort();
    os::Socket fresh = os::OpenUdpSocket();
    ASSERT_NE(fresh, os::kInvalidSocket);
    EXPECT_NE(fresh, interrupted);
    ASSERT_EQ(os::BindSocket(fresh, kLoopback, port), 0);
    tzl_test::RawUdp peer("127.0.0.1", 0);
    ASSERT_EQ(peer.SendTo("x", 1, "127.0.0.1", port), 1);
    EXPECT_EQ(os::ReceiveFrom(fresh, buffer, sizeof buffer, nullptr, nullptr), 1);

    EXPECT_EQ(os::CloseSocket(fresh), 0);
    tzl_test::RawUdp rebound("127.0.0.1", port);
    EXPECT_TRUE(rebound.Bound()) << "closing the fresh socket must release its port";
    EXPECT_EQ(os::CloseSocket(interrupted), 0);
}

// Waking a reader must not free the socket: until the owner closes it, the
// handle and the port stay the socket's, so that nothing the application
// opens meanwhile can get them.
TEST(Interrupt, SocketKeepsItsPortUntilItIsClosed) {
    uint16_t port = FreePort();
    os::Socket s = os::OpenUdpSocket();
    ASSERT_NE(s, os::kInvalidSocket);
    ASSERT_EQ(os::BindSocket(s, kLoopback, port), 0);
    os::InterruptReceive(s);
    {
        tzl_test::RawUdp other("127.0.0.1", port);
        EXPECT_FALSE(other.Bound()) << "the interrupted socket let its port go";
    }
    EXPECT_EQ(os::CloseSocket(s), 0);
    tzl_test::RawUdp after("127.0.0.1", port);
    EXPECT_TRUE(after.Bound());
}

// Above normal where the system allows it; otherwise the priority stays.
TEST(Threads, RaisingThePriorityTakesEffectOrChangesNothing) {
    struct Outcome {
        bool raised = false;
        int before = 0;
        int after = 0;
    };
    static Outcome outcome;
    os::Thread thread;
    ASSERT_TRUE(os::StartThread(&thread, [](void*) {
#if defined(_WIN32)
        outcome.before = GetThreadPriority(GetCurrentThread());
        outcome.raised = os::RaiseCurrentThreadPriority();
        outcome.after = GetThreadPriority(GetCurrentThread());
#else
        errno = 0;
        outcome.before = -getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
        outcome.raised = os::RaiseCurrentThreadPriority();
        outcome.after = -getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
#endif
    }, nullptr));
    os::JoinThread(&thread);
    if (outcome.raised) {
        EXPECT_GT(outcome.after, outcome.before);
    } else {
        EXPECT_EQ(outcome.after, outcome.before);
    }
#if defined(__linux__)
    if (geteuid() == 0) {
        EXPECT_TRUE(outcome.raised) << "a privileged process may raise its threads";
    }
#endif
}

// A child process (a system() call of the application) must not keep the
// library's ports open.
TEST(Sockets, AreNotInheritedByChildProcesses) {
    os::Socket s = os::OpenUdpSocket();
    ASSERT_NE(s, os::kInvalidSocket);
#if defined(_WIN32)
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(s)), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
#else
    int flags = fcntl(static_cast<int>(s), F_GETFD);
    ASSERT_GE(flags, 0);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
#endif
    EXPECT_EQ(os::CloseSocket(s), 0);
}

}  // namespace
