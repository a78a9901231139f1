// Socket errors reported by several threads at once: each message reaches
// the handler whole, its code and name belonging together, and stays so
// until the handler returns.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "reliability/reliability_support.h"
#include "support/raw_udp.h"

using namespace reliability;

namespace {

std::atomic<int> delivered{0};
std::atomic<int> broken{0};

bool Consistent(const char* text) {
    int code = 0;
    char name[64] = {};
    if (std::sscanf(text, "Socket error %d: %63s", &code, name) != 2) return false;
    return (code == 10048 && std::strcmp(name, "WSAEADDRINUSE") == 0) ||
           (code == 10049 && std::strcmp(name, "WSAEADDRNOTAVAIL") == 0);
}

// Copies the text, lets other threads run, and checks it did not change.
void CheckingHandler(int level, char* text) {
    if (level != 1 || std::strncmp(text, "Socket error", 12) != 0) return;
    std::string first(text);
    std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    if (!Consistent(text) || first != text) ++broken;
    ++delivered;
}

TEST(ConcurrentTraces, SocketErrorsFromManyThreadsStayIntact) {
    const int perThread = Scaled(400, 100);
    tzl_test::RawUdp holder("127.0.0.1");  // holds a port, so binding it again fails
    ASSERT_TRUE(holder.Bound());
    const unsigned short heldPort = holder.Port();
    const unsigned long heldAddress = tzl_test::Addr("127.0.0.1");
    const unsigned long foreignAddress = tzl_test::Addr("192.0.2.1");  // no interface has it: nothing is sent
    if (tzl_test::RawUdp("192.0.2.1").Bound()) GTEST_SKIP() << "this platform binds 192.0.2.1, which no interface has";
    int savedLevel = TirzelHelper::User_VerbosityLevel;
    TirzelHelper::User_VerbosityLevel = 1;
    TirzelHelper::SetErrorMsgHandlerFunc(&CheckingHandler);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                unsigned int s = t % 2 ? TirzelHelper::Socket_CreateForBroadcasting(heldAddress, heldPort)
                                       : TirzelHelper::Socket_CreateForBroadcasting(foreignAddress, 0);
                EXPECT_EQ(~0u, s);
            }
        });
    for (std::thread& t : threads) t.join();
    TirzelHelper::SetErrorMsgHandlerFunc(nullptr);
    TirzelHelper::User_VerbosityLevel = savedLevel;
    EXPECT_EQ(4 * perThread, delivered.load());
    EXPECT_EQ(0, broken.load());
}

}  // namespace
