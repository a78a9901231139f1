/*
 * Checks how frame records get and give up memory, through TirzelHelper::CopyFrame and FreeFrame.
 * Sources are mostly OwnedFrame records, whose arrays the test keeps alive, while destinations are
 * LibraryFrame records, whose arrays come from the library and go back through FreeFrame in the
 * destructor. Results are judged by SameFrame for the contents in use, FrameIsConsistent for
 * counts against arrays, and AllZero for a released record. AllocCounter measures the allocations
 * of a copy or makes a chosen one fail, so the contents set up by FillWholeFrame also fix the
 * allocation count that the failure test expects.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "protocol/frame_codec.h"
#include "protocol/record_fixtures.h"
#include "support/alloc_counter.h"

using namespace tzl_test;

namespace {

// A source with every part of a frame in use: names, markers, extra
// entries, other markers, carried value, rigid bodies with markers.
void FillWholeFrame(OwnedFrame* f) {
    (*f)->iFrame = 314;
    (*f)->iCarriedValue = 0x5A5A;
    f->AddSet("torso", {M(1, 2, 3), M(4, 5, 6)}, {Extra(9)});
    f->AddSet("leg", {M(7, 8, 9)});
    f->SetOtherMarkers({M(0, 0, 1)});
    sRigidBody& b = f->AddBody(11, {M(3, 3, 3), M(2, 2, 2)});
    b.x = 1.5f, b.qw = 1;
    // A body without markers raises nRigidBodies to 2 but needs no array, so it adds nothing to
    // the allocation count.
    f->AddBody(12, {});
}

// Looks at the raw bytes of the whole record, so a stale pointer or count in a slot beyond the
// counts is found too, which SameFrame would pass over.
bool AllZero(const sFrameOfMocapData& f) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&f);
    for (size_t i = 0; i < sizeof f; ++i)
        if (p[i]) return false;
    return true;
}

TEST(CopyFrame, CopiesTheWholeFrameIntoAClearedRecord) {
    OwnedFrame source;
    FillWholeFrame(&source);
    LibraryFrame copy;
    EXPECT_EQ(TirzelHelper::CopyFrame(source.get(), copy.get()), 0);
    EXPECT_TRUE(SameFrame(*source.get(), *copy.get()));
    EXPECT_STREQ(copy->MarkerSets[0].szName, "torso");
    EXPECT_EQ(copy->iCarriedValue, 0x5A5A);
    EXPECT_EQ(copy->nRigidBodies, 2);
    EXPECT_NE(copy->RigidBodies[0].Markers, source->RigidBodies[0].Markers);  // arrays of its own
}

// The destination keeps its state from one seed to the next, so counts grow and shrink between
// copies. SameFrame looks at the slots in use, while FrameIsConsistent also walks the unused ones,
// where a count left without its array would show.
TEST(CopyFrame, RandomFramesIntoOneReusedRecord) {
    LibraryFrame copy;
    for (uint32_t seed = 1; seed <= 100; ++seed) {
        Random r(seed);
        OwnedFrame source;
        FillRandomFrame(r, &source);
        ASSERT_EQ(TirzelHelper::CopyFrame(source.get(), copy.get()), 0);
        ASSERT_TRUE(SameFrame(*source.get(), *copy.get())) << "seed " << seed;
        ASSERT_TRUE(FrameIsConsistent(*copy.get())) << "seed " << seed;
    }
}

TEST(CopyFrame, ResizesOnlyWhenCountsDiffer) {
    OwnedFrame source;
    FillWholeFrame(&source);
    LibraryFrame copy;
    ASSERT_EQ(TirzelHelper::CopyFrame(source.get(), copy.get()), 0);
    // Created after the first copy, so the allocations that size the arrays are not counted.
    AllocCounter allocations;
    source->RigidBodies[0].Markers[0] = M(8, 8, 8);  // same counts, new values
    ASSERT_EQ(TirzelHelper::CopyFrame(source.get(), copy.get()), 0);
    EXPECT_EQ(allocations.Allocations(), 0);
    EXPECT_TRUE(SameFrame(*source.get(), *copy.get()));
}

TEST(CopyFrame, AllocationFailureReleasesTheDestinationAndReturns5) {
    OwnedFrame source;
    FillWholeFrame(&source);
    int needed;
    {
        // The probe is built before the counter, which keeps the creation of the record itself out
        // of the number.
        LibraryFrame probe;
        AllocCounter allocations;
        TirzelHelper::CopyFrame(source.get(), probe.get());
        needed = allocations.Allocations();
    }
    ASSERT_EQ(needed, 5);  // two sets' markers, one extra array, other markers, one body's markers
    // Runs failAt from 0 to 4, one value for each allocation counted above, so the copy is
    // interrupted at each stage from nothing allocated to one array short.
    for (int failAt = 0; failAt < needed; ++failAt) {
        LibraryFrame copy;
        AllocCounter allocations(failAt);
        EXPECT_EQ(TirzelHelper::CopyFrame(source.get(), copy.get()), 5) << "failing allocation " << failAt;
        EXPECT_TRUE(AllZero(*copy.get())) << "failing allocation " << failAt;
    }
}

TEST(CopyFrame, NullOrUnreadableRecordsChangeNothing) {
    OwnedFrame source;
    FillWholeFrame(&source);
    LibraryFrame copy;
    // A value that differs from the source's 314, so a refused copy that still wrote the header
    // would be noticed at the end.
    copy->iFrame = 9;
    EXPECT_NE(TirzelHelper::CopyFrame(nullptr, copy.get()), 0);
    EXPECT_NE(TirzelHelper::CopyFrame(source.get(), nullptr), 0);
    source->nMarkerSets = 21;
    EXPECT_NE(TirzelHelper::CopyFrame(source.get(), copy.get()), 0);
    // The valid count is restored so that the next refusal can come only from the null array,
    // which belongs to a set whose nMarkers is 1.
    source->nMarkerSets = 2;
    source->MarkerSets[1].Markers = nullptr;
    EXPECT_NE(TirzelHelper::CopyFrame(source.get(), copy.get()), 0);
    EXPECT_EQ(copy->iFrame, 9);
    EXPECT_EQ(copy->nMarkerSets, 0);
}

// Source and destination share their arrays here, so releasing or resizing the destination first
// would destroy the data still to be read. The separate reference record gives the comparison
// something the copy cannot touch.
TEST(CopyFrame, OntoItselfLeavesTheFrameAsItWas) {
    OwnedFrame reference;
    FillWholeFrame(&reference);
    LibraryFrame frame;
    ASSERT_EQ(TirzelHelper::CopyFrame(reference.get(), frame.get()), 0);
    EXPECT_EQ(TirzelHelper::CopyFrame(frame.get(), frame.get()), 0);
    EXPECT_TRUE(SameFrame(*reference.get(), *frame.get()));
}

TEST(FreeFrame, ReleasesEveryArrayAndClearsTheRecord) {
    // Decoded arrays in slots beyond the counts and in rigid bodies must be
    // released too: LeakSanitizer checks that nothing is left.
    OwnedFrame big;
    FillWholeFrame(&big);
    sPacket packet{};
    ASSERT_EQ(tzl::EncodeFrame(big.get(), &packet), 0);
    // Held by a plain pointer because the record is inspected after FreeFrame, which releases the
    // arrays but not the record; the delete at the end does that.
    auto* frame = new sFrameOfMocapData();
    ASSERT_GT(tzl::ParsePacket_FrameOfMocapData(packet.Data, packet.nDataBytes, frame), 2);
    // With no sets and no bodies, this frame brings the counts down to 0 while the arrays decoded
    // from the big frame stay in their slots.
    OwnedFrame small;
    small->iFrame = 1;
    ASSERT_EQ(tzl::EncodeFrame(small.get(), &packet), 0);
    ASSERT_EQ(tzl::ParsePacket_FrameOfMocapData(packet.Data, packet.nDataBytes, frame), 24);
    ASSERT_NE(frame->MarkerSets[1].Markers, nullptr);  // kept for a later frame
    ASSERT_NE(frame->RigidBodies[0].Markers, nullptr);

    EXPECT_EQ(TirzelHelper::FreeFrame(frame), 0);
    EXPECT_TRUE(AllZero(*frame));
    EXPECT_EQ(TirzelHelper::FreeFrame(frame), 0);  // a cleared record releases nothing
    EXPECT_TRUE(AllZero(*frame));
    delete frame;
}

// Unlike FreeBodyDefs, which returns 0 for null.
TEST(FreeFrame, NullRecordIsRefused) { EXPECT_NE(TirzelHelper::FreeFrame(nullptr), 0); }

}  // namespace
