// Four clients send requests as fast as they can for a few seconds.  Each
// client asks one command whose answer differs from every other client's,
// so an answer that went astray between clients shows; every request gets
// an answer (result 0 or 6), none is lost.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "reliability/reliability_support.h"

using namespace reliability;

namespace {

struct Expected {
    const char* command;
    int result;
    std::vector<unsigned char> bytes;
};

TEST(RequestStorm, FourClientsEachGetTheirOwnAnswers) {
    const Expected perClient[4] = {
        {"GetUpAxis", 0, {1, 0, 0, 0}},
        {"GetContextFrameRate", 0, {0x00, 0x00, 0x70, 0x42}},
        {"getconversiontomillimeters", 0, {0x00, 0x00, 0x80, 0x3F}},
        {"NoSuchCommand", 6, {}},
    };
    const long runMs = Scaled(3000, 1500);
    TirzelServer server;
    ASSERT_EQ(0, server.Initialize("127.0.0.1"));
    TirzelClient clients[4];
    for (TirzelClient& c : clients) ASSERT_EQ(0, StartLocalClient(c));

    std::atomic<long> answered[4] = {};
    std::atomic<long> wrong[4] = {};
    std::atomic<long> lost[4] = {};
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&, k] {
            const Expected& e = perClient[k];
            while (ElapsedMs(start) < runMs) {
                void* response = nullptr;
                int nBytes = -1;
                int result = clients[k].Request(e.command, &response, &nBytes);
                if (result == 4) {
                    ++lost[k];
                    continue;
                }
                bool right = result == e.result && nBytes == static_cast<int>(e.bytes.size()) &&
                             (nBytes == 0 || std::memcmp(response, e.bytes.data(), e.bytes.size()) == 0);
                ++(right ? answered[k] : wrong[k]);
            }
        });
    for (std::thread& t : threads) t.join();
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(perClient[k].command);
        EXPECT_GT(answered[k].load(), 0);
        EXPECT_EQ(0, wrong[k].load()) << "answers that belong to another request";
        EXPECT_EQ(0, lost[k].load()) << "requests without an answer";
        EXPECT_EQ(0, clients[k].Exit());
    }
}

}  // namespace
