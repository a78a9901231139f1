// The companions' codec: whole datagrams in, results out, and never a trace,
// so that a tool reading a damaged capture decides itself what to report.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "internal/tirzel_codec.h"
#include "protocol/record_fixtures.h"
#include "support/trace_capture.h"

namespace {

using tzl_codec::Result;
using tzl_test::TraceCapture;

// Copies only the bytes DatagramBytes counts, not the whole sPacket, so the unused tail of the
// payload array never reaches a decoder.
std::vector<char> Datagram(const sPacket& packet) {
    const char* bytes = reinterpret_cast<const char*>(&packet);
    return std::vector<char>(bytes, bytes + tzl_codec::DatagramBytes(packet));
}

// The same seed gives the same datagram on every run. The result must be above 4 because 4 bytes
// are the header alone, and a refusal gives -1.
std::vector<char> EncodedFrame(uint32_t seed) {
    tzl_test::Random random(seed);
    tzl_test::OwnedFrame frame;
    tzl_test::FillRandomFrame(random, &frame);
    sPacket packet;
    EXPECT_GT(tzl_codec::EncodeFrame(*frame.get(), &packet), 4);
    return Datagram(packet);
}

TEST(CodecInterface, FramesAndDefinitionsSurviveTheRoundTrip) {
    for (uint32_t seed = 1; seed <= 50; ++seed) {
        tzl_test::Random random(seed);
        tzl_test::OwnedFrame sent;
        tzl_test::FillRandomFrame(random, &sent);
        sPacket packet;
        int bytes = tzl_codec::EncodeFrame(*sent.get(), &packet);
        // EncodeFrame returns the size of the whole datagram, header included, so the result can
        // go straight to DecodeFrame as its byte count.
        ASSERT_EQ(bytes, 4 + packet.nDataBytes);
        tzl_test::LibraryFrame got;
        ASSERT_EQ(tzl_codec::DecodeFrame(&packet, static_cast<size_t>(bytes), got.get()), Result::Ok);
        EXPECT_TRUE(tzl_test::SameFrame(*sent.get(), *got.get())) << "seed " << seed;

        tzl_test::OwnedModels models;
        tzl_test::FillRandomModels(random, &models);
        bytes = tzl_codec::EncodeModels(*models.get(), &packet);
        sMocapModels* decoded = nullptr;
        // DecodeModels hands back a record that the caller must give to ReleaseModels. The
        // comparison after it is an EXPECT, so a mismatch still reaches the release.
        ASSERT_EQ(tzl_codec::DecodeModels(&packet, static_cast<size_t>(bytes), &decoded), Result::Ok);
        EXPECT_TRUE(tzl_test::SameModels(*models.get(), *decoded)) << "seed " << seed;
        tzl_codec::ReleaseModels(decoded);
    }
}

// The expected result applies to DecodeFrame only. DecodeModels gets the same bytes and merely has
// to return something other than Ok.
struct BadDatagram {
    const char* name;
    std::vector<char> bytes;
    Result frameResult;
};

void PrintTo(const BadDatagram& c, std::ostream* os) { *os << c.name; }

// Here keep must not exceed the size, since resize would then append zeros instead of cutting.
std::vector<char> Truncated(std::vector<char> bytes, size_t keep) {
    bytes.resize(keep);
    return bytes;
}

// Overwrites the message id in the first two bytes and leaves the frame's payload in place, so the
// id alone decides the result. The datagram needs at least two bytes.
std::vector<char> WithMessage(std::vector<char> bytes, uint16_t id) {
    std::memcpy(bytes.data(), &id, 2);
    return bytes;
}

class CodecRefusal : public ::testing::TestWithParam<BadDatagram> {};

// Every refusal is a result, no trace reaches the application's handler,
// and the record stays consistent for the next datagram.
TEST_P(CodecRefusal, IsAResultAndNeverATrace) {
    TraceCapture traces(4);
    const BadDatagram& bad = GetParam();
    tzl_test::LibraryFrame frame;
    EXPECT_EQ(tzl_codec::DecodeFrame(bad.bytes.data(), bad.bytes.size(), frame.get()), bad.frameResult);
    EXPECT_TRUE(tzl_test::FrameIsConsistent(*frame.get()));
    // Starts as a non-null marker that is never dereferenced, so the null check below proves that
    // a refusal itself clears the pointer.
    sMocapModels* models = reinterpret_cast<sMocapModels*>(1);
    EXPECT_NE(tzl_codec::DecodeModels(bad.bytes.data(), bad.bytes.size(), &models), Result::Ok);
    EXPECT_EQ(models, nullptr);
    EXPECT_TRUE(traces.All().empty()) << traces.All().front().second;
}

// ThreeBytes is one byte short of the 4-byte header, hence TooShort. HeaderOnly has the full
// header but none of the payload it announces, hence Malformed; the cut to 30 bytes leaves 26 of
// payload.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, CodecRefusal,
    ::testing::Values(BadDatagram{"Empty", {}, Result::TooShort},
                      BadDatagram{"ThreeBytes", {7, 0, 0}, Result::TooShort},
                      BadDatagram{"CutInsideTheFrame", Truncated(EncodedFrame(3), 30), Result::Malformed},
                      BadDatagram{"HeaderOnly", Truncated(EncodedFrame(4), 4), Result::Malformed},
                      BadDatagram{"APing", WithMessage(EncodedFrame(5), TZL_PING), Result::OtherMessage}),
    [](const ::testing::TestParamInfo<BadDatagram>& info) { return std::string(info.param.name); });

// One capture spans both steps: the refused decode must not leave tracing switched off for
// messages the library sends afterwards.
TEST(CodecInterface, TracesOfTheLibraryStillFlowAfterAQuietDecode) {
    TraceCapture traces(4);
    std::vector<char> cut = Truncated(EncodedFrame(9), 30);
    tzl_test::LibraryFrame frame;
    EXPECT_EQ(tzl_codec::DecodeFrame(cut.data(), cut.size(), frame.get()), Result::Malformed);
    char text[] = "after the decode";
    TirzelHelper::TraceMessage(1, text);
    EXPECT_TRUE(traces.Has(1, "after the decode"));
}

TEST(CodecInterface, UnencodableRecordsGiveMinusOne) {
    tzl_test::OwnedFrame frame;
    frame->nMarkerSets = 1;
    frame->MarkerSets[0].nMarkers = 2;  // a positive count with no array
    sPacket packet;
    EXPECT_EQ(tzl_codec::EncodeFrame(*frame.get(), &packet), -1);
    tzl_test::OwnedModels models;
    models->nModels = 21;
    EXPECT_EQ(tzl_codec::EncodeModels(*models.get(), &packet), -1);
}

}  // namespace
