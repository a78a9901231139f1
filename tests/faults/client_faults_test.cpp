// The client over a network that loses, delays (100 ± 50 ms) and
// duplicates packets, between a server and clients in two namespaces of
// the fault relay: every start-up learns its server, and no request takes
// another request's reply for its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TirzelLib.h"
#include "faults/fault_network.h"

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
        ASSERT_TRUE(net.InSide("server", [&] { started = server.Initialize(faults::kServerAddress); }));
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
    TirzelServer server;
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

}  // namespace
