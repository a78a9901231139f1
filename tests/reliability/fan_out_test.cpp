// Fan-out: eight clients on one host receive a stream of full-size frames
// sent at up to 1 kHz for 10 s; each gets at least 99.9% of the frames,
// every one intact.  The sender never runs more than a window ahead of the
// slowest client, so that a loaded machine (or Wine's slower sockets) slows
// the stream instead of overflowing the receive buffers: the test is about
// delivery to every client, not about the machine's speed.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "reliability/reliability_support.h"

using namespace reliability;

namespace {

TEST(FanOut, EightClientsReceiveAKilohertzStreamOfFullFrames) {
    const int frames = Scaled(10000, 3000);  // 1 ms apart: 10 s in the normal build
    const int clientCount = 8;
    TirzelServer server;
    ASSERT_EQ(0, server.Initialize("127.0.0.1"));
    std::vector<std::unique_ptr<FrameLog>> received;
    TirzelClient clients[clientCount];
    for (int k = 0; k < clientCount; ++k) {
        received.emplace_back(new FrameLog(frames));
        logs[k] = received.back().get();
        clients[k].SetDataHandlerFunc(LogHandler(k));
        ASSERT_EQ(0, StartLocalClient(clients[k]));
    }
    std::vector<sPacket> packets;
    packets.reserve(static_cast<size_t>(frames));
    for (int n = 1; n <= frames; ++n) packets.push_back(NumberedFrame(n, 163).Packet());
    ASSERT_GE(packets[0].nDataBytes, 1990);
    sPacket probe = NumberedFrame(0, 1).Packet();  // frame 0 is not counted
    ASSERT_TRUE(WaitUntil([&] { return server.SendPacket(&probe) > 0; }));

    const int window = 200;  // frames in flight: well inside every receive buffer
    auto slowestClientSaw = [&] {
        int slowest = frames;
        for (auto& log : received) slowest = std::min(slowest, log->last.load());
        return slowest;
    };
    int sendFailures = 0;
    auto start = Clock::now();
    for (int n = 1; n <= frames; ++n) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(n - 1));
        if (n > window) WaitUntil([&] { return slowestClientSaw() >= n - window; });
        if (server.SendPacket(&packets[static_cast<size_t>(n - 1)]) <= 0) ++sendFailures;
    }
    EXPECT_EQ(0, sendFailures);
    const int needed = frames - frames / 1000;  // at least 99.9%
    WaitUntil([&] {
        for (auto& log : received)
            if (log->last.load() != frames && log->distinct.load() < frames) return false;
        return true;
    });
    for (int k = 0; k < clientCount; ++k) {
        EXPECT_EQ(0, clients[k].Exit());
        logs[k] = nullptr;
    }
    for (int k = 0; k < clientCount; ++k) {
        SCOPED_TRACE(k);
        EXPECT_GE(received[static_cast<size_t>(k)]->distinct.load(), needed);
        EXPECT_EQ(0, received[static_cast<size_t>(k)]->foreign.load());
    }
}

}  // namespace
