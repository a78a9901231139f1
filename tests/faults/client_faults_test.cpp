// The client over a network that loses, delays (100 ± 50 ms) and
// duplicates packets, between a server and clients in two namespaces of
// the fault relay: every start-up learns its server, and no request takes
// another request's reply for its own.  And a server that restarts behind
// loss, duplication, reordering and jitter: the client counts both runs
// and one restart, and the new server answers its requests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TirzelLib.h"
#include "faults/fault_network.h"
#include "internal/tirzel_codec.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> kLossDelayDuplication = {"--loss",      "0.1", "--delay-ms", "100",
                                                         "--jitter-ms", "50",  "--dup",      "0.05"};

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class ClientUnderFaults : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(net.Ready()) << "tzl-fault-relay did not start (it needs root and /dev/net/tun)";
        int started = -1;
        ASSERT_TRUE(net.InSide("server", [&] { started = server->Initialize(faults::kServerAddress); }));
        ASSERT_EQ(0, started);
    }

    // A client started inside the client side; null when its start failed.
    std::unique_ptr<TirzelClient> StartClient() {
        auto client = std::make_unique<TirzelClient>();
        char local[16], remote[16];
        std::strcpy(local, faults::kClientAddress);
        std::strcpy(remote, faults::kServerAddress);
        int started = -1;
        net.InSide("client", [&] { started = client->Initialize(local, remote); });
        return started == 0 ? std::move(client) : nullptr;
    }

    static bool KnowsItsServer(TirzelClient& client) {
        HostInfo info = {};
        return client.GetHostInfo(&info) == 0 && std::strcmp(info.hostAppName, "Tirzel.dll") == 0;
    }

    faults::FaultNetwork net{kLossDelayDuplication};
    std::unique_ptr<TirzelServer> server = std::make_unique<TirzelServer>();
};

TEST_F(ClientUnderFaults, EveryStartUpLearnsItsServer) {
    const int kClients = 20;  // with one ping each, about one in five would never learn it
    std::vector<std::unique_ptr<TirzelClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(StartClient());
        ASSERT_TRUE(clients.back()) << "client " << i;
    }
    for (int i = 0; i < kClients; ++i)
        EXPECT_TRUE(WaitUntil([&] { return KnowsItsServer(*clients[i]); }, 30000)) << "client " << i;
}

// The three commands answer four bytes each, all different: a reply taken
// for the wrong command shows.
TEST_F(ClientUnderFaults, NoRequestTakesAnotherRequestsReply) {
    struct Command {
        const char* text;
        std::vector<unsigned char> answer;
    };
    const Command commands[] = {
        {"GetContextFrameRate", {0x00, 0x00, 0x70, 0x42}},         // 60.0f
        {"GetUpAxis", {0x01, 0x00, 0x00, 0x00}},                    // 1
        {"GetConversionToMillimeters", {0x00, 0x00, 0x80, 0x3f}},  // 1.0f
    };
    std::unique_ptr<TirzelClient> client = StartClient();
    ASSERT_TRUE(client);
    ASSERT_TRUE(WaitUntil([&] { return KnowsItsServer(*client); }, 30000));
    int answered = 0, wrong = 0;
    const int kRequests = 30;
    for (int i = 0; i < kRequests; ++i) {
        const Command& command = commands[i % 3];
        void* response = nullptr;
        int nBytes = 0;
        int result = client->Request(command.text, &response, &nBytes);
        if (result == 4) continue;  // no answer in time: allowed, a wrong one is not
        ASSERT_EQ(0, result) << command.text;
        const unsigned char* bytes = static_cast<const unsigned char*>(response);
        bool right = std::vector<unsigned char>(bytes, bytes + nBytes) == command.answer;
        if (!right) ADD_FAILURE() << "request " << i << " (" << command.text << ") took another request's reply";
        right ? ++answered : ++wrong;
    }
    EXPECT_EQ(0, wrong);
    EXPECT_GE(answered, kRequests / 2) << "requests are meant to get through a lossy, slow network";
}

// Every frame the client hands over, counted by the library's one stream
// counter.  The frame handler takes no context, hence the global.
struct CountedFrames {
    std::mutex lock;
    tzl_codec::FrameCounter counter;

    tzl_codec::FrameCounts Counts() {
        std::lock_guard<std::mutex> hold(lock);
        return counter.Counts();
    }
};
CountedFrames* g_counted = nullptr;

void CountFrame(sFrameOfMocapData* frame) {
    std::lock_guard<std::mutex> hold(g_counted->lock);
    g_counted->counter.Count(frame->iFrame);
}

class ServerRestartUnderFaults : public ClientUnderFaults {
protected:
    static constexpr int kFramesPerRun = 600;
    static constexpr int kSureFrames = 5;  // at each end of a run, sent with no loss

    void SetUp() override {
        ClientUnderFaults::SetUp();
        g_counted = &counted;
    }
    void TearDown() override {
        client.reset();  // its frame thread ends before the counter goes
        g_counted = nullptr;
    }

    void SetLoss(const char* probability) {
        ASSERT_EQ("ok", net.Control(std::string("set loss ") + probability));
    }

    // Frames 1 to kFramesPerRun, about 1 kHz.  The first and last few cross
    // with no loss, so that the run's ends arrive and delivered + missing
    // has to come to the number sent; the rest cross with 5 % loss.
    void SendRun(TirzelServer& sender) {
        sFrameOfMocapData frame{};
        sPacket packet{};
        for (int number = 1; number <= kFramesPerRun; ++number) {
            if (number == kSureFrames + 1) SetLoss("0.05");
            if (number == kFramesPerRun - kSureFrames + 1) SetLoss("0");
            frame.iFrame = number;
            ASSERT_EQ(0, sender.BuildPacket_FrameOfMocapData(&frame, &packet));
            ASSERT_GT(sender.SendPacket(&packet), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // A request answered by this server through the faults: retried while
    // unanswered (allowed), never answered wrongly.
    static bool AnswersUpAxis(TirzelClient& asker) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            void* response = nullptr;
            int nBytes = 0;
            int result = asker.Request(const_cast<char*>("GetUpAxis"), &response, &nBytes);
            if (result == 4) continue;
            const unsigned char* bytes = static_cast<const unsigned char*>(response);
            return result == 0 && std::vector<unsigned char>(bytes, bytes + nBytes) ==
                                      std::vector<unsigned char>{0x01, 0x00, 0x00, 0x00};
        }
        return false;
    }

    CountedFrames counted;
    std::unique_ptr<TirzelClient> client;
};

TEST_F(ServerRestartUnderFaults, CountsBothRunsAndTheNewServerAnswers) {
    for (const char* fault : {"set dup 0.05", "set reorder 0.1", "set reorder-ms 5", "set delay-ms 10",
                              "set jitter-ms 5"})
        ASSERT_EQ("ok", net.Control(fault)) << fault;
    SetLoss("0");
    client = StartClient();
    ASSERT_TRUE(client);
    ASSERT_EQ(0, client->SetDataHandlerFunc(CountFrame));
    ASSERT_TRUE(WaitUntil([&] { return KnowsItsServer(*client); }, 30000));

    SendRun(*server);
    ASSERT_TRUE(WaitUntil([&] { return counted.Counts().newest == kFramesPerRun; }, 30000));
    EXPECT_TRUE(AnswersUpAxis(*client));

    server.reset();  // a new server in its place, as a restarted program would be
    server = std::make_unique<TirzelServer>();
    int started = -1;
    ASSERT_TRUE(net.InSide("server", [&] { started = server->Initialize(faults::kServerAddress); }));
    ASSERT_EQ(0, started);
    EXPECT_TRUE(AnswersUpAxis(*client)) << "the restarted server answers the same client";
    SendRun(*server);
    ASSERT_TRUE(WaitUntil(
        [&] {
            tzl_codec::FrameCounts now = counted.Counts();
            return now.restarts == 1 && now.newest == kFramesPerRun;
        },
        30000));

    tzl_codec::FrameCounts counts = counted.Counts();
    EXPECT_EQ(1, counts.restarts);
    EXPECT_EQ(2 * kFramesPerRun, counts.Delivered() + counts.missing)
        << "delivered " << counts.Delivered() << ", missing " << counts.missing;
    // The faults did act on this stream: the case is not an easy one.
    EXPECT_GT(counts.missing, 0);
    EXPECT_GT(counts.late, 0);
    EXPECT_GT(counts.duplicated, 0);
}

}  // namespace
