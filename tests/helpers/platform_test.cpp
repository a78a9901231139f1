#include <gtest/gtest.h>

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

}  // namespace
