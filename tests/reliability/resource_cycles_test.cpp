// Starting and stopping over and over leaves nothing behind: after 1,000
// client Initialize/Exit cycles and 200 server restarts the process holds
// as many descriptors and threads as before (LeakSanitizer checks memory
// at the end of the sanitizer runs).
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "reliability/reliability_support.h"

using namespace reliability;

namespace {

// Counts settle once every lookup and listener thread has been joined.
void ExpectBackTo(int descriptors, int threads) {
#if defined(_WIN32)
    // The cycles above still ran and were checked; only the count is Linux's.
    GTEST_SKIP() << "counts /proc/self entries, which Windows does not have";
#endif
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() == descriptors && RunningThreads() == threads; }, 5000))
        << "descriptors " << OpenDescriptors() << " (was " << descriptors << "), threads " << RunningThreads()
        << " (was " << threads << ")";
}

// One start and stop of each side before the counts are taken: what a
// process sets up once on first use (a sanitizer's background thread, for
// one) is not a leak of the cycles.
void WarmUp() {
    TirzelServer server;
    ASSERT_EQ(0, server.Initialize("127.0.0.1"));
    TirzelClient client;
    ASSERT_EQ(0, StartLocalClient(client));
    ASSERT_EQ(0, client.Exit());
}

TEST(ResourceCycles, ClientCyclesReturnDescriptorsAndThreads) {
    WarmUp();
    const int threadsOfClients = 4;
    const int cyclesEach = Scaled(250, 50);  // 1,000 cycles in all in the normal build
    const int descriptors = OpenDescriptors();
    const int threads = RunningThreads();
    {
        TirzelServer server;  // answers every ping, so each cycle also starts a host-name lookup
        ASSERT_EQ(0, server.Initialize("127.0.0.1"));
        std::atomic<int> failures{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < threadsOfClients; ++w)
            workers.emplace_back([&] {
                TirzelClient client;
                for (int i = 0; i < cyclesEach; ++i) {
                    if (StartLocalClient(client) != 0) ++failures;
                    if (client.Exit() != 0) ++failures;
                }
            });
        for (std::thread& t : workers) t.join();
        EXPECT_EQ(0, failures.load());
        // A fresh client on a cycled server still works end to end.
        TirzelClient client;
        ASSERT_EQ(0, StartLocalClient(client));
        void* response = nullptr;
        int nBytes = 0;
        EXPECT_EQ(0, client.Request("GetUpAxis", &response, &nBytes));
        EXPECT_EQ(0, client.Exit());
    }
    ExpectBackTo(descriptors, threads);
}

TEST(ResourceCycles, ServerRestartsReturnDescriptorsAndThreads) {
    WarmUp();
    const int restarts = 200;
    const int descriptors = OpenDescriptors();
    const int threads = RunningThreads();
    {
        auto server = std::make_unique<TirzelServer>();
        for (int i = 0; i < restarts; ++i) {
            if (i % 2 == 0) {
                ASSERT_EQ(0, server->Initialize("127.0.0.1"));
            } else {
                server = std::make_unique<TirzelServer>();
                ASSERT_EQ(0, server->Initialize("127.0.0.1"));
            }
        }
        TirzelClient client;
        ASSERT_EQ(0, StartLocalClient(client));
        void* response = nullptr;
        int nBytes = 0;
        EXPECT_EQ(0, client.Request("GetUpAxis", &response, &nBytes)) << "the last restart serves";
        EXPECT_EQ(0, client.Exit());
    }
    ExpectBackTo(descriptors, threads);
}

}  // namespace
