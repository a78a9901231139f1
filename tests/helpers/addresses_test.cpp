/*
 * Exercises the IPv4 text conversions, the listing of local addresses and the version call.
 * Expected values come from inet_addr, so results are compared in network byte order whatever the
 * host's own order. The two text parsers have different rules: IPAddress_StringToLong tolerates
 * leading white space and trailing text, while ConvertToIPAddress follows inet_aton and looks up
 * names. Failure checks fill the output with a known value first, so a call that writes before it
 * fails is caught.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "TirzelLib.h"

namespace {

constexpr unsigned long kUntouched = 0x5A5A5A5Aul;

// White space is skipped before a number but not before a dot, so "1. 2. 3. 4" passes and "1
// .2.3.4" fails. Reading ends after the fourth number, which is why "1.2.3.4.5" gives 1.2.3.4.
TEST(StringToLong, ParsesLikeFormattedInputAndRejectsOutOfRange) {
    struct Case { const char* text; bool ok; const char* expect; };
    const Case cases[] = {
        {"127.0.0.1", true, "127.0.0.1"},   {" 10.0.0.1", true, "10.0.0.1"},
        {"1.2.3.4.5", true, "1.2.3.4"},     {"1.2.3.4abc", true, "1.2.3.4"},
        {"+1.2.3.4", true, "1.2.3.4"},      {"1. 2. 3. 4", true, "1.2.3.4"},
        {"0.0.0.0", true, "0.0.0.0"},     {"127.0.0.1 \n", true, "127.0.0.1"},
        {"127.0.0.1\n", true, "127.0.0.1"},
        {"256.1.1.1", false, nullptr},      {"1.2.3", false, nullptr},
        {"-1.0.0.0", false, nullptr},       {"", false, nullptr},
        {"a.b.c.d", false, nullptr},        {"1 .2.3.4", false, nullptr},
        {"99999999999999999999.1.1.1", false, nullptr},
    };
    for (const Case& c : cases) {
        unsigned long out = kUntouched;
        int result = TirzelHelper::IPAddress_StringToLong(c.text, &out);
        if (c.ok) {
            EXPECT_EQ(out, static_cast<unsigned long>(inet_addr(c.expect))) << c.text;
            EXPECT_EQ(result, static_cast<int>(inet_addr(c.expect))) << c.text;
        } else {
            EXPECT_EQ(result, -1) << c.text;
            EXPECT_EQ(out, kUntouched) << c.text;
        }
    }
    EXPECT_EQ(TirzelHelper::IPAddress_StringToLong(nullptr, nullptr), -1);
}

// As an int, 0xFFFFFFFF is -1, the same value a refused text returns. Only the stored output tells
// the two apart, and it must stay 0xFFFFFFFF without sign extension where unsigned long has 64
// bits.
TEST(StringToLong, AllOnesReturnsMinusOneButStoresTheAddress) {
    unsigned long out = kUntouched;
    EXPECT_EQ(TirzelHelper::IPAddress_StringToLong("255.255.255.255", &out), -1);
    EXPECT_EQ(out, 0xFFFFFFFFul);
}

TEST(LongToString, WritesDottedTextAndItsLength) {
    struct Case { const char* dotted; int length; };
    const Case cases[] = {{"127.0.0.1", 9}, {"0.0.0.0", 7}, {"255.255.255.255", 15}, {"10.20.30.40", 11}};
    for (const Case& c : cases) {
        char text[16];
        // The longest address has 15 characters and needs all 16 bytes with its terminator. The
        // filler makes a missing terminator visible to the string comparison.
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(TirzelHelper::IPAddress_LongToString(inet_addr(c.dotted), text), c.length);
        EXPECT_STREQ(text, c.dotted);
    }
}

TEST(ConvertToIPAddress, EmptyOrNullMeansAllOnes) {
    // The cast gives both list elements one type; a bare nullptr beside a string literal would not
    // compile here.
    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        in_addr out{};
        EXPECT_EQ(TirzelHelper::ConvertToIPAddress(name, &out), 0);
        EXPECT_EQ(out.s_addr, 0xFFFFFFFFu);
    }
}

TEST(ConvertToIPAddress, DottedAddressStandsForItselfWithoutLookup) {
    // 10.9.8.7 has no name anywhere in the test namespace; it still converts.
    for (const char* dotted : {"127.0.0.1", "10.9.8.7", "192.168.77.5"}) {
        in_addr out{};
        EXPECT_EQ(TirzelHelper::ConvertToIPAddress(dotted, &out), 0) << dotted;
        EXPECT_EQ(out.s_addr, inet_addr(dotted)) << dotted;
    }
}

// One row states the expectation for the library and, outside Windows, for the system's inet_aton,
// so a wrong row fails too.
struct NumericCase {
    const char* text;
    const char* address;  // dotted form of the result; null when the text is refused
};

// What inet_aton reads: shortened forms, octal and hexadecimal parts, and
// anything after white space (a trailing space, or the newline fgets leaves).
const NumericCase kNumericCases[] = {
    {"127.0.0.1", "127.0.0.1"},     {"127.1", "127.0.0.1"},         {"0x7f.0.0.1", "127.0.0.1"},
    {"010.0.0.1", "8.0.0.1"},       {"127.0.0.1 ", "127.0.0.1"},    {"127.0.0.1\n", "127.0.0.1"},
    {"127.0.0.1 \n", "127.0.0.1"},  {"127.0.0.1\tjunk", "127.0.0.1"}, {"1.2.3", "1.2.0.3"},
    {"1.65535", "1.0.255.255"},     {"4294967295", "255.255.255.255"}, {"0X0A.0xff.0.1", "10.255.0.1"},
    {"1.2.3.4.5", nullptr},         {"300.1.1.1", nullptr},         {"1.2.3.256", nullptr},
    {"1.2.65536", nullptr},         {"1.16777216", nullptr},        {"4294967296", nullptr},
    {"08.0.0.1", nullptr},          {"0x", nullptr},                {"1..2", nullptr},
    {"1.2.3.", nullptr},            {"12abc", nullptr},             {"3com.example", nullptr},
    {"-1.0.0.0", nullptr},          {" 127.0.0.1", nullptr},        {"1. 2.3.4", nullptr},
};

TEST(ConvertToIPAddress, NumericTextIsReadAsInetAtonReadsIt) {
    for (const NumericCase& c : kNumericCases) {
        SCOPED_TRACE(c.text);
        in_addr out;
        out.s_addr = 0x12345678u;
        int result = TirzelHelper::ConvertToIPAddress(c.text, &out);
        EXPECT_EQ(result, c.address ? 0 : -1);
        EXPECT_EQ(out.s_addr, c.address ? inet_addr(c.address) : 0x12345678u);
#if !defined(_WIN32)
        in_addr reference;
        // inet_aton reports success as nonzero, the reverse of the library's 0, and its output is
        // read only after success.
        int accepted = inet_aton(c.text, &reference);
        EXPECT_EQ(accepted != 0, c.address != nullptr) << "differs from inet_aton";
        if (accepted) {
            EXPECT_EQ(reference.s_addr, out.s_addr) << "differs from inet_aton";
        }
#endif
    }
}

// The .invalid domain is reserved and never resolves, so the last entry covers a failed name
// lookup.
TEST(ConvertToIPAddress, BadTextFailsAndLeavesTheOutputAlone) {
    for (const char* bad : {"300.1.1.1", "1.2.3.4.5", "12abc", "-1.0.0.0", "no-such-host.invalid"}) {
        in_addr out;
        out.s_addr = 0x12345678u;
        EXPECT_EQ(TirzelHelper::ConvertToIPAddress(bad, &out), -1) << bad;
        EXPECT_EQ(out.s_addr, 0x12345678u) << bad;
    }
}

TEST(ConvertToIPAddress, NamesAreLookedUp) {
    in_addr out{};
    ASSERT_EQ(TirzelHelper::ConvertToIPAddress("localhost", &out), 0);
    EXPECT_EQ(out.s_addr, inet_addr("127.0.0.1"));
}

TEST(MyAddresses, ComputerNameResolvesToLoopbackInTheTestNamespace) {
    unsigned long list[10] = {};
    // The second argument is the room in the list; with none, the count returned is 0.
    EXPECT_EQ(TirzelHelper::GetAllOfMyAddresses(list, 0), 0);
    ASSERT_GE(TirzelHelper::GetAllOfMyAddresses(list, 10), 1);
    EXPECT_EQ(list[0], static_cast<unsigned long>(inet_addr("127.0.0.1")));
    unsigned long one[1] = {};
    EXPECT_EQ(TirzelHelper::GetIPs(one, 1), 1);
}

TEST(Version, FillsFourBytes) {
    unsigned char v[4] = {9, 9, 9, 9};
    EXPECT_EQ(TirzelHelper::TirzelVersion(v), 0);
    EXPECT_EQ(v[0], 1);
}

}  // namespace
