/*
 * Checks the frame encoder and decoder against each other and against payloads written out byte by
 * byte. A test builds a record in an OwnedFrame, Encode turns it into a payload, Decode fills a
 * LibraryFrame from it, and SameFrame compares the two. The decoder returns the bytes it consumed,
 * 1 for bad data or a failed array resize, and 2 for a null payload or record. The failure tests
 * also wrap a decode in a trace capture and an allocation counter, whose scope decides what is
 * counted.
 */
#include "protocol/frame_codec.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/record_fixtures.h"
#include "support/alloc_counter.h"
#include "support/trace_capture.h"

using namespace tzl_test;

namespace {

// Exact trace texts of a failed decode. Negative marker and extra-entry counts share kOverrun with
// data that ends too early; only the set and body counts have messages of their own.
const char kSetCountError[] = "[Client] model count out of range error.";
const char kBodyCountError[] = "[Client] rigid body count out of range error.";
const char kOverrun[] = "[Client] Packet data bytes exceeded.";
const char kResizeError[] = "[Client] frame array could not be resized.";

// Leaves out the packet header, because the decoder under test takes the payload alone.
std::vector<char> Payload(const sPacket& p) { return std::vector<char>(p.Data, p.Data + p.nDataBytes); }

std::vector<char> Encode(sFrameOfMocapData* frame) {
    sPacket packet{};
    EXPECT_EQ(tzl::EncodeFrame(frame, &packet), 0);
    EXPECT_EQ(packet.iMessage, TZL_FRAMEOFDATA);
    return Payload(packet);
}

// Decodes from a heap block of exactly the given size, so that a read past
// the byte count is caught by AddressSanitizer.
int Decode(const std::vector<char>& bytes, sFrameOfMocapData* frame) {
    // Empty input still gets a one-byte block: an empty vector may have a null data pointer, and a
    // null payload gives 2 instead of the 1 expected for data cut to nothing.
    std::unique_ptr<char[]> exact(new char[bytes.empty() ? 1 : bytes.size()]);
    if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
    return tzl::ParsePacket_FrameOfMocapData(exact.get(), static_cast<int>(bytes.size()), frame);
}

// Two sets with markers and extra entries, other markers, two bodies.
void FillRichFrame(OwnedFrame* f) {
    (*f)->iFrame = 42;
    (*f)->iCarriedValue = -7;
    f->AddSet("head", {M(1, 2, 3), M(4, 5, 6), M(7, 8, 9)}, {Extra(1)});
    f->AddSet("arm", {M(10, 11, 12)}, {Extra(2), Extra(3)});
    f->SetOtherMarkers({M(-1, -2, -3), M(-4, -5, -6)});
    sRigidBody& a = f->AddBody(100, {M(0.5f, 0.25f, 0.125f)});
    a.x = 1, a.y = 2, a.z = 3, a.qw = 1;
    sRigidBody& b = f->AddBody(200, {M(9, 9, 9), M(8, 8, 8)});
    b.qx = 0.5f, b.qy = -0.5f;
}

std::vector<char> RichPayload() {
    OwnedFrame f;
    FillRichFrame(&f);
    return Encode(f.get());
}

// ---- Layout ----

TEST(FrameEncoding, EmptyFrameIs24Bytes) {
    OwnedFrame f;
    f->iFrame = 7;
    f->iCarriedValue = 0x11223344;
    // Six 32-bit words make the 24 bytes: frame number, set count, other-marker count, a reserved
    // word, the carried value and the body count.
    std::vector<char> expected = Wire().I32(7).I32(0).I32(0).I32(0).I32(0x11223344).I32(0).bytes;
    ASSERT_EQ(Encode(f.get()), expected);

    LibraryFrame got;
    EXPECT_EQ(Decode(expected, got.get()), 24);
    EXPECT_TRUE(SameFrame(*f.get(), *got.get()));
}

TEST(FrameEncoding, OneLetterSetWithTwoMarkersTakes34Bytes) {
    OwnedFrame f;
    f->iFrame = 1;
    f.AddSet("A", {M(1, 2, 3), M(4, 5, 6)});
    // The 34 bytes are 2 for the name with its NUL, 4 for the marker count, 24 for two markers of
    // three floats, and 4 for the extra-entry count.
    Wire set = Wire().Text("A").I32(2).F32(1).F32(2).F32(3).F32(4).F32(5).F32(6).I32(0);
    ASSERT_EQ(set.Size(), 34);
    Wire expected = Wire().I32(1).I32(1);
    expected.bytes.insert(expected.bytes.end(), set.bytes.begin(), set.bytes.end());
    expected.I32(0).I32(0).I32(0).I32(0);
    ASSERT_EQ(Encode(f.get()), expected.bytes);

    LibraryFrame got;
    EXPECT_EQ(Decode(expected.bytes, got.get()), 24 + 34);
    EXPECT_TRUE(SameFrame(*f.get(), *got.get()));
}

TEST(FrameEncoding, EveryItemInOrder) {
    OwnedFrame f;
    f->iFrame = -3;
    f->iCarriedValue = 99;
    f.AddSet("s", {M(1, 2, 3)}, {Extra(0x10), Extra(0x80)});
    f.SetOtherMarkers({M(7, 8, 9)});
    sRigidBody& b = f.AddBody(5, {M(4, 4, 4)});
    b.x = 1, b.y = 2, b.z = 3, b.qx = 4, b.qy = 5, b.qz = 6, b.qw = 7;

    Wire expected = Wire().I32(-3).I32(1).Text("s").I32(1).F32(1).F32(2).F32(3).I32(2);
    for (unsigned char first : {0x10, 0x80}) {
        sExtraEntry e = Extra(first);
        expected.bytes.insert(expected.bytes.end(), e.bytes, e.bytes + 56);
    }
    // After the one other marker come the reserved zero, the carried value 99 and the body count
    // 1. The next line is the body: ID, position, rotation with qw last, then its marker count and
    // marker.
    expected.I32(1).F32(7).F32(8).F32(9).I32(0).I32(99).I32(1);
    expected.I32(5).F32(1).F32(2).F32(3).F32(4).F32(5).F32(6).F32(7).I32(1).F32(4).F32(4).F32(4);
    ASSERT_EQ(Encode(f.get()), expected.bytes);

    LibraryFrame got;
    EXPECT_EQ(Decode(expected.bytes, got.get()), expected.Size());
    EXPECT_TRUE(SameFrame(*f.get(), *got.get()));
    // Two extra entries of 56 bytes each, compared as raw bytes.
    EXPECT_EQ(std::memcmp(got->MarkerSets[0].ExtraEntries, f->MarkerSets[0].ExtraEntries, 112), 0);
}

TEST(FrameDecoding, ReservedWordIsIgnoredAndCarriedValueArrives) {
    // The reserved word is -1 here while the encoder writes 0, so a decoder that read it as a
    // count or insisted on zero would fail.
    std::vector<char> bytes = Wire().I32(1).I32(0).I32(0).I32(-1).I32(0x7EADBEEF).I32(0).bytes;
    LibraryFrame got;
    EXPECT_EQ(Decode(bytes, got.get()), 24);
    EXPECT_EQ(got->iCarriedValue, 0x7EADBEEF);
}

TEST(FrameDecoding, MissingPayloadOrRecordReturns2AndTouchesNothing) {
    std::vector<char> bytes = RichPayload();
    LibraryFrame got;
    got->iFrame = 77;
    // The size 24 would be valid for an empty frame, so the null pointer alone causes the 2.
    EXPECT_EQ(tzl::ParsePacket_FrameOfMocapData(nullptr, 24, got.get()), 2);
    EXPECT_EQ(got->iFrame, 77);
    EXPECT_EQ(tzl::ParsePacket_FrameOfMocapData(bytes.data(), static_cast<int>(bytes.size()), nullptr), 2);
}

TEST(FrameRoundTrip, RandomFramesSurviveEveryField) {
    // Each random frame meets arrays sized for the one before, which exercises reuse and resizing
    // as well as the first allocation.
    LibraryFrame reused;  // keeps its arrays from frame to frame, as a client does
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        Random r(seed);
        OwnedFrame f;
        FillRandomFrame(r, &f);
        std::vector<char> bytes = Encode(f.get());
        ASSERT_EQ(Decode(bytes, reused.get()), static_cast<int>(bytes.size())) << "seed " << seed;
        ASSERT_TRUE(SameFrame(*f.get(), *reused.get())) << "seed " << seed;
        ASSERT_TRUE(FrameIsConsistent(*reused.get())) << "seed " << seed;
    }
}

// ---- Encoder limits ----

TEST(FrameEncoding, PayloadOfExactly2000BytesFitsAndOneMoreDoesNot) {
    // 33 + name length + 12 * 163 other markers: name 11 gives 2000, name 12 gives 2001.
    auto frameWithName = [](OwnedFrame* f, int nameLength) {
        // The 33 is the 24 bytes of an empty frame, 1 for the name's NUL and 4 each for the set's
        // marker and extra-entry counts. With 11 letters and 163 * 12 = 1956 bytes of markers that
        // makes 2000.
        f->AddSet(std::string(static_cast<size_t>(nameLength), 'n'), {});
        f->SetOtherMarkers(std::vector<sMarker>(163, M(1, 1, 1)));
    };
    OwnedFrame fits;
    frameWithName(&fits, 11);
    GuardedPacket g;
    ASSERT_EQ(tzl::EncodeFrame(fits.get(), &g.packet), 0);
    EXPECT_EQ(g.packet.nDataBytes, 2000);
    EXPECT_TRUE(g.GuardIntact());
    LibraryFrame got;
    EXPECT_EQ(Decode(Payload(g.packet), got.get()), 2000);
    EXPECT_TRUE(SameFrame(*fits.get(), *got.get()));

    OwnedFrame tooLong;
    frameWithName(&tooLong, 12);
    EXPECT_TRUE(EncoderRefuses([&](sPacket* p) { return tzl::EncodeFrame(tooLong.get(), p); }, "does not fit"));
}

TEST(FrameEncoding, FarTooLargeFrameWritesNothingPastThePayload) {
    OwnedFrame f;
    // The markers alone take 12000 bytes and the bodies 100 * 48 = 4800 more, against a payload of
    // 2000. The encoder must therefore keep refusing to write long after the first item that does
    // not fit.
    f.SetOtherMarkers(std::vector<sMarker>(1000, M(1, 1, 1)));
    for (int j = 0; j < 100; ++j) f.AddBody(j, {M(2, 2, 2)});
    EXPECT_TRUE(EncoderRefuses([&](sPacket* p) { return tzl::EncodeFrame(f.get(), p); }, "does not fit"));
}

// The trace text tells the two refusals apart: "cannot be encoded" is for a record that is invalid
// in itself, "does not fit" for a valid one that is too long.
TEST(FrameEncoding, RecordsThatCannotBeEncodedAreRefused) {
    struct Case {
        const char* what;
        void (*spoil)(sFrameOfMocapData*);
    };
    const Case cases[] = {
        {"21 sets", [](sFrameOfMocapData* f) { f->nMarkerSets = 21; }},
        {"negative sets", [](sFrameOfMocapData* f) { f->nMarkerSets = -1; }},
        {"1001 bodies", [](sFrameOfMocapData* f) { f->nRigidBodies = 1001; }},
        {"negative bodies", [](sFrameOfMocapData* f) { f->nRigidBodies = -1; }},
        {"negative set markers", [](sFrameOfMocapData* f) { f->MarkerSets[0].nMarkers = -1; }},
        {"negative extra entries", [](sFrameOfMocapData* f) { f->MarkerSets[0].nExtraEntries = -1; }},
        {"negative other markers", [](sFrameOfMocapData* f) { f->nOtherMarkers = -1; }},
        {"negative body markers", [](sFrameOfMocapData* f) { f->RigidBodies[0].nMarkers = -1; }},
        {"markers without array", [](sFrameOfMocapData* f) { f->MarkerSets[1].Markers = nullptr; }},
        {"body markers without array", [](sFrameOfMocapData* f) { f->RigidBodies[1].Markers = nullptr; }},
        {"name without NUL", [](sFrameOfMocapData* f) { std::memset(f->MarkerSets[0].szName, 'x', 128); }},
    };
    for (const Case& c : cases) {
        // A fresh frame for each case, so that only one field is wrong at a time. The rich frame
        // has two sets and two bodies, which the indices 0 and 1 in the table rely on.
        OwnedFrame f;
        FillRichFrame(&f);
        c.spoil(f.get());
        EXPECT_TRUE(EncoderRefuses([&](sPacket* p) { return tzl::EncodeFrame(f.get(), p); }, "cannot be encoded"))
            << c.what;
    }
    EXPECT_TRUE(EncoderRefuses([](sPacket* p) { return tzl::EncodeFrame(nullptr, p); }, "cannot be encoded"));
    OwnedFrame f;
    // Called directly, since without a packet there is nothing whose contents could be checked.
    EXPECT_EQ(tzl::EncodeFrame(f.get(), nullptr), -1);
}

// ---- Decoder failures ----

// A head of a frame numbered 5: frame number and one set named A.
Wire OneSetHead() { return Wire().I32(5).I32(1).Text("A"); }
// Everything up to the rigid-body count, with no sets and no other markers.
Wire UpToBodies() { return Wire().I32(5).I32(0).I32(0).I32(0).I32(9); }
// Appends a body count of 1, then ID 77 and seven floats, and stops right before the body's marker
// count so that the caller can supply a bad one.
Wire BodyHead(Wire w) {
    w.I32(1).I32(77);
    for (int k = 0; k < 7; ++k) w.F32(0.5f);
    return w;
}

TEST(FrameDecoding, BadCountsAndOverrunsFailWithTheirTrace) {
    struct Case {
        const char* what;
        Wire wire;
        const char* trace;
        // Set where the check comes before anything but the frame number is stored; the rest of
        // the previous frame must then still be there.
        bool onlyFrameNumberChanges;
    };
    // The huge counts guard against sizes computed in 32 bits: INT_MAX * 12 wraps to -12 and would
    // pass a plain "fits in the rest" test. The short cases miss by a single byte, such as 11 of a
    // marker's 12, or 35 of the 36 bytes of a body's ID, floats and marker count. In the 128-byte
    // name case more data follows, so the length of the name field is what must stop the read.
    const Case cases[] = {
        {"set count 21", Wire().I32(5).I32(21), kSetCountError, true},
        {"set count -1", Wire().I32(5).I32(-1), kSetCountError, true},
        {"body count 1001", UpToBodies().I32(1001), kBodyCountError, false},
        {"body count -1", UpToBodies().I32(-1), kBodyCountError, false},
        {"negative set markers", OneSetHead().I32(-1), kOverrun, false},
        {"negative extra entries", OneSetHead().I32(0).I32(-2), kOverrun, false},
        {"negative other markers", Wire().I32(5).I32(0).I32(-1), kOverrun, false},
        {"negative body markers", BodyHead(UpToBodies()).I32(-1), kOverrun, false},
        {"huge marker count", OneSetHead().I32(INT_MAX).Fill(64, 0), kOverrun, false},
        {"huge body marker count", BodyHead(UpToBodies()).I32(0x20000000).Fill(64, 0), kOverrun, false},
        {"name without NUL in 128 bytes", Wire().I32(5).I32(1).Fill(128, 'n').I32(0).I32(0), kOverrun, false},
        {"name without NUL in the data", Wire().I32(5).I32(1).Fill(10, 'n'), kOverrun, false},
        {"set markers one byte short", OneSetHead().I32(1).F32(1).F32(2).Fill(3, 0), kOverrun, false},
        {"body markers one byte short", BodyHead(UpToBodies()).I32(1).F32(1).F32(2).Fill(3, 0), kOverrun, false},
        {"body head one byte short", UpToBodies().I32(1).Fill(35, 0), kOverrun, false},
        {"frame number cut", Wire().Fill(3, 0), kOverrun, false},
    };
    for (const Case& c : cases) {
        OwnedFrame before;
        FillRichFrame(&before);
        LibraryFrame got;
        // The record holds a good frame first, so leftover counts and arrays are in play when the
        // bad data arrives. Results up to 2 are failures, hence the comparison.
        ASSERT_GT(Decode(Encode(before.get()), got.get()), 2);
        // Created after the good decode so that its allocations are not counted. The new[] inside
        // the Decode helper does not count either, or the expected 0 could never hold.
        AllocCounter allocations;
        TraceCapture traces;
        EXPECT_EQ(Decode(c.wire.bytes, got.get()), 1) << c.what;
        EXPECT_EQ(traces.Count(TZL_LEVEL_ERROR, c.trace), 1) << c.what;
        EXPECT_TRUE(FrameIsConsistent(*got.get())) << c.what;
        EXPECT_EQ(allocations.Allocations(), 0) << c.what;  // nothing allocated for a bad count
        if (c.onlyFrameNumberChanges) {
            EXPECT_EQ(got->iFrame, 5) << c.what;
            // The bad frame's number, 5, has replaced 42 in the decoded record, so the reference
            // is adjusted before the comparison.
            before->iFrame = 5;
            EXPECT_TRUE(SameFrame(*before.get(), *got.get())) << c.what;
        }
        // Comparing addresses is enough, since the table stores the constant itself. The body
        // count must still be the previous frame's 2: a count out of range is not stored.
        if (c.trace == kBodyCountError) {
            EXPECT_EQ(got->nRigidBodies, 2) << c.what;
        }
    }
}

// The upper limit from the accepting side; the table of bad counts has 21 refused.
TEST(FrameDecoding, TwentySetsDecode) {
    OwnedFrame f;
    for (int i = 0; i < 20; ++i) f.AddSet(std::string(1, static_cast<char>('a' + i)), {M(1, 2, 3)});
    LibraryFrame got;
    std::vector<char> bytes = Encode(f.get());
    EXPECT_EQ(Decode(bytes, got.get()), static_cast<int>(bytes.size()));
    EXPECT_TRUE(SameFrame(*f.get(), *got.get()));
}

TEST(FrameDecoding, TruncationAtEveryByteFailsCleanly) {
    std::vector<char> full = RichPayload();
    // Starts at 0, an entirely empty payload, and stops one byte short of the full one. No cut may
    // pass for a complete frame, and each must give exactly one trace.
    for (size_t n = 0; n < full.size(); ++n) {
        LibraryFrame got;
        // Seeding with the cut position gives each cut a different earlier frame in the record,
        // yet the same one on every run.
        Random r(static_cast<uint32_t>(n));
        OwnedFrame previous;
        FillRandomFrame(r, &previous);
        ASSERT_GT(Decode(Encode(previous.get()), got.get()), 2);
        TraceCapture traces;
        EXPECT_EQ(Decode(std::vector<char>(full.begin(), full.begin() + static_cast<long>(n)), got.get()), 1)
            << "cut at " << n;
        EXPECT_EQ(traces.Count(TZL_LEVEL_ERROR, kOverrun), 1) << "cut at " << n;
        EXPECT_TRUE(FrameIsConsistent(*got.get())) << "cut at " << n;
    }
}

TEST(FrameDecoding, LastBodyMarkersOneBytePastKeepTheBodiesBefore) {
    OwnedFrame f;
    FillRichFrame(&f);
    std::vector<char> bytes = Encode(f.get());
    // The lost byte belongs to the last marker of the second body, so everything before that
    // body's markers is complete.
    bytes.pop_back();
    LibraryFrame got;
    TraceCapture traces;
    EXPECT_EQ(Decode(bytes, got.get()), 1);
    EXPECT_TRUE(traces.Has(TZL_LEVEL_ERROR, kOverrun));
    // The body count was valid and is stored before the bodies are read, so it stays 2 although
    // the second body failed.
    EXPECT_EQ(got->nRigidBodies, 2);
    f->nRigidBodies = 1;  // the first body, and everything before it, arrived
    // Lowered in both records so that the comparison stops before the incomplete second body.
    got->nRigidBodies = 1;
    EXPECT_TRUE(SameFrame(*f.get(), *got.get()));
    EXPECT_EQ(got->RigidBodies[1].ID, 200);  // the failing body's head was read
    // A count without its markers would send a reader into an array that was never filled.
    EXPECT_EQ(got->RigidBodies[1].nMarkers, 0);
    EXPECT_TRUE(FrameIsConsistent(*got.get()));
}

// ---- Arrays ----

TEST(FrameDecoding, SameFrameTwiceAllocatesNothingTheSecondTime) {
    std::vector<char> bytes = RichPayload();
    LibraryFrame got;
    AllocCounter allocations;
    ASSERT_EQ(Decode(bytes, got.get()), static_cast<int>(bytes.size()));
    EXPECT_GT(allocations.Allocations(), 0);
    // Separates the two decodes: the first had to create the arrays, while the second finds them
    // at the right size and must reuse them.
    allocations.Reset();
    ASSERT_EQ(Decode(bytes, got.get()), static_cast<int>(bytes.size()));
    EXPECT_EQ(allocations.Allocations(), 0);
}

TEST(FrameDecoding, CountGoingToZeroReleasesASetArrayButKeepsOtherMarkers) {
    OwnedFrame three;
    three.AddSet("s", {M(1, 1, 1), M(2, 2, 2), M(3, 3, 3)}, {Extra(1)});
    three.SetOtherMarkers({M(4, 4, 4)});
    OwnedFrame none;
    none.AddSet("s", {});

    LibraryFrame got;
    ASSERT_GT(Decode(Encode(three.get()), got.get()), 2);
    // The address is kept to show below that the very same array survives a frame without other
    // markers. Readers of OtherMarkers must therefore go by nOtherMarkers, not by whether the
    // pointer is null.
    sMarker* others = got->OtherMarkers;
    ASSERT_NE(got->MarkerSets[0].Markers, nullptr);
    ASSERT_GT(Decode(Encode(none.get()), got.get()), 2);
    EXPECT_EQ(got->MarkerSets[0].nMarkers, 0);
    EXPECT_EQ(got->MarkerSets[0].Markers, nullptr);
    EXPECT_EQ(got->MarkerSets[0].ExtraEntries, nullptr);
    EXPECT_EQ(got->nOtherMarkers, 0);
    EXPECT_EQ(got->OtherMarkers, others);  // left in place for the next frame
}

TEST(FrameDecoding, ArrayThatCannotBeResizedFailsAndLeavesConsistentCounts) {
    std::vector<char> bytes = RichPayload();
    OwnedFrame source;
    FillRichFrame(&source);
    int needed;
    {
        // A trial decode into an empty record counts the allocations, so the loop covers each of
        // them without a fixed number that would go stale when the rich frame changes.
        LibraryFrame probe;
        AllocCounter allocations;
        Decode(bytes, probe.get());
        needed = allocations.Allocations();
    }
    ASSERT_GT(needed, 0);
    for (int failAt = 0; failAt < needed; ++failAt) {
        LibraryFrame got;
        {
            // Makes the allocation with this index, counted from 0, fail. The record starts empty
            // each time, so the decode asks for the same allocations as the trial did.
            AllocCounter allocations(failAt);
            TraceCapture traces;
            EXPECT_EQ(Decode(bytes, got.get()), 1) << "failing allocation " << failAt;
            EXPECT_EQ(traces.Count(TZL_LEVEL_ERROR, kResizeError), 1) << "failing allocation " << failAt;
            EXPECT_TRUE(FrameIsConsistent(*got.get())) << "failing allocation " << failAt;
        }
        // Runs after the block has ended the forced failure. The record left by the failed decode
        // must still accept the same frame in full.
        ASSERT_EQ(Decode(bytes, got.get()), static_cast<int>(bytes.size()));
        EXPECT_TRUE(SameFrame(*source.get(), *got.get()));
    }
}

}  // namespace
