/*
 * Tests how trace messages reach an installed handler and how Windows Sockets error numbers turn
 * into names. TraceCapture takes a threshold and records what is delivered, so each check sends a
 * message and then looks in the capture. The name lookup needs no handler and is scanned over a
 * wide range of codes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/trace_capture.h"

using tzl_test::TraceCapture;

namespace {

// TraceMessage takes a mutable char*, so literals need the cast. Nothing may write through the
// result.
char* Text(const char* s) { return const_cast<char*>(s); }

// A message is delivered when its level is not above the threshold, compared as signed numbers:
// threshold -1 drops level 0 but passes level -1.
TEST(Diagnostics, ThresholdDecidesWhichLevelsReachTheHandler) {
    struct Case { int threshold; int level; bool delivered; };
    const Case cases[] = {
        {2, 1, true}, {2, 2, true}, {2, 3, false}, {2, 4, false},
        {0, 1, false}, {0, 0, true}, {-1, 0, false}, {-1, -1, true}, {4, 4, true}, {3, 4, false},
    };
    for (const Case& c : cases) {
        TraceCapture capture(c.threshold);
        TirzelHelper::TraceMessage(c.level, Text("hello"));
        EXPECT_EQ(capture.Count(c.level, "hello"), c.delivered ? 1 : 0)
            << "threshold " << c.threshold << " level " << c.level;
    }
}

TEST(Diagnostics, HandlerGetsTheSamePointerUnchanged) {
    // Static, because a lambda used as a plain function pointer can't capture a local.
    static char* seen = nullptr;
    TirzelHelper::SetErrorMsgHandlerFunc([](int, char* text) { seen = text; });
    char message[] = "exact text";
    TirzelHelper::TraceMessage(1, message);
    TirzelHelper::SetErrorMsgHandlerFunc(nullptr);
    // Compares the pointers, not the characters, so a handler given a copy would fail.
    EXPECT_EQ(seen, message);
}

TEST(Diagnostics, NullHandlerStopsDeliveryAndReinstallingResumesIt) {
    TraceCapture capture(4);
    EXPECT_EQ(TirzelHelper::SetErrorMsgHandlerFunc(nullptr), 0);
    TirzelHelper::TraceMessage(1, Text("dropped"));
    // Gives ProcessSocketError a real error to report, so the silence comes from the missing
    // handler.
    errno = EADDRINUSE;
    TirzelHelper::ProcessSocketError();  // no handler: no visible effect
    EXPECT_TRUE(capture.All().empty());
    TraceCapture again(4);
    TirzelHelper::TraceMessage(1, Text("delivered"));
    EXPECT_TRUE(again.Has(1, "delivered"));
}

TEST(Diagnostics, SocketErrorNamesCoverAllFiftyEightCodes) {
    const char* runs[][2] = {{"10035", "WSAEWOULDBLOCK"}, {"10071", "WSAEREMOTE"},
                             {"10101", "WSAEDISCON"},     {"10112", "WSAEREFUSED"}};
    char name[256];
    for (auto& r : runs) {
        TirzelHelper::GetSocketError(std::stoi(r[0]), name);
        EXPECT_STREQ(name, r[1]);
    }
    int named = 0;
    for (int code = -5; code < 12000; ++code) {
        TirzelHelper::GetSocketError(code, name);
        if (std::strcmp(name, "Unknown socket error") != 0) {
            ++named;
            EXPECT_EQ(std::strncmp(name, "WSA", 3), 0) << code;
            // The longest name, WSAEPROVIDERFAILEDINIT, has 22 characters and needs 23 bytes with
            // its terminator.
            EXPECT_LT(std::strlen(name), 23u) << code;
        }
    }
    EXPECT_EQ(named, 58);
}

// Covers gaps beside named codes, such as 10005 after 10004, and -10048, which must not be read as
// 10048.
TEST(Diagnostics, SocketErrorNamesAtTheEdges) {
    struct Case { int code; const char* name; };
    const Case cases[] = {
        {10004, "WSAEINTR"}, {10024, "WSAEMFILE"}, {10048, "WSAEADDRINUSE"},
        {10093, "WSANOTINITIALISED"}, {10106, "WSAEPROVIDERFAILEDINIT"},
        {10108, "WSASERVICE_NOT_FOUND"}, {10110, "WSA_E_NO_MORE"},
        {0, "Unknown socket error"}, {10005, "Unknown socket error"}, {10072, "Unknown socket error"},
        {10113, "Unknown socket error"}, {11001, "Unknown socket error"}, {-10048, "Unknown socket error"},
        {2147483647, "Unknown socket error"}, {-2147483647 - 1, "Unknown socket error"},
    };
    for (const Case& c : cases) {
        char name[256];
        TirzelHelper::GetSocketError(c.code, name);
        EXPECT_STREQ(name, c.name) << c.code;
    }
}

}  // namespace
