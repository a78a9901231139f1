// The client when memory runs out: nothing throws across the interface, and
// each member returns its failure value.
#include <gtest/gtest.h>

#include <cstring>

#include "TirzelLib.h"
#include "allocation/refused_allocation.h"

using tzl_test::RefusedAllocations;

namespace {

int Start(TirzelClient& client) {
    char my[16] = "127.0.0.1";
    char server[16] = "127.0.0.1";
    return client.Initialize(my, server);
}

TEST(ClientOutOfMemory, StateThatCannotBeMadeFailsEveryMemberWithoutThrowing) {
    EXPECT_NO_THROW({
        RefusedAllocations refused;
        TirzelClient client;
        HostInfo info;
        void* response;
        int n;
        EXPECT_EQ(3, Start(client));
        EXPECT_EQ(-1, client.Exit());
        EXPECT_EQ(-1, client.SetDataHandlerFunc(nullptr));
        EXPECT_EQ(3, client.GetHostInfo(&info));
        EXPECT_EQ(nullptr, client.GetBodyDefs());
        EXPECT_EQ(4, client.Request("x", &response, &n));
        EXPECT_EQ(nullptr, client.GetCurrentFrame());
    });
}

TEST(ClientOutOfMemory, ReadersThatCannotBeStartedFailTheStartWithoutThrowing) {
    TirzelClient client;
    EXPECT_NO_THROW({
        RefusedAllocations refused;
        EXPECT_EQ(3, Start(client)) << "the command reader's start record cannot be made";
    });
    EXPECT_EQ(-1, client.Exit());
    EXPECT_EQ(0, Start(client)) << "with memory back, the client starts";
    EXPECT_EQ(0, client.Exit());
}

TEST(ClientOutOfMemory, RequestWithoutRoomForItsAnswerGivesItsFailureValue) {
    TirzelClient client;
    ASSERT_EQ(0, Start(client));
    EXPECT_NO_THROW({
        RefusedAllocations refused;
        void* response = &response;
        int n = 9;
        EXPECT_EQ(4, client.Request("x", &response, &n));
        EXPECT_EQ(nullptr, response);
        EXPECT_EQ(nullptr, client.GetCurrentFrame());
    });
    EXPECT_EQ(0, client.Exit());
}

}  // namespace
