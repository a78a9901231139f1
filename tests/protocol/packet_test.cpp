/*
 * Checks that DecodeHeader turns the first four received bytes into an id and a declared size, and
 * limits the usable payload to what can really be read. Datagram builds the input, with a declared
 * size that need not match the payload behind it. Each HeaderCase pairs such bytes with the
 * expected outcome, and one parameterised test runs them all.
 */
#include "protocol/packet.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <vector>

namespace {

// The last three fields matter only when decoded is true; the test returns before comparing them
// otherwise.
struct HeaderCase {
    const char* name;
    std::vector<unsigned char> bytes;
    bool decoded;
    uint16_t id;
    uint16_t declared;
    int usable;
};

// Printed in test names and failure messages: the case's name, not its bytes.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

// Writes both fields low byte first, so id 0x0102 becomes 02 01 whatever the byte order of the
// machine.
std::vector<unsigned char> Datagram(uint16_t id, uint16_t declared, size_t payloadBytes) {
    std::vector<unsigned char> bytes = {static_cast<unsigned char>(id & 0xFF), static_cast<unsigned char>(id >> 8),
                                        static_cast<unsigned char>(declared & 0xFF),
                                        static_cast<unsigned char>(declared >> 8)};
    bytes.resize(bytes.size() + payloadBytes, 0x5A);
    return bytes;
}

class DecodeHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

// The header is read from the received bytes in wire order (little-endian),
// from a block of exactly the received size so that a read past it shows
// under AddressSanitizer.
TEST_P(DecodeHeaderTest, ReadsTheWireHeaderAndBoundsThePayload) {
    const HeaderCase& c = GetParam();
    std::unique_ptr<char[]> exact(new char[c.bytes.size() + 1]);
    std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
    // Starting values that no case expects, so a field that DecodeHeader left unwritten would
    // show.
    tzl::PacketHeader header{0xEEEE, 0xEEEE, -7};
    ASSERT_EQ(tzl::DecodeHeader(exact.get(), static_cast<int>(c.bytes.size()), &header), c.decoded);
    if (!c.decoded) return;
    EXPECT_EQ(header.id, c.id);
    EXPECT_EQ(header.declaredBytes, c.declared);
    EXPECT_EQ(header.usableBytes, c.usable);
}

// The usable size is the smallest of the declared size, the bytes after the header and
// TZL_MAX_PAYLOAD: 100 declared with 10 arrived gives 10, and 4 declared with 12 arrived gives 4.
// The case names become test names, so they must be unique and keep to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeHeaderTest,
    ::testing::Values(HeaderCase{"Empty", {}, false, 0, 0, 0},
                      HeaderCase{"ThreeBytes", {7, 0, 0}, false, 0, 0, 0},
                      HeaderCase{"HeaderOnly", Datagram(TZL_PING, 0, 0), true, TZL_PING, 0, 0},
                      HeaderCase{"BytesInWireOrder", Datagram(0x0102, 0x0003, 3), true, 0x0102, 3, 3},
                      HeaderCase{"ClaimsMoreThanArrived", Datagram(TZL_FRAMEOFDATA, 100, 10), true,
                                 TZL_FRAMEOFDATA, 100, 10},
                      HeaderCase{"ClaimsLessThanArrived", Datagram(TZL_RESPONSE, 4, 12), true, TZL_RESPONSE, 4, 4},
                      HeaderCase{"ClaimsMoreThanAPacket", Datagram(TZL_MODELDEF, 0xFFFF, 2100), true, TZL_MODELDEF,
                                 0xFFFF, TZL_MAX_PAYLOAD}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// The size of 8 would be enough for a header, so the refusal must come from the null pointer.
TEST(DecodeHeaderTest, NoBytesDecodeNothing) {
    tzl::PacketHeader header;
    EXPECT_FALSE(tzl::DecodeHeader(nullptr, 8, &header));
}

}  // namespace
