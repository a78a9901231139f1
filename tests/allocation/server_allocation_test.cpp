// The server when memory runs out: nothing throws across the interface.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "TirzelLib.h"
#include "allocation/refused_allocation.h"
#include "server/server_peer.h"

using namespace tzl_test;

namespace {

// Counts level-1 messages containing a fragment, without allocating: it
// runs on a thread whose allocations fail.
std::atomic<int> matchingErrors{0};
const char* wantedFragment = "";
void CountMatchingErrors(int level, char* text) {
    if (level == TZL_LEVEL_ERROR && text && std::strstr(text, wantedFragment)) matchingErrors++;
}

class ErrorCount {
public:
    explicit ErrorCount(const char* fragment) {
        wantedFragment = fragment;
        matchingErrors = 0;
        TirzelHelper::SetErrorMsgHandlerFunc(&CountMatchingErrors);
    }
    ~ErrorCount() { TirzelHelper::SetErrorMsgHandlerFunc(nullptr); }
    int Count() const { return matchingErrors.load(); }
};

TEST(ServerOutOfMemory, StateThatCannotBeMadeFailsEveryMemberWithoutThrowing) {
    ErrorCount errors("could not be allocated");
    int initialized = 1;
    int sent = 1;
    EXPECT_NO_THROW({
        RefusedAllocations refused;
        TirzelServer server;
        initialized = server.Initialize("127.0.0.1");
        sPacket packet{};
        sent = server.SendPacket(&packet);
    });
    EXPECT_EQ(initialized, -1);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(errors.Count(), 1);
}

TEST(ServerOutOfMemory, ThreadsThatCannotBeStartedAreReportedNotThrown) {
    TirzelServer server;
    ErrorCount errors("could not be started");
    int initialized = -1;
    EXPECT_NO_THROW({
        RefusedAllocations refused;
        initialized = server.Initialize("127.0.0.1");
    });
    EXPECT_EQ(initialized, 0);  // as for any thread that does not start
    EXPECT_EQ(errors.Count(), 2);
    // With memory back, the next start serves as usual.
    ASSERT_EQ(server.Initialize("127.0.0.1"), 0);
    RawUdp peer("127.0.0.1");
    EXPECT_TRUE(WaitUntilServing(peer));
}

}  // namespace
