// A frame or definitions that the encoder refused, sent anyway by an
// application that ignores the result, never reach a client as a frame or
// as definitions.
#include <gtest/gtest.h>

#include <atomic>

#include "TirzelLib.h"
#include "server/server_peer.h"

using namespace tzl_test;

namespace {

std::atomic<int> framesHandled{0};
std::atomic<bool> refuseNext{false};

void CountFrame(sFrameOfMocapData*) { framesHandled++; }

// Encodes into the out packet and ignores the encoder's result, as an
// application may: a set count of -1 cannot be encoded.
int EncodeIgnoringTheResult(sPacket* in, sPacket* out) {
    static sFrameOfMocapData frame{};
    static sMocapModels models{};
    frame.nMarkerSets = refuseNext ? -1 : 0;
    models.nModels = refuseNext ? -1 : 0;
    TirzelServer encoder;
    if (in->iMessage == TZL_REQUEST_FRAMEOFDATA)
        encoder.BuildPacket_FrameOfMocapData(&frame, out);
    else
        encoder.BuildPacket_MocapModelDefintions(&models, out);
    return 1;
}

bool WaitForFrames(int n) {
    for (int i = 0; i < kReplyWaitMs && framesHandled < n; ++i) tzl::os::SleepMs(1);
    return framesHandled == n;
}

class RefusedPacketTest : public ::testing::Test {
protected:
    void SetUp() override {
        framesHandled = 0;
        refuseNext = false;
        ASSERT_EQ(server.Initialize("127.0.0.1"), 0);
        RawUdp peer("127.0.0.1");
        ASSERT_TRUE(WaitUntilServing(peer));
        server.SetRequestHandlerFunc(&EncodeIgnoringTheResult);
        char my[16] = "127.0.0.1";
        char host[16] = "127.0.0.1";
        ASSERT_EQ(client.Initialize(my, host), 0);
        client.SetDataHandlerFunc(&CountFrame);
    }
    void TearDown() override { client.Exit(); }

    // Encodes a frame with n marker sets; n = -1 is refused.
    void Encode(int sets, sPacket* packet) {
        sFrameOfMocapData frame{};
        frame.nMarkerSets = sets;
        server.BuildPacket_FrameOfMocapData(&frame, packet);
    }

    TirzelServer server;
    TirzelClient client;
};

TEST_F(RefusedPacketTest, SentRefusedFrameIsDroppedByTheDataChannel) {
    sPacket good{}, refused{};
    Encode(0, &good);
    Encode(-1, &refused);
    EXPECT_EQ(refused.iMessage, TZL_UNRECOGNIZED_REQUEST);
    ASSERT_EQ(SendWhenReady(server, &good), 28);
    ASSERT_TRUE(WaitForFrames(1));
    EXPECT_EQ(server.SendPacket(&refused), 4);
    EXPECT_EQ(server.SendPacket(&good), 28);
    ASSERT_TRUE(WaitForFrames(2));
    tzl::os::SleepMs(kSilenceWaitMs);
    EXPECT_EQ(framesHandled.load(), 2) << "the refused packet was handled as a frame";
}

TEST_F(RefusedPacketTest, RefusedReplyOfTheHandlerEndsTheWaitWithNothing) {
    EXPECT_NE(client.GetCurrentFrame(), nullptr);
    sMocapModels* models = client.GetBodyDefs();
    EXPECT_NE(models, nullptr);
    TirzelHelper::FreeBodyDefs(models);
    refuseNext = true;
    EXPECT_EQ(client.GetCurrentFrame(), nullptr) << "an earlier frame was handed out again";
    EXPECT_EQ(client.GetBodyDefs(), nullptr);
}

}  // namespace
