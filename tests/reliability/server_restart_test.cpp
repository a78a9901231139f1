// A server that restarts while a client receives: by a second Initialize
// and by being destroyed and made again.  The client, never restarted,
// receives frames again after each restart.
#include <gtest/gtest.h>

#include <memory>

#include "reliability/reliability_support.h"

using namespace reliability;

namespace {

// Sends frames first, first+1, ... until the log has seen `first`+`count`-1
// or the bounded time ends.  A new server's data socket appears a moment
// after Initialize (SendPacket returns 0 until then); frames sent into a
// restart may be lost, so each one is sent until it arrives.
bool StreamUntilReceived(TirzelServer& server, FrameLog& log, int first, int count) {
    for (int n = first; n < first + count; ++n) {
        sPacket packet = NumberedFrame(n).Packet();
        if (!WaitUntil([&] {
                server.SendPacket(&packet);
                return log.Has(n);
            }))
            return false;
    }
    return true;
}

TEST(ServerRestart, ClientReceivesAgainAfterEveryKindOfRestart) {
    FrameLog log(400);
    logs[0] = &log;
    TirzelClient client;
    client.SetDataHandlerFunc(LogHandler(0));
    ASSERT_EQ(0, StartLocalClient(client));

    auto server = std::make_unique<TirzelServer>();
    ASSERT_EQ(0, server->Initialize("127.0.0.1"));
    int next = 1;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(StreamUntilReceived(*server, log, next, 20));
        next += 20;
        if (round % 2 == 0) {
            ASSERT_EQ(0, server->Initialize("127.0.0.1"));  // restart in place
        } else {
            server.reset();  // stopped and released
            server = std::make_unique<TirzelServer>();
            ASSERT_EQ(0, server->Initialize("127.0.0.1"));
        }
    }
    ASSERT_TRUE(StreamUntilReceived(*server, log, next, 20));
    void* response = nullptr;
    int nBytes = 0;
    EXPECT_EQ(0, client.Request("GetUpAxis", &response, &nBytes))
        << "the restarted listener answers the client it never saw start";
    EXPECT_EQ(0, client.Exit());
    logs[0] = nullptr;
    EXPECT_EQ(0, log.foreign.load());
    EXPECT_EQ(next + 19, log.distinct.load());
}

}  // namespace
