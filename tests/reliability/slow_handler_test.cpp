// A slow frame handler: frames wait in the socket's receive buffer and
// arrive in order, none lost until the buffer is full; Exit still returns
// after at most the handler call in progress, and no call starts after it.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "reliability/reliability_support.h"

using namespace reliability;

namespace {

std::atomic<bool> gateOpen{true};
std::atomic<int> pauseMs{0};
std::atomic<int> calls{0};
std::mutex orderMutex;
std::vector<int> order;

void SlowFrameHandler(sFrameOfMocapData* frame) {
    {
        std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back(frame->iFrame);
    }
    ++calls;
    while (!gateOpen.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (int ms = pauseMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void ClearOrder() {
    std::lock_guard<std::mutex> lock(orderMutex);
    order.clear();
}

std::vector<int> Order() {
    std::lock_guard<std::mutex> lock(orderMutex);
    return order;
}

// Waits until the handler has taken nothing new for a while (bounded).
void WaitForQuiet() {
    int before = -1;
    auto start = Clock::now();
    while (before != calls.load() && ElapsedMs(start) < 10000) {
        before = calls.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

class SlowHandler : public ::testing::Test {
protected:
    void SetUp() override {
        gateOpen = true;
        pauseMs = 0;
        calls = 0;
        ClearOrder();
        ASSERT_EQ(0, server.Initialize("127.0.0.1"));
        client.SetDataHandlerFunc(&SlowFrameHandler);
        ASSERT_EQ(0, StartLocalClient(client));
    }
    // Sends frame `number` once the server can send.
    void Send(int number, int markers) {
        sPacket packet = NumberedFrame(number, markers).Packet();
        ASSERT_TRUE(WaitUntil([&] { return server.SendPacket(&packet) > 0; }));
    }
    // Sends `first` and waits until the handler is blocked in it.
    void BlockHandlerOn(int first) {
        gateOpen = false;
        int before = calls.load();
        Send(first, 2);
        ASSERT_TRUE(WaitUntil([&] { return calls.load() == before + 1; }));
    }

    TirzelServer server;
    TirzelClient client;
};

TEST_F(SlowHandler, FramesWaitInTheBufferInOrderUntilItIsFull) {
    // A few small frames fit the buffer whatever its size: none is lost.
    BlockHandlerOn(1);
    for (int n = 2; n <= 101; ++n) Send(n, 2);
    gateOpen = true;
    ASSERT_TRUE(WaitUntil([] { return calls.load() == 101; })) << calls.load() << " of 101 frames";
    std::vector<int> expected;
    for (int n = 1; n <= 101; ++n) expected.push_back(n);
    EXPECT_EQ(expected, Order());

    // Far more full-size frames than the buffer holds: what arrives is the
    // frames in the order sent, up to where the buffer was full.
    ClearOrder();
    BlockHandlerOn(1000);
    const int flood = 3000;
    for (int n = 1001; n <= 1000 + flood; ++n) Send(n, 163);
    gateOpen = true;
    WaitForQuiet();
    std::vector<int> got = Order();
    ASSERT_GE(got.size(), 2u);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(1000 + static_cast<int>(i), got[i]) << "gap at " << i;
    RecordProperty("frames_kept_of_flood", static_cast<int>(got.size()) - 1);
    EXPECT_EQ(0, client.Exit());
}

TEST_F(SlowHandler, ExitReturnsAfterTheCallInProgress) {
    pauseMs = 300;
    for (int n = 1; n <= 50; ++n) Send(n, 2);
    ASSERT_TRUE(WaitUntil([] { return calls.load() >= 1; }));
    auto start = Clock::now();
    EXPECT_EQ(0, client.Exit());
    // Waiting for the 49 queued frames would take 15 s; the call in progress
    // takes 0.3 s, and the bound leaves a loaded machine 30 times that.
    EXPECT_LT(ElapsedMs(start), 10000) << "Exit waited for queued frames";
    int after = calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(after, calls.load()) << "a handler call started after Exit returned";
    EXPECT_LT(after, 50);
}

}  // namespace
