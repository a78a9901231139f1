/*
 * Runs the socket layer against real UDP sockets on the loopback interface: creation, sending,
 * multicast reception, interruption and the mapping of errors. RawUdp acts as the independent
 * peer, TraceCapture records what the library reports, and SocketGuard closes library sockets
 * however a test ends. Tests that block in a receive do so on a second thread, which must be
 * joined before the socket and the variables it uses go away.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#if !defined(_WIN32)
#include <pthread.h>
#endif

#include <atomic>
#include <csignal>
#include <string>

#include "helpers/platform.h"
#include "support/raw_udp.h"
#include "support/trace_capture.h"

using tzl_test::Datagram;
using tzl_test::RawUdp;
using tzl_test::TraceCapture;

namespace {

// inet_addr already returns network byte order, which s_addr expects, so no swap is needed.
in_addr In(const char* dotted) {
    in_addr a;
    a.s_addr = inet_addr(dotted);
    return a;
}

// Closes a library socket when the test ends.
struct SocketGuard {
    // Owned by the guard: copying a guard would close the same handle twice.
    unsigned int s;
    ~SocketGuard() {
        // A failed creation may be held too. This matters because an ASSERT returns from the test
        // early and still runs the destructor.
        if (s != TZL_INVALID_SOCKET) tzl::os::CloseSocket(s);
    }
};

TEST(Sockets, InitializeWinsockIsIdempotent) {
    EXPECT_EQ(TirzelHelper::InitializeWinsock(), 0);
    EXPECT_EQ(TirzelHelper::InitializeWinsock(), 0);
}

TEST(Sockets, BindingAHeldPortReportsAddressInUse) {
    // Port 0 lets the system pick a free port, which Port() then reports for the conflicting bind.
    RawUdp holder("127.0.0.1", 0);
    ASSERT_TRUE(holder.Bound());
    TraceCapture capture(2);
    unsigned int s = TirzelHelper::Socket_CreateForBroadcasting(inet_addr("127.0.0.1"), holder.Port());
    EXPECT_EQ(s, TZL_INVALID_SOCKET);
    auto all = capture.All();
    // Exactly one report is allowed, and the check must stop the test before all[0] is read from
    // an empty list.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].first, 1);
    EXPECT_EQ(all[0].second, "Socket error 10048: WSAEADDRINUSE");
}

TEST(Sockets, ProcessSocketErrorReturnsTheCodeEvenWhenSilenced) {
    RawUdp holder("127.0.0.1", 0);
    TraceCapture capture(0);
    EXPECT_EQ(TirzelHelper::Socket_CreateForBroadcasting(inet_addr("127.0.0.1"), holder.Port()),
              TZL_INVALID_SOCKET);
    // Reads the error that the failed creation left behind, so no call that could change it may
    // come in between. Threshold 0 hides the level 1 report but not the returned code.
    EXPECT_EQ(TirzelHelper::ProcessSocketError(), 10048);
    EXPECT_TRUE(capture.All().empty());
}

TEST(Sockets, BroadcastingSocketSendsToAnAddress) {
    SocketGuard sender{TirzelHelper::Socket_CreateForBroadcasting(inet_addr("127.0.0.1"), 0)};
    ASSERT_NE(sender.s, TZL_INVALID_SOCKET);
    RawUdp peer("127.0.0.1", 0);
    const char data[] = "abc";
    EXPECT_EQ(TirzelHelper::SendToAddress(sender.s, peer.Port(), In("127.0.0.1"), data, 3), 3);
    Datagram d;
    ASSERT_TRUE(peer.Receive(&d));
    EXPECT_EQ(std::string(d.bytes.begin(), d.bytes.end()), "abc");
    EXPECT_EQ(d.fromAddress, inet_addr("127.0.0.1"));
}

// An invalid socket gives 0 rather than the -1 of a failed send, and no message even at threshold
// 4.
TEST(Sockets, SendingOnTheInvalidSocketSendsAndReportsNothing) {
    TraceCapture capture(4);
    EXPECT_EQ(TirzelHelper::SendToAddress(TZL_INVALID_SOCKET, 1001, In("127.0.0.1"), "x", 1), 0);
    EXPECT_EQ(TirzelHelper::Broadcast(TZL_INVALID_SOCKET, 1001, "x", 1), 0);
    EXPECT_TRUE(capture.All().empty());
}

TEST(Sockets, FailedSendReturnsMinusOneAndReports) {
    SocketGuard sender{TirzelHelper::Socket_CreateForBroadcasting(inet_addr("127.0.0.1"), 0)};
    ASSERT_NE(sender.s, TZL_INVALID_SOCKET);
    TraceCapture capture(1);
    // UDP over IPv4 carries at most 65507 bytes of data, so 70000 must be refused. Static storage
    // keeps the array off the stack.
    static char big[70000] = {};
    EXPECT_EQ(TirzelHelper::SendToAddress(sender.s, 9, In("127.0.0.1"), big, sizeof big), -1);
    EXPECT_TRUE(capture.Has(1, "Socket error 10040: WSAEMSGSIZE"));
}

TEST(Sockets, TwoMulticastSocketsOnOneHostBothReceiveTheGroup) {
    // Must exist before the sockets are created, because the buffer warnings checked at the end
    // are sent during creation.
    TraceCapture capture(2);
    SocketGuard a{TirzelHelper::Socket_CreateLargeMultiCast(In("127.0.0.1"), 1001, In("225.1.1.1"))};
    SocketGuard b{TirzelHelper::Socket_CreateLargeMultiCast(In("127.0.0.1"), 1001, In("225.1.1.1"))};
    ASSERT_NE(a.s, TZL_INVALID_SOCKET);
    ASSERT_NE(b.s, TZL_INVALID_SOCKET);

    RawUdp sender("127.0.0.1", 0);
    // Sent once; both sockets share port 1001 and the group, and each must get its own copy.
    ASSERT_EQ(sender.SendTo("frame", 5, "225.1.1.1", 1001), 5);
    for (unsigned int s : {a.s, b.s}) {
        RawUdp::PollReadable(static_cast<int>(s), 1000);
        char buf[2004];
        uint32_t from = 0;
        ASSERT_EQ(tzl::os::ReceiveFrom(s, buf, sizeof buf, &from, nullptr), 5);
        EXPECT_EQ(from, inet_addr("127.0.0.1"));
    }

    // Warned exactly when the system granted another buffer size.
    int granted = 0;
    ASSERT_EQ(tzl::os::GrantedReceiveBuffer(a.s, &granted), 0);
    std::string warning = "ReceiveBuffer size = " + std::to_string(granted);
    // Each socket gives its own warning, hence two. If the system granted 212992, "ReceiveBuffer
    // size = 212992" is expected twice; at 1048576 there is none.
    EXPECT_EQ(capture.Count(2, warning), granted == 1048576 ? 0 : 2);
}

#if defined(__linux__)
// A privileged process gets the whole buffer past the system's cap
// (SO_RCVBUFFORCE), and the size read back is the granted one, not the
// doubled figure Linux reports.
TEST(Sockets, PrivilegedProcessGetsTheWholeReceiveBuffer) {
    if (geteuid() != 0) GTEST_SKIP() << "needs the privilege of the test namespace's root";
    TraceCapture capture(2);
    SocketGuard s{TirzelHelper::Socket_CreateLargeMultiCast(In("127.0.0.1"), 1001, In("225.1.1.1"))};
    ASSERT_NE(s.s, TZL_INVALID_SOCKET);
    int granted = 0;
    ASSERT_EQ(tzl::os::GrantedReceiveBuffer(s.s, &granted), 0);
    EXPECT_EQ(granted, 1048576);
    EXPECT_FALSE(capture.HasText("ReceiveBuffer size"));
}
#endif

TEST(Sockets, MulticastSocketIgnoresOtherPorts) {
    SocketGuard a{TirzelHelper::Socket_CreateLargeMultiCast(In("127.0.0.1"), 1001, In("225.1.1.1"))};
    ASSERT_NE(a.s, TZL_INVALID_SOCKET);
    RawUdp sender("127.0.0.1", 0);
    sender.SendTo("other", 5, "225.1.1.1", 1002);
    // Only the port differs from what the socket listens to, so the wait gives a wrongly accepted
    // datagram time to show up.
    EXPECT_FALSE(RawUdp::PollReadable(static_cast<int>(a.s), 200));
}

TEST(Sockets, InterruptWakesABlockedReceive) {
    SocketGuard s{TirzelHelper::Socket_CreateForBroadcasting(inet_addr("127.0.0.1"), 0)};
    ASSERT_NE(s.s, TZL_INVALID_SOCKET);
    tzl::os::Thread reader;
    static int result;
    // No receive into 16 bytes can return 99, so a value of 0 or less at the end proves that the
    // receive came back. It is assigned here because a static initializer would run only once if
    // the test is repeated.
    result = 99;
    ASSERT_TRUE(tzl::os::StartThread(&reader, [](void* arg) {
        char buf[16];
        result = tzl::os::ReceiveFrom(*static_cast<unsigned int*>(arg), buf, sizeof buf, nullptr, nullptr);
    }, &s.s));
    // Gives the reader time to block, so that the interrupt has a waiting receive to wake.
    tzl::os::SleepMs(50);
    tzl::os::InterruptReceive(s.s);
    // Joining makes the reader's write to the plain int visible here, and keeps the socket open
    // until the reader has finished with it.
    tzl::os::JoinThread(&reader);
    EXPECT_LE(result, 0);
}

TEST(Event, AutoResetReleasesOneWaitAndTimesOut) {
    tzl::os::Event e;
    EXPECT_FALSE(e.Wait(0));
    // Nobody is waiting yet, so the event has to remember the signal for the next wait.
    e.Set();
    EXPECT_TRUE(e.Wait(0));
    EXPECT_FALSE(e.Wait(20));  // cleared by the wait that took it
    e.Set();
    // Discards a signal that no wait has taken, so the following wait must fail.
    e.Reset();
    EXPECT_FALSE(e.Wait(0));
}

// Every errno that socket, bind, setsockopt, sendto and recvfrom can give
// for UDP over IPv4 maps onto a named Windows Sockets code.
TEST(ErrorMapping, EveryErrnoOfTheSocketCallsMapsOntoANamedCode) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows reports Windows Sockets numbers itself; there is no errno to map";
#else
    struct Case { int native; int wsa; };
    // Several errno values may share one code: EMFILE and ENFILE both give 10024. EAGAIN and
    // EWOULDBLOCK are the same number on Linux, which does no harm in a table but would clash as
    // case labels in a switch.
    const Case cases[] = {
        // socket
        {EACCES, 10013}, {EAFNOSUPPORT, 10047}, {EINVAL, 10022}, {EMFILE, 10024}, {ENFILE, 10024},
        {ENOBUFS, 10055}, {ENOMEM, 10055}, {EPROTONOSUPPORT, 10043},
        // bind
        {EADDRINUSE, 10048}, {EADDRNOTAVAIL, 10049}, {EBADF, 10009}, {ENOTSOCK, 10038}, {EFAULT, 10014},
        // setsockopt, a group membership on an interface the host does not have included
        {ENOPROTOOPT, 10042}, {ENODEV, 10049}, {EPERM, 10013},
        // sendto
        {EAGAIN, 10035}, {EWOULDBLOCK, 10035}, {EALREADY, 10037}, {ECONNRESET, 10054}, {EDESTADDRREQ, 10039},
        {EINTR, 10004}, {EISCONN, 10056}, {EMSGSIZE, 10040}, {ENOTCONN, 10057}, {EOPNOTSUPP, 10045},
        {EPIPE, 10058}, {ENETUNREACH, 10051}, {EHOSTUNREACH, 10065}, {ENETDOWN, 10050},
        // recvfrom
        {ECONNREFUSED, 10061},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.native);
        EXPECT_EQ(tzl::os::ToSocketErrorCode(c.native), c.wsa);
        char name[32];
        TirzelHelper::GetSocketError(c.wsa, name);
        EXPECT_STRNE(name, "Unknown socket error");
    }
    // Zero means no error and stays zero, while an errno without its own mapping, such as EIO,
    // becomes 10107.
    EXPECT_EQ(tzl::os::ToSocketErrorCode(0), 0);
    EXPECT_EQ(tzl::os::ToSocketErrorCode(EIO), 10107) << "any other errno is a failed system call, never 0";
#endif
}

// Seen in the field as "Socket error 0: Unknown socket error".
TEST(ErrorMapping, GroupJoinedOnAMissingInterfaceReportsARealCode) {
    TraceCapture capture(1);
    SocketGuard s{TirzelHelper::Socket_CreateLargeMultiCast(In("10.9.9.9"), 0, In("225.1.1.1"))};
    EXPECT_EQ(s.s, TZL_INVALID_SOCKET);
    EXPECT_TRUE(capture.Has(1, "Socket error "));
    EXPECT_FALSE(capture.Has(1, "Socket error 0:"));
#if defined(__linux__)
    // On Linux a join on a missing interface fails with ENODEV, which the mapping turns into
    // 10049.
    EXPECT_TRUE(capture.Has(1, "Socket error 10049: WSAEADDRNOTAVAIL"));
#endif
}

#if !defined(_WIN32)
// An empty handler is needed: an ignored signal would not interrupt recvfrom, and the default
// action of SIGUSR1 would end the process.
void IgnoreSignal(int) {}

// A signal that interrupts a blocked receive is not a socket error: the
// receive goes on and returns the datagram that comes next.
TEST(Sockets, SignalDuringAReceiveIsNotAnError) {
    struct sigaction action {};
    action.sa_handler = &IgnoreSignal;  // no SA_RESTART: recvfrom fails with EINTR
    struct sigaction saved {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
    SocketGuard s{TirzelHelper::Socket_CreateForBroadcasting(inet_addr("127.0.0.1"), 0)};
    ASSERT_NE(s.s, TZL_INVALID_SOCKET);
    static std::atomic<int> result;
    result = 99;
    tzl::os::Thread reader;
    ASSERT_TRUE(tzl::os::StartThread(&reader, [](void* arg) {
        char buf[16];
        result = tzl::os::ReceiveFrom(*static_cast<unsigned int*>(arg), buf, sizeof buf, nullptr, nullptr);
    }, &s.s));
    // Repeated so that the receive must resume more than once, and so that a signal sent before
    // the reader blocks does not decide the test.
    for (int i = 0; i < 5; ++i) {
        tzl::os::SleepMs(20);
        // Aimed at the reader thread; a signal to the whole process could be handled by the main
        // thread and leave the receive undisturbed.
        pthread_kill(static_cast<pthread_t>(reader.native), SIGUSR1);
    }
    tzl::os::SleepMs(20);
    RawUdp peer("127.0.0.1");
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // The socket was bound to port 0, so its real port has to be asked for. It comes in network
    // order, while SendTo takes host order.
    getsockname(static_cast<int>(s.s), reinterpret_cast<sockaddr*>(&bound), &length);
    peer.SendTo("abc", 3, "127.0.0.1", ntohs(bound.sin_port));
    tzl::os::JoinThread(&reader);
    // The three bytes of "abc" arrived; an interrupt passed on as an error would have left a
    // negative result.
    EXPECT_EQ(result.load(), 3);
    // Restores the earlier action so that later tests in the process don't inherit the empty
    // handler.
    sigaction(SIGUSR1, &saved, nullptr);
}
#endif

}  // namespace
