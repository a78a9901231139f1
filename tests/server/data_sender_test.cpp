/*
 * Checks the sending half of TirzelServer, its start and stop, and its encoders. A group socket
 * that joins before the server starts sees the announcement sent by each Initialize; the tests
 * take that datagram off first, so that the next one is their own packet. Packets are then
 * compared with what reaches the group, or shown to be refused with nothing sent. The lifetime
 * tests restart and destroy servers at awkward moments and use the command port to tell whether a
 * listener is running.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TirzelLib.h"
#include "server/server_peer.h"
#include "support/raw_udp.h"
#include "support/trace_capture.h"

using namespace tzl_test;

namespace {

// A group listener joined before the server starts, so it sees the announcement.
class SenderTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(group.Joined()); }

    // Also works on a server that is already running: Initialize then restarts it and a new
    // announcement must follow.
    void StartAndExpectAnnouncement() {
        ASSERT_EQ(server.Initialize("127.0.0.1"), 0);
        Datagram announcement;
        ASSERT_TRUE(group.Receive(&announcement, kReplyWaitMs));
        ExpectServerSenderRecord(announcement);
    }

    GroupPeer group;
    TirzelServer server;
};

TEST_F(SenderTest, AnnouncementReachesTheGroupFromTheLocalAddress) {
    StartAndExpectAnnouncement();
    EXPECT_TRUE(NothingArrives(group));
}

TEST_F(SenderTest, SendPacketMulticastsHeaderAndPayload) {
    sPacket packet{};
    EXPECT_EQ(server.SendPacket(&packet), 0);  // no data socket before Initialize
    EXPECT_TRUE(NothingArrives(group));
    StartAndExpectAnnouncement();
    // An empty payload, the smallest one, and the largest a packet holds.
    for (int n : {0, 1, 2000}) {
        SCOPED_TRACE(n);
        packet.iMessage = TZL_FRAMEOFDATA;
        packet.nDataBytes = static_cast<unsigned short>(n);
        // Neighbouring bytes differ and the values wrap at 256 (i = 37 gives 259, stored as 3), so
        // shifted or missing bytes would show.
        for (int i = 0; i < n; ++i) packet.Data[i] = static_cast<char>(i * 7);
        EXPECT_EQ(SendWhenReady(server, &packet), n + 4);
        Datagram d;
        ASSERT_TRUE(group.Receive(&d, kReplyWaitMs));
        const char* raw = reinterpret_cast<const char*>(&packet);
        // Compares against the packet's own memory, so the header must lie in its first 4 bytes
        // with the payload straight after.
        EXPECT_EQ(d.bytes, std::vector<char>(raw, raw + n + 4));
        EXPECT_EQ(d.fromAddress, Addr("127.0.0.1"));
    }
}

TEST_F(SenderTest, SendPacketRefusesPacketsThatWouldReadPastTheRecord) {
    StartAndExpectAnnouncement();
    sPacket packet{};
    packet.iMessage = TZL_FRAMEOFDATA;
    // Shows that the data socket is up, so the later -1 results come from the packet and not from
    // a server that isn't ready, which would return 0.
    ASSERT_EQ(SendWhenReady(server, &packet), 4);
    Datagram first;
    ASSERT_TRUE(group.Receive(&first, kReplyWaitMs));
    TraceCapture capture(1);
    // One more than the limit, and the largest count the 16-bit field can hold.
    for (int n : {2001, 65535}) {
        packet.nDataBytes = static_cast<unsigned short>(n);
        EXPECT_EQ(server.SendPacket(&packet), -1) << n;
    }
    EXPECT_EQ(server.SendPacket(nullptr), -1);
    // One trace for each refusal: the two sizes and the null pointer.
    EXPECT_EQ(capture.Count(1, "SendPacket"), 3);
    EXPECT_TRUE(NothingArrives(group));
}

TEST_F(SenderTest, SecondInitializeAnnouncesAgainAndAnswersAgain) {
    RawUdp peer("127.0.0.1");
    StartAndExpectAnnouncement();
    ASSERT_TRUE(WaitUntilServing(peer));
    StartAndExpectAnnouncement();
    EXPECT_TRUE(WaitUntilServing(peer));  // the new listener binds the command port again
    sPacket packet{};
    EXPECT_EQ(SendWhenReady(server, &packet), 4);
    Datagram d;
    ASSERT_TRUE(group.Receive(&d, kReplyWaitMs));
    EXPECT_EQ(d.bytes.size(), 4u);
}

TEST(ServerLifetime, StartedServersAreDestroyedPromptly) {
    // Right after Initialize the threads may not have made their sockets yet.
    for (int i = 0; i < 20; ++i) {
        TirzelServer server;
        ASSERT_EQ(server.Initialize("127.0.0.1"), 0);
        // Every second round restarts the server at once, so threads that may still be starting
        // are stopped by Initialize as well as by the destructor.
        if (i % 2) {
            ASSERT_EQ(server.Initialize("127.0.0.1"), 0);
        }
    }
    // A listener blocked in its receive.
    TirzelServer server;
    RawUdp peer("127.0.0.1");
    ASSERT_EQ(server.Initialize("127.0.0.1"), 0);
    ASSERT_TRUE(WaitUntilServing(peer));
}

TEST(ServerLifetime, UnusableAddressStartsNothing) {
    const char* texts[] = {nullptr, "", "abc", "1.2.3", "256.1.1.1", "-1.0.0.0"};
    for (const char* text : texts) {
        SCOPED_TRACE(text ? text : "(null)");
        TraceCapture capture(1);
        TirzelServer server;
        EXPECT_EQ(server.Initialize(text), -1);
        EXPECT_TRUE(capture.Has(1, std::string("\"") + (text ? text : "(null)") + "\""));
        // Binding the command port succeeds only if the failed Initialize left no listener holding
        // it.
        RawUdp portCheck("127.0.0.1", TZL_COMMAND_PORT);
        EXPECT_TRUE(portCheck.Bound());
    }
}

TEST(ServerLifetime, UnusableAddressLeavesARunningServerRunning) {
    TirzelServer server;
    RawUdp peer("127.0.0.1");
    ASSERT_EQ(server.Initialize("127.0.0.1"), 0);
    ASSERT_TRUE(WaitUntilServing(peer));
    TraceCapture capture(0);
    EXPECT_EQ(server.Initialize("not an address"), -1);
    // The bad address must be rejected before the running listener is stopped, or this ping would
    // go unanswered.
    EXPECT_EQ(Exchange(peer, PingRequest()).bytes.size(), 136u);
}

TEST(ServerEncoders, WorkOnAServerThatWasNeverInitialized) {
    TirzelServer server;
    sPacket packet{};
    // make_unique value-initialises the frame, so the encoder is given zeroed counts and not
    // random ones.
    auto frame = std::make_unique<sFrameOfMocapData>();
    EXPECT_EQ(server.BuildPacket_FrameOfMocapData(frame.get(), &packet), 0);
    EXPECT_EQ(packet.iMessage, TZL_FRAMEOFDATA);
    sMocapModels models{};
    EXPECT_EQ(server.BuildPacket_MocapModelDefintions(&models, &packet), 0);
    EXPECT_EQ(packet.iMessage, TZL_MODELDEF);
}

}  // namespace
