// Frames and model definitions through the C interface without a network:
// encoding, decoding captured datagrams, owned copies, result texts.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "capi/capi_support.h"
#include "tirzel.h"

using namespace capi_test;

namespace {

// Encodes into a buffer of the largest datagram size and then trims it to the size reported.
// EXPECT is used because gtest's ASSERT macros cannot be used in a function that returns a value.
std::vector<uint8_t> Encode(const tzl_frame& frame) {
    std::vector<uint8_t> datagram(TZL_MAX_DATAGRAM);
    size_t size = 0;
    EXPECT_EQ(TZL_OK, tzl_encode_frame(&frame, datagram.data(), datagram.size(), &size));
    datagram.resize(size);
    return datagram;
}

std::vector<uint8_t> Encode(const tzl_model* models, int32_t count) {
    std::vector<uint8_t> datagram(TZL_MAX_DATAGRAM);
    size_t size = 0;
    EXPECT_EQ(TZL_OK, tzl_encode_models(models, count, datagram.data(), datagram.size(), &size));
    datagram.resize(size);
    return datagram;
}

// Gives each test a decoder of its own. The frames it hands out are views that belong to the
// decoder: tests never free them, and a later decode may overwrite them.
class Decoder : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(TZL_OK, tzl_decoder_open(&decoder)); }
    void TearDown() override { tzl_decoder_free(decoder); }
    int Decode(const std::vector<uint8_t>& datagram, const tzl_frame** frame) {
        return tzl_decode_frame(decoder, datagram.data(), datagram.size(), frame);
    }
    tzl_decoder* decoder = nullptr;
};

TEST_F(Decoder, FramesSurviveEncodingAndDecoding) {
    SampleFrame sample(17);
    // A frame with no arrays at all, and a negative carried value to check that the sign survives.
    tzl_frame empty = {5, 0, nullptr, 0, nullptr, 0, nullptr, -9, 0};
    // Each decoded view is compared before the next round decodes into the same decoder.
    for (const tzl_frame* sent : {&empty, &sample.frame}) {
        SCOPED_TRACE(sent->number);
        std::vector<uint8_t> datagram = Encode(*sent);
        EXPECT_EQ(TZL_KIND_FRAME, tzl_datagram_kind(datagram.data(), datagram.size()));
        const tzl_frame* decoded = nullptr;
        ASSERT_EQ(TZL_OK, Decode(datagram, &decoded));
        EXPECT_TRUE(SameFrame(*sent, *decoded));
    }
    // Header, number, set count, other count, reserved, carried value, body count.
    EXPECT_EQ(28u, Encode(empty).size());
}

// The two sample frames have the same names and counts and differ only in values, so the second
// fits the arrays made for the first.
TEST_F(Decoder, AlikeFramesReuseTheViewAndItsArrays) {
    SampleFrame first(1), second(2);
    const tzl_frame* a = nullptr;
    ASSERT_EQ(TZL_OK, Decode(Encode(first.frame), &a));
    // The array pointers are saved before the second decode. Since a and b turn out to be the same
    // view, comparing a's pointers with b's afterwards would prove nothing.
    const float(*setMarkers)[3] = a->marker_sets[0].markers;
    const float(*bodyMarkers)[3] = a->rigid_bodies[1].markers;
    const tzl_frame* b = nullptr;
    ASSERT_EQ(TZL_OK, Decode(Encode(second.frame), &b));
    EXPECT_EQ(a, b);
    EXPECT_EQ(setMarkers, b->marker_sets[0].markers);
    EXPECT_EQ(bodyMarkers, b->rigid_bodies[1].markers);
    // The encoded datagram was a temporary and is gone by now, so this also checks that the view
    // does not point into the datagram.
    EXPECT_TRUE(SameFrame(second.frame, *b));
}

TEST_F(Decoder, RefusesWhatIsNotOneWholeFrame) {
    SampleFrame sample(3);
    std::vector<uint8_t> whole = Encode(sample.frame);
    std::vector<uint8_t> cut(whole.begin(), whole.end() - 1);  // the header still claims the last byte
    std::vector<uint8_t> tooManySets = Encode(tzl_frame{1, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0});
    // Offset 8 is the low byte of the set count, after 4 bytes of header and 4 of frame number.
    // Patching it is needed because the encoder itself refuses such a frame. Only one byte is
    // written, so the limit plus one has to fit in it.
    tooManySets[8] = TZL_MAX_SETS + 1;
    SampleModels models;
    struct Case {
        const char* name;
        std::vector<uint8_t> datagram;
    };
    // The first case has the kind of a frame but only 3 of the header's 4 bytes; the second is a
    // whole datagram of the wrong kind.
    const Case cases[] = {
        {"shorter than a header", {7, 0, 0}},
        {"model definitions", Encode(models.models, 1)},
        {"cut short", cut},
        {"too many marker sets", tooManySets},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as null for each case, so that a view handed out despite the failure would be
        // noticed.
        const tzl_frame* frame = nullptr;
        EXPECT_EQ(TZL_E_DECODE, Decode(c.datagram, &frame));
        EXPECT_EQ(nullptr, frame);
    }
    const tzl_frame* frame = nullptr;
    // Null arguments are told apart from bad bytes: they give TZL_E_ARGUMENT, not TZL_E_DECODE.
    EXPECT_EQ(TZL_E_ARGUMENT, tzl_decode_frame(decoder, nullptr, 10, &frame));
    EXPECT_EQ(TZL_E_ARGUMENT, tzl_decode_frame(nullptr, whole.data(), whole.size(), &frame));
    // A failure leaves the decoder usable.
    ASSERT_EQ(TZL_OK, Decode(whole, &frame));
    EXPECT_TRUE(SameFrame(sample.frame, *frame));
}

TEST(Encoding, RefusesFramesThatCannotBeOneDatagram) {
    // The sets really exist, one more than allowed, so it is the count that gets refused and not a
    // missing array.
    std::vector<tzl_marker_set> sets(TZL_MAX_SETS + 1, tzl_marker_set{"S", 0, nullptr, 0, nullptr});
    // One character over the limit. The string must outlive the set below, which keeps only its
    // pointer.
    std::string longName(TZL_MAX_NAME + 1, 'n');
    tzl_marker_set named = {longName.c_str(), 0, nullptr, 0, nullptr};
    std::vector<Triple> many(200, Triple{1, 2, 3});  // 2400 bytes of markers
    struct Case {
        const char* name;
        tzl_frame frame;
    };
    const Case cases[] = {
        {"too many sets", {1, TZL_MAX_SETS + 1, sets.data(), 0, nullptr, 0, nullptr, 0, 0}},
        {"negative marker count", {1, 0, nullptr, -1, nullptr, 0, nullptr, 0, 0}},
        {"markers counted but missing", {1, 0, nullptr, 2, nullptr, 0, nullptr, 0, 0}},
        {"name too long", {1, 1, &named, 0, nullptr, 0, nullptr, 0, 0}},
        {"larger than a datagram", {1, 0, nullptr, 200, Triples(many), 0, nullptr, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A buffer of full datagram size, so the refusal cannot come from a short buffer, which
        // would give TZL_E_TOO_SMALL.
        uint8_t datagram[TZL_MAX_DATAGRAM];
        size_t size = 0;
        EXPECT_EQ(TZL_E_ENCODE, tzl_encode_frame(&c.frame, datagram, sizeof datagram, &size));
    }
}

// A positive count with a null array is refused, never read.
TEST(Encoding, RefusesCountsWithoutTheirArrays) {
    NullArrayFrames broken;
    for (const NullArrayFrames::Case& c : broken.Cases()) {
        SCOPED_TRACE(c.name);
        uint8_t datagram[TZL_MAX_DATAGRAM];
        size_t size = 0;
        EXPECT_EQ(TZL_E_ENCODE, tzl_encode_frame(&c.frame, datagram, sizeof datagram, &size));
        tzl_frame* copy = nullptr;
        // The same broken frame gives a different code here: copying reports a bad argument,
        // encoding reports TZL_E_ENCODE.
        EXPECT_EQ(TZL_E_ARGUMENT, tzl_frame_copy(&c.frame, &copy));
    }
    const char* names[2] = {"tip", "base"};
    const char* valueNames[1] = {"Length"};
    int32_t values[1] = {1};
    // Each model lacks one thing and has the rest, so every check is exercised alone.
    const tzl_model models[] = {
        {"marker names counted, none given", 2, nullptr, 0, nullptr, nullptr},
        {"value names counted, none given", 0, nullptr, 1, nullptr, values},
        {"values counted, none given", 0, nullptr, 1, valueNames, nullptr},
        {nullptr, 2, names, 0, nullptr, nullptr},  // no name
    };
    for (const tzl_model& model : models) {
        // The last model's name is null, so it needs a label of its own for the trace.
        SCOPED_TRACE(model.name ? model.name : "no name");
        uint8_t datagram[TZL_MAX_DATAGRAM];
        size_t size = 0;
        EXPECT_EQ(TZL_E_ENCODE, tzl_encode_models(&model, 1, datagram, sizeof datagram, &size));
    }
    size_t size = 0;
    uint8_t datagram[TZL_MAX_DATAGRAM];
    // A missing model array is a bad argument, whereas a fault inside a model, as above, is an
    // encoding error.
    EXPECT_EQ(TZL_E_ARGUMENT, tzl_encode_models(nullptr, 2, datagram, sizeof datagram, &size));
}

TEST(Encoding, TooSmallABufferGetsTheSizeAndNoBytes) {
    SampleFrame sample(4);
    size_t needed = 0;
    // A null buffer with capacity 0 serves to ask for the size needed.
    ASSERT_EQ(TZL_E_TOO_SMALL, tzl_encode_frame(&sample.frame, nullptr, 0, &needed));
    // One byte short, and filled with a pattern so that even a partial write would show in the
    // comparison below.
    std::vector<uint8_t> buffer(needed - 1, 0xEE);
    size_t size = 0;
    EXPECT_EQ(TZL_E_TOO_SMALL, tzl_encode_frame(&sample.frame, buffer.data(), buffer.size(), &size));
    EXPECT_EQ(needed, size);
    EXPECT_EQ(std::vector<uint8_t>(needed - 1, 0xEE), buffer);
    // Exactly the reported size must be enough.
    buffer.resize(needed);
    EXPECT_EQ(TZL_OK, tzl_encode_frame(&sample.frame, buffer.data(), buffer.size(), &size));
}

TEST(ModelDatagrams, SurviveEncodingAndDecoding) {
    SampleModels sample;
    std::vector<uint8_t> datagram = Encode(sample.models, 1);
    EXPECT_EQ(TZL_KIND_MODELS, tzl_datagram_kind(datagram.data(), datagram.size()));
    tzl_models* models = nullptr;
    ASSERT_EQ(TZL_OK, tzl_decode_models(datagram.data(), datagram.size(), &models));
    ExpectSampleModels(*models);
    tzl_models_free(models);

    std::vector<uint8_t> cut(datagram.begin(), datagram.end() - 3);
    // Byte 2 is the low byte of the payload size, which leaves out the 4 header bytes. With the
    // size corrected, the decoder cannot refuse on the header alone and has to notice that the
    // payload ends early. Only the low byte is rewritten, which is enough while the high byte
    // stays the same.
    cut[2] = static_cast<uint8_t>(cut.size() - 4);  // a consistent header over a cut payload
    models = nullptr;
    EXPECT_EQ(TZL_E_DECODE, tzl_decode_models(cut.data(), cut.size(), &models));
    // A frame datagram offered as models. The temporary vector lives until the call returns, and
    // its markers alone take 108 bytes, so 40 bytes lie within it.
    EXPECT_EQ(TZL_E_DECODE, tzl_decode_models(Encode(SampleFrame(1).frame).data(), 40, &models));
    EXPECT_EQ(nullptr, models);

    // The copies all share the sample's arrays, which is fine as they are only read.
    std::vector<tzl_model> tooMany(TZL_MAX_MODELS + 1, sample.models[0]);
    uint8_t buffer[TZL_MAX_DATAGRAM];
    size_t size = 0;
    EXPECT_EQ(TZL_E_ENCODE, tzl_encode_models(tooMany.data(), TZL_MAX_MODELS + 1, buffer, sizeof buffer, &size));
    tzl_model nameless = sample.models[0];
    nameless.name = nullptr;
    EXPECT_EQ(TZL_E_ENCODE, tzl_encode_models(&nameless, 1, buffer, sizeof buffer, &size));
}

TEST(FrameCopy, IsDeepAndOutlivesItsSource) {
    tzl_frame* copy = nullptr;
    {
        // The source is destroyed at the end of this block, before the comparison, so a copy that
        // shared its arrays would be left pointing at freed storage. The expected frame is built
        // afresh from the same number.
        SampleFrame source(8);
        ASSERT_EQ(TZL_OK, tzl_frame_copy(&source.frame, &copy));
    }
    SampleFrame expected(8);
    EXPECT_TRUE(SameFrame(expected.frame, *copy));
    tzl_frame_free(copy);
    // Freeing null must be harmless.
    tzl_frame_free(nullptr);

    tzl_frame broken = {1, 1, nullptr, 0, nullptr, 0, nullptr, 0, 0};  // a set counted, none given
    // Starts at a known address instead of null, so the test can tell that a failed copy leaves
    // the output pointer alone.
    tzl_frame* untouched = &broken;
    EXPECT_EQ(TZL_E_ARGUMENT, tzl_frame_copy(&broken, &untouched));
    EXPECT_EQ(&broken, untouched);
}

TEST(Datagrams, KindIsTheHeadersMessage) {
    const uint8_t frame[] = {7, 0, 0, 0};
    const uint8_t unrecognized[] = {100, 0, 0, 0};
    // The kind is two bytes, low byte first: 0x34 + 0x12 * 256 = 0x1234. Reading only the first
    // byte would give 0x34.
    const uint8_t wide[] = {0x34, 0x12, 0, 0};
    EXPECT_EQ(TZL_KIND_FRAME, tzl_datagram_kind(frame, sizeof frame));
    EXPECT_EQ(TZL_KIND_UNRECOGNIZED, tzl_datagram_kind(unrecognized, sizeof unrecognized));
    EXPECT_EQ(0x1234, tzl_datagram_kind(wide, sizeof wide));
    // Three bytes are less than a header, so there is no kind to give.
    EXPECT_EQ(-1, tzl_datagram_kind(frame, 3));
    EXPECT_EQ(-1, tzl_datagram_kind(nullptr, 4));
}

TEST(Results, EveryCodeHasATextOfItsOwn) {
    std::set<std::string> texts;
    // Must name the highest code. When a code is added after it, the check of kLastCode + 1 below
    // fails until this is updated.
    constexpr int kLastCode = TZL_E_NO_FRAME;
    for (int code = TZL_OK; code <= kLastCode; ++code) {
        std::string text = tzl_error_text(code);
        EXPECT_NE("unknown result code", text) << code;
        texts.insert(text);
    }
    // The set drops duplicates, so two codes sharing one text would make it smaller than the
    // number of codes.
    EXPECT_EQ(static_cast<size_t>(kLastCode + 1), texts.size());
    EXPECT_STREQ("unknown result code", tzl_error_text(-1));
    EXPECT_STREQ("unknown result code", tzl_error_text(kLastCode + 1));
    // The major version sits above the low 16 bits.
    EXPECT_EQ(TZL_VERSION_MAJOR, static_cast<int>(tzl_version() >> 16));
    EXPECT_EQ(TZL_MAKE_VERSION(TZL_VERSION_MAJOR, TZL_VERSION_MINOR, TZL_VERSION_PATCH), tzl_version());
}

}  // namespace
