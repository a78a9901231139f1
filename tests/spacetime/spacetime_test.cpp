/*
 * Exercises SpaceTime, a buffer made of a fixed header and an array of nSamples samples that it
 * owns: construction, Clear, Copy, copying by construction and assignment, and the Create factory.
 * Tests fill buffers with Stamp patterns, act on them, then compare raw bytes and array pointers
 * to tell copied contents from shared or replaced storage. AllocCounter counts or refuses the
 * library's allocations through one global hook, so where it stands in a test decides which
 * allocations it sees.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "TirzelLib.h"
#include "support/alloc_counter.h"

using tzl_test::AllocCounter;

namespace {

bool AllZero(const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

// Exposes the exact bit pattern, so that a float one rounding step away does not pass as equal.
uint32_t Bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// Fills header and samples with a pattern that tells buffers apart.
void Stamp(SpaceTime* s, unsigned char tag) {
    std::memset(s->Header, tag, sizeof s->Header);
    for (int i = 0; i < s->nSamples; ++i) {
        // Tags 1 and 2 give x from 100 and from 200, so buffers of up to 100 samples share no x
        // value.
        s->Samples[i].x = static_cast<float>(tag * 100 + i);
        s->Samples[i].y = static_cast<float>(-i);
        std::memset(s->Samples[i].reserved, tag, sizeof s->Samples[i].reserved);
    }
}

// 10000 is 0x461C4000 and floats just below it are 1/1024 apart, so one step down, 0x461C3FFF, is
// 9999.9990234375.
TEST(SpaceTime, EmptySampleIsTheFloatNearest9999_999) { EXPECT_EQ(Bits(EmptySample), 0x461C3FFFu); }

TEST(SpaceTime, DefaultObjectHasNoSamples) {
    SpaceTime s;
    EXPECT_EQ(s.nSamples, 0);
    EXPECT_EQ(s.Samples, nullptr);
}

TEST(SpaceTime, SizedObjectHoldsEmptyZeroedSamples) {
    SpaceTime s(3);
    ASSERT_EQ(s.nSamples, 3);
    EXPECT_TRUE(AllZero(s.Header, sizeof s.Header));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Bits(s.Samples[i].x), 0x461C3FFFu);
        // The span runs from y to the end of the sample, which holds only while x is the first
        // four bytes of sSample.
        EXPECT_TRUE(AllZero(&s.Samples[i].y, sizeof(sSample) - 4));
    }
}

TEST(SpaceTime, NoSamplesForZeroNegativeOrFailedArray) {
    for (int n : {0, -5}) {
        SpaceTime s(n);
        EXPECT_EQ(s.nSamples, 0) << n;
        // Dirties the header first, so the zeros seen below can only come from Clear.
        std::memset(s.Header, 1, sizeof s.Header);
        s.Clear();  // only the header to clear
        EXPECT_TRUE(AllZero(s.Header, sizeof s.Header)) << n;
    }
    // Refuses the very next allocation, the sample array of s; the object must then report no
    // samples rather than a size without an array.
    AllocCounter allocations(0);
    SpaceTime s(4);
    EXPECT_EQ(s.nSamples, 0);
    EXPECT_EQ(s.Samples, nullptr);
}

TEST(SpaceTime, ClearEmptiesXAndKeepsTheRest) {
    SpaceTime s(2);
    Stamp(&s, 7);
    s.Samples[1].y = 42;
    s.Clear();
    EXPECT_TRUE(AllZero(s.Header, sizeof s.Header));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Bits(s.Samples[i].x), 0x461C3FFFu);
    EXPECT_EQ(s.Samples[1].y, 42);
    EXPECT_EQ(s.Samples[0].reserved[19], 7);
}

TEST(SpaceTime, CopyMovesHeaderAndTheCommonSamples) {
    struct Case { int from, to; };
    // The smaller size is 4 both ways, hence the fixed memcmp length; only the second case has a
    // tail, samples 4 to 9, which keep x 204 to 209.
    for (Case c : {Case{10, 4}, Case{4, 10}}) {
        SpaceTime source(c.from), target(c.to);
        Stamp(&source, 1);
        Stamp(&target, 2);
        sSample* own = target.Samples;
        target.Copy(&source);
        EXPECT_EQ(target.nSamples, c.to);
        EXPECT_EQ(target.Samples, own);
        EXPECT_EQ(std::memcmp(target.Header, source.Header, sizeof target.Header), 0);
        EXPECT_EQ(std::memcmp(target.Samples, source.Samples, 4 * sizeof(sSample)), 0);
        for (int i = 4; i < c.to; ++i) EXPECT_EQ(target.Samples[i].x, 200 + i) << "sample " << i << " unchanged";
    }
}

TEST(SpaceTime, CopyOntoItselfChangesNothing) {
    SpaceTime s(3);
    Stamp(&s, 5);
    // The snapshot needs an array of its own, or the comparison below would compare the samples
    // with themselves.
    SpaceTime before(s);
    s.Copy(&s);
    EXPECT_EQ(std::memcmp(s.Header, before.Header, sizeof s.Header), 0);
    EXPECT_EQ(std::memcmp(s.Samples, before.Samples, 3 * sizeof(sSample)), 0);
}

TEST(SpaceTime, CopiesAndAssignmentsOwnTheirArrays) {
    SpaceTime a(3);
    Stamp(&a, 3);
    SpaceTime copy(a);
    ASSERT_EQ(copy.nSamples, 3);
    EXPECT_NE(copy.Samples, a.Samples);
    EXPECT_EQ(std::memcmp(copy.Samples, a.Samples, 3 * sizeof(sSample)), 0);
    EXPECT_EQ(std::memcmp(copy.Header, a.Header, sizeof a.Header), 0);

    SpaceTime b(5);
    b = a;  // different size: a new array of its own
    ASSERT_EQ(b.nSamples, 3);
    EXPECT_NE(b.Samples, a.Samples);
    EXPECT_EQ(std::memcmp(b.Samples, a.Samples, 3 * sizeof(sSample)), 0);

    SpaceTime c(3);
    sSample* own = c.Samples;
    // Installed after c has its array, so the count covers the assignment alone.
    AllocCounter allocations;
    c = a;  // same size: the array is reused
    EXPECT_EQ(allocations.Allocations(), 0);
    EXPECT_EQ(c.Samples, own);
    EXPECT_EQ(std::memcmp(c.Samples, a.Samples, 3 * sizeof(sSample)), 0);

    SpaceTime& self = a;
    a = self;
    EXPECT_EQ(a.nSamples, 3);
    // Stamp gave sample 2 a y of -2; releasing the array before reading from it would lose that
    // value.
    EXPECT_EQ(a.Samples[2].y, -2);

    SpaceTime empty;
    b = empty;
    EXPECT_EQ(b.nSamples, 0);
    EXPECT_EQ(b.Samples, nullptr);
}  // each destructor releases its own array once: ASan would see a double release

TEST(SpaceTime, AssignmentThatCannotMakeAnArrayLeavesAnEmptyBuffer) {
    SpaceTime a(3);
    Stamp(&a, 3);
    SpaceTime b(2);
    // Both arrays exist by now, and sizes 2 and 3 differ, so the refused allocation is the one the
    // assignment needs.
    AllocCounter allocations(0);
    b = a;
    EXPECT_EQ(b.nSamples, 0);
    EXPECT_EQ(b.Samples, nullptr);
    EXPECT_EQ(std::memcmp(b.Header, a.Header, sizeof a.Header), 0);
}

TEST(SpaceTime, CreateMakesEqualBuffers) {
    // The first argument is samples per buffer, the second the number of buffers.
    std::unique_ptr<SpaceTime[]> buffers(SpaceTime::Create(5, 3));
    ASSERT_TRUE(buffers);
    for (int b = 0; b < 3; ++b) {
        ASSERT_EQ(buffers[b].nSamples, 5);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(Bits(buffers[b].Samples[i].x), 0x461C3FFFu);
    }
    EXPECT_NE(buffers[0].Samples, buffers[1].Samples);
}

TEST(SpaceTime, CreateEdgeCounts) {
    std::unique_ptr<SpaceTime[]> none(SpaceTime::Create(5, 0));
    // Zero buffers still yield a non-null array, which keeps this apart from the null returned for
    // failure or a negative count.
    EXPECT_TRUE(none);
    std::unique_ptr<SpaceTime[]> empty(SpaceTime::Create(0, 2));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty[0].nSamples, 0);
    EXPECT_EQ(empty[1].nSamples, 0);
    EXPECT_EQ(SpaceTime::Create(-1, 2), nullptr);
    EXPECT_EQ(SpaceTime::Create(2, -1), nullptr);
}

TEST(SpaceTime, CreateReleasesEverythingWhenAnyArrayFails) {
    // Allocation 0 is the object array, 1 to 3 the sample arrays; LeakSanitizer
    // checks that what was made before the failure is released.
    for (int failAt = 0; failAt < 4; ++failAt) {
        AllocCounter allocations(failAt);
        EXPECT_EQ(SpaceTime::Create(5, 3), nullptr) << "failing allocation " << failAt;
        // Creation stops at the refusal: with failAt 2, allocations 0 and 1 succeed, 2 is refused,
        // and the count ends at 3.
        EXPECT_EQ(allocations.Allocations(), failAt + 1);
    }
}

}  // namespace
