// Datagrams whose source is the listener's own address and port.  Only a
// raw socket can forge them, so this runs where the tests may open one: in
// the Linux network namespace that the test run makes.
#if defined(__linux__)
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "TirzelLib.h"
#include "server/server_peer.h"
#include "support/raw_udp.h"

using namespace tzl_test;

namespace {

// Sends UDP datagrams with any source port, and counts the UDP datagrams
// that go between two given ports on this host.
class RawUdpTap {
public:
    RawUdpTap() : fd_(socket(AF_INET, SOCK_RAW, IPPROTO_UDP)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = inet_addr("127.0.0.1");
        if (fd_ >= 0) bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    ~RawUdpTap() {
        if (fd_ >= 0) close(fd_);
    }
    RawUdpTap(const RawUdpTap&) = delete;
    RawUdpTap& operator=(const RawUdpTap&) = delete;
    bool Open() const { return fd_ >= 0; }

    // The kernel writes the IP header (source 127.0.0.1); the UDP header is ours.
    bool Send(uint16_t fromPort, uint16_t toPort, const std::vector<char>& payload) {
        std::vector<char> datagram(8 + payload.size());
        PutBigEndian(&datagram[0], fromPort);
        PutBigEndian(&datagram[2], toPort);
        PutBigEndian(&datagram[4], static_cast<uint16_t>(datagram.size()));
        // Checksum 0: none, which IPv4 allows.
        std::copy(payload.begin(), payload.end(), datagram.begin() + 8);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = inet_addr("127.0.0.1");
        return sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(datagram.size());
    }

    // Counts the datagrams from port `from` to port `to` seen within ms.
    int Count(uint16_t from, uint16_t to, int ms) {
        int count = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            unsigned char packet[4096];
            ssize_t n = recv(fd_, packet, sizeof packet, 0);
            if (n < 20) continue;
            size_t ip = static_cast<size_t>(packet[0] & 0x0F) * 4;
            if (n < static_cast<ssize_t>(ip + 8)) continue;
            if (BigEndian(packet + ip) == from && BigEndian(packet + ip + 2) == to) ++count;
        }
        return count;
    }

private:
    static void PutBigEndian(char* at, uint16_t v) {
        at[0] = static_cast<char>(v >> 8);
        at[1] = static_cast<char>(v & 0xFF);
    }
    static uint16_t BigEndian(const unsigned char* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

    int fd_;
};

// The address as a string: a char pointer would print as its address.
class ForgedSourceTest : public ::testing::TestWithParam<std::string> {};

// A ping that claims to come from the listener itself must not start an
// exchange of the listener with itself: only the forged datagram is seen.
TEST_P(ForgedSourceTest, ListenerNeverAnswersItsOwnAddressAndPort) {
    RawUdpTap tap;
    if (!tap.Open()) GTEST_SKIP() << "no raw socket outside a network namespace";
    TirzelServer server;
    RawUdp peer("127.0.0.1");
    ASSERT_EQ(server.Initialize(GetParam().c_str()), 0);
    ASSERT_TRUE(WaitUntilServing(peer));

    ASSERT_TRUE(tap.Send(TZL_COMMAND_PORT, TZL_COMMAND_PORT, PingRequest()));
    EXPECT_EQ(tap.Count(TZL_COMMAND_PORT, TZL_COMMAND_PORT, 300), 1);

    ExpectServerSenderRecord(Exchange(peer, PingRequest()));  // still serving others
}

INSTANTIATE_TEST_SUITE_P(BoundTo, ForgedSourceTest, ::testing::Values("127.0.0.1", "0.0.0.0"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return std::string(info.param[0] == '1' ? "OneAddress" : "EveryInterface");
                         });

}  // namespace
#endif
