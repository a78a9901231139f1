/*
 * Checks the model definition codec in both directions against bytes written by hand with Wire.
 * Definitions are built in OwnedModels, turned into payload bytes by Encode, read back by Decode
 * and compared with SameModels. A decoded record is one unit: its texts point into its own payload
 * copy, pRawData, and FreeBodyDefs releases it through the Decoded pointer. The failure tests feed
 * bad counts, cut payloads and failing allocations to the decoder, and oversized or spoiled
 * records to the encoder, which must refuse them in the way EncoderRefuses describes.
 */
#include "protocol/model_codec.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "protocol/record_fixtures.h"
#include "support/alloc_counter.h"

using namespace tzl_test;

namespace {

// Lets a Decoded that is a mere temporary inside an assertion release its record; unique_ptr does
// not call it for a null pointer.
struct ModelsDeleter {
    void operator()(sMocapModels* m) const { TirzelHelper::FreeBodyDefs(m); }
};
using Decoded = std::unique_ptr<sMocapModels, ModelsDeleter>;

// Uses EXPECT because GoogleTest's ASSERT macros return without a value and so cannot stand in a
// function that returns one.
std::vector<char> Encode(sMocapModels* models) {
    sPacket packet{};
    EXPECT_EQ(tzl::EncodeModels(models, &packet), 0);
    EXPECT_EQ(packet.iMessage, TZL_MODELDEF);
    return std::vector<char>(packet.Data, packet.Data + packet.nDataBytes);
}

// Decodes from a heap block of exactly the given size, so that a read past
// the byte count is caught by AddressSanitizer.
Decoded Decode(const std::vector<char>& bytes) {
    std::unique_ptr<char[]> exact(new char[bytes.empty() ? 1 : bytes.size()]);
    if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
    // The input block is freed on return, so a record that still pointed into it would be caught
    // when its texts are read.
    return Decoded(tzl::ParsePacket_MocapModels(exact.get(), static_cast<int>(bytes.size())));
}

// Tests where a text starts, in the half-open range from pRawData to pRawData + nBytes; the end of
// the text is not looked at.
bool Inside(const sMocapModels& m, const char* text, int nBytes) {
    return text >= m.pRawData && text < m.pRawData + nBytes;
}

// Every text pointer of a decoded record lies inside its payload copy.
::testing::AssertionResult TextsInsideRawData(const sMocapModels& m, int nBytes) {
    for (int i = 0; i < m.nModels; ++i) {
        const sModelDef& d = m.Models[i];
        bool ok = Inside(m, d.szName, nBytes);
        for (int k = 0; k < d.nMarkerNames; ++k) ok = ok && Inside(m, d.MarkerNames[k], nBytes);
        for (int k = 0; k < d.nNamedValues; ++k) ok = ok && Inside(m, d.ValueNames[k], nBytes);
        if (!ok) return ::testing::AssertionFailure() << "a text of model " << i << " lies outside pRawData";
    }
    return ::testing::AssertionSuccess();
}

// The middle model is empty throughout, and the first has a value with an empty name. Later tests
// depend on the shape: the allocation count uses which models have arrays, and the spoiled records
// use indexes such as Models[0].MarkerNames[2].
void FillRichModels(OwnedModels* m) {
    m->Add("wand", {"tip", "mid", "base"}, {{"length", 500}, {"", -1}});
    m->Add("", {}, {});
    m->Add("glove", {"thumb"}, {{"hand", 2}});
}

// ---- Layout ----

TEST(ModelEncoding, NoModelsIsTheCountAlone) {
    OwnedModels m;
    std::vector<char> expected = Wire().I32(0).bytes;
    ASSERT_EQ(Encode(m.get()), expected);
    Decoded got = Decode(expected);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->nModels, 0);
    ASSERT_NE(got->pRawData, nullptr);
    EXPECT_EQ(std::memcmp(got->pRawData, expected.data(), 4), 0);
}

TEST(ModelEncoding, OneLetterModelWithTwoMarkerNamesTakes14Bytes) {
    OwnedModels m;
    m.Add("W", {"a", "b"}, {});
    Wire model = Wire().Text("W").I32(2).Text("a").Text("b").I32(0);
    // 2 for "W" with its NUL, 4 for the marker-name count, 2 + 2 for the names and 4 for the
    // named-value count make 14.
    ASSERT_EQ(model.Size(), 14);
    Wire expected = Wire().I32(1);
    expected.bytes.insert(expected.bytes.end(), model.bytes.begin(), model.bytes.end());
    ASSERT_EQ(Encode(m.get()), expected.bytes);

    Decoded got = Decode(expected.bytes);
    ASSERT_TRUE(got);
    EXPECT_TRUE(SameModels(*m.get(), *got));
    EXPECT_TRUE(TextsInsideRawData(*got, expected.Size()));
}

TEST(ModelEncoding, NamedValueTakes6BytesAndArrivesUnchanged) {
    OwnedModels m;
    // INT_MIN + 3 is 0x80000003, sent as 03 00 00 80, so both a wrong byte order and a lost sign
    // bit would change it.
    m.Add("W", {}, {{"v", INT_MIN + 3}});
    std::vector<char> expected = Wire().I32(1).Text("W").I32(0).I32(1).Text("v").I32(INT_MIN + 3).bytes;
    ASSERT_EQ(expected.size(), 4u + 2 + 4 + 4 + 6);
    ASSERT_EQ(Encode(m.get()), expected);
    Decoded got = Decode(expected);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Models[0].Values[0], INT_MIN + 3);
    EXPECT_STREQ(got->Models[0].ValueNames[0], "v");
}

TEST(ModelRoundTrip, RandomDefinitionsSurviveEveryText) {
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        Random r(seed);
        OwnedModels m;
        FillRandomModels(r, &m);
        std::vector<char> bytes = Encode(m.get());
        Decoded got = Decode(bytes);
        ASSERT_TRUE(got) << "seed " << seed;
        ASSERT_TRUE(SameModels(*m.get(), *got)) << "seed " << seed;
        ASSERT_TRUE(TextsInsideRawData(*got, static_cast<int>(bytes.size()))) << "seed " << seed;
        // Slots past nModels must hold null names rather than leftovers.
        for (int i = got->nModels; i < TZL_MAX_MODELS; ++i) ASSERT_EQ(got->Models[i].szName, nullptr);
    }
}

TEST(ModelDecoding, TwoRecordsAreIndependent) {
    OwnedModels m;
    FillRichModels(&m);
    std::vector<char> bytes = Encode(m.get());
    Decoded first = Decode(bytes);
    Decoded second = Decode(bytes);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->pRawData, second->pRawData);
    // Releasing the first record before the comparison exposes any memory the two might share.
    first.reset();
    EXPECT_TRUE(SameModels(*m.get(), *second));
}

// ---- Decoder failures ----

TEST(ModelDecoding, BadCountsAndOverrunsGiveNoRecord) {
    struct Case {
        const char* what;
        Wire wire;
    };
    // Filler keeps a case from failing for the wrong reason: 21 empty models would take 21 * 9 =
    // 189 bytes, so 200 zeros are enough and the count itself must be refused. The count
    // 0x40000000 times a 4-byte value is 2^32, which wraps to 0 in 32 bits, so a size check that
    // multiplies in that width would let it through.
    const Case cases[] = {
        {"21 models", Wire().I32(21).Fill(200, 0)},
        {"model count -1", Wire().I32(-1)},
        {"negative marker names", Wire().I32(1).Text("W").I32(-1).I32(0)},
        {"negative named values", Wire().I32(1).Text("W").I32(0).I32(-1)},
        {"huge marker-name count", Wire().I32(1).Text("W").I32(INT_MAX).Fill(40, 0)},
        {"huge named-value count", Wire().I32(1).Text("W").I32(0).I32(0x40000000).Fill(40, 0)},
        {"name without NUL", Wire().I32(1).Fill(20, 'n')},
        {"marker name without NUL", Wire().I32(1).Text("W").I32(1).Fill(20, 'n')},
        {"value cut", Wire().I32(1).Text("W").I32(0).I32(1).Text("v").Fill(3, 0)},
        {"fewer models than counted", Wire().I32(2).Text("W").I32(0).I32(0)},
        {"empty payload", Wire()},
    };
    for (const Case& c : cases) {
        AllocCounter allocations;
        EXPECT_FALSE(Decode(c.wire.bytes)) << c.what;
        EXPECT_LT(allocations.Largest(), 4096u) << c.what;  // nothing sized by a bad count
    }
    EXPECT_EQ(tzl::ParsePacket_MocapModels(nullptr, 8), nullptr);
    // The four zero bytes would be a valid payload of no models, so the refusal rests on the
    // negative size.
    EXPECT_EQ(tzl::ParsePacket_MocapModels("\0\0\0\0", -1), nullptr);
}

TEST(ModelDecoding, TruncationAtEveryByteGivesNoRecord) {
    OwnedModels m;
    FillRichModels(&m);
    std::vector<char> full = Encode(m.get());
    // No proper prefix can be valid, because the leading count promises three models and the last
    // one ends exactly at the last byte.
    for (size_t n = 0; n < full.size(); ++n)
        EXPECT_FALSE(Decode(std::vector<char>(full.begin(), full.begin() + static_cast<long>(n)))) << "cut at " << n;
}

TEST(ModelDecoding, AnyAllocationFailureGivesNoRecordAndLeavesNothing) {
    OwnedModels m;
    FillRichModels(&m);
    std::vector<char> bytes = Encode(m.get());
    int needed;
    {
        AllocCounter allocations;
        ASSERT_TRUE(Decode(bytes));
        needed = allocations.Allocations();
    }
    // "wand" and "glove" each need three arrays: marker-name pointers, value-name pointers and
    // values. The empty model needs none, which gives 8 in all.
    ASSERT_EQ(needed, 2 + 3 + 0 + 3);  // record, payload copy, then each model's arrays
    for (int failAt = 0; failAt < needed; ++failAt) {
        AllocCounter allocations(failAt);
        EXPECT_FALSE(Decode(bytes)) << "failing allocation " << failAt;  // LeakSanitizer checks the rest
    }
}

// A null record counts as already released, so callers need no check of their own.
TEST(FreeBodyDefs, NullIsAllowed) { EXPECT_EQ(TirzelHelper::FreeBodyDefs(nullptr), 0); }

// ---- Encoder limits ----

TEST(ModelEncoding, PayloadOfExactly2000BytesFitsAndOneMoreDoesNot) {
    // 4 + (name length + 1) + 4 + 4: a name of 1987 gives 2000, of 1988 gives 2001.
    OwnedModels fits;
    fits.Add(std::string(1987, 'n'), {}, {});
    GuardedPacket g;
    ASSERT_EQ(tzl::EncodeModels(fits.get(), &g.packet), 0);
    EXPECT_EQ(g.packet.nDataBytes, 2000);
    EXPECT_TRUE(g.GuardIntact());
    // Decoding exactly the 2000 payload bytes shows that the final count was written whole.
    Decoded got = Decode(std::vector<char>(g.packet.Data, g.packet.Data + 2000));
    ASSERT_TRUE(got);
    EXPECT_TRUE(SameModels(*fits.get(), *got));

    OwnedModels tooLong;
    tooLong.Add(std::string(1988, 'n'), {}, {});
    EXPECT_TRUE(EncoderRefuses([&](sPacket* p) { return tzl::EncodeModels(tooLong.get(), p); }, "do not fit"));
}

TEST(ModelEncoding, ManyNamesBeyondThePayloadWriteNothingPastIt) {
    OwnedModels m;
    // Each model takes 6 + 4 + 40 * 7 + 4 + 6 + 4 = 304 bytes, so the total would be 4 + 20 * 304
    // = 6084. The limit of 2000 is crossed inside the seventh model, in the middle of its marker
    // names, so the check has to work for each text and not just between models.
    for (int i = 0; i < 20; ++i) m.Add("model", std::vector<std::string>(40, "marker"), {{"value", i}});
    EXPECT_TRUE(EncoderRefuses([&](sPacket* p) { return tzl::EncodeModels(m.get(), p); }, "do not fit"));
}

TEST(ModelEncoding, RecordsThatCannotBeEncodedAreRefused) {
    struct Case {
        const char* what;
        void (*spoil)(sMocapModels*);
    };
    const Case cases[] = {
        {"21 models", [](sMocapModels* m) { m->nModels = 21; }},
        {"negative models", [](sMocapModels* m) { m->nModels = -1; }},
        {"null name", [](sMocapModels* m) { m->Models[1].szName = nullptr; }},
        {"negative marker names", [](sMocapModels* m) { m->Models[0].nMarkerNames = -1; }},
        {"negative named values", [](sMocapModels* m) { m->Models[0].nNamedValues = -1; }},
        {"null marker-name array", [](sMocapModels* m) { m->Models[0].MarkerNames = nullptr; }},
        {"null marker name", [](sMocapModels* m) { m->Models[0].MarkerNames[2] = nullptr; }},
        {"null value array", [](sMocapModels* m) { m->Models[2].Values = nullptr; }},
        {"null value name", [](sMocapModels* m) { m->Models[2].ValueNames[0] = nullptr; }},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so the damage done by one spoil function does not reach the
        // next. The null-array cases hit models whose count is positive, where the array is really
        // needed.
        OwnedModels m;
        FillRichModels(&m);
        c.spoil(m.get());
        EXPECT_TRUE(EncoderRefuses([&](sPacket* p) { return tzl::EncodeModels(m.get(), p); }, "cannot be encoded"))
            << c.what;
    }
    EXPECT_TRUE(EncoderRefuses([](sPacket* p) { return tzl::EncodeModels(nullptr, p); }, "cannot be encoded"));
    OwnedModels m;
    // Without a packet there is nothing to mark as refused, so only the result is checked and
    // EncoderRefuses is not used.
    EXPECT_EQ(tzl::EncodeModels(m.get(), nullptr), -1);
}

}  // namespace
