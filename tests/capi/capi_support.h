// Pieces shared by the tests of the C interface, which use tirzel.h alone.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tirzel.h"

namespace capi_test {

using Triple = std::array<float, 3>;
using ExtraEntry = std::array<uint8_t, TZL_EXTRA_ENTRY_SIZE>;

// Polls until the condition holds or timeoutMs passes.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
    // The steady clock keeps the timeout right when the system time is changed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the deadline, so it runs at least once even with a timeout of
    // 0, and once more after the last sleep.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Views the vector's storage as rows of three floats, without copying. The pointer is good only
// until the vector reallocates or is destroyed. An empty vector gives null, to go with a count of
// 0.
inline const float (*Triples(const std::vector<Triple>& v))[3] {
    return v.empty() ? nullptr : reinterpret_cast<const float(*)[3]>(v.data());
}

// A frame whose every field depends on its number, with storage of its own:
// two marker sets (the second with extra entries), loose markers and two
// rigid bodies with markers.
class SampleFrame {
public:
    // Fills the vectors first and takes pointers into them afterwards. Assigning to a vector once
    // its pointer is taken could move its storage and leave the frame pointing at freed memory.
    explicit SampleFrame(int32_t number) {
        float f = static_cast<float>(number);
        setMarkers_[0] = {{f, 1, 2}, {3, f, 5}};
        setMarkers_[1] = {{6, 7, f}};
        extras_.resize(2);
        // Each byte is the low 8 bits of number + entry + byte index: for frame 17, byte 2 of
        // entry 1 is 20. Swapped entries or shifted bytes therefore show up.
        for (size_t e = 0; e < extras_.size(); ++e)
            for (size_t b = 0; b < TZL_EXTRA_ENTRY_SIZE; ++b) extras_[e][b] = static_cast<uint8_t>(number + e + b);
        others_ = {{f, -1, -2}, {-3, -4, f}, {0.5f, 0.25f, 0.125f}};
        bodyMarkers_[0] = {{f, 8, 9}};
        bodyMarkers_[1] = {{10, 11, f}, {12, 13, 14}};
        sets_[0] = {"Wand", 2, Triples(setMarkers_[0]), 0, nullptr};
        sets_[1] = {"Hand", 1, Triples(setMarkers_[1]), 2,
                    reinterpret_cast<const uint8_t(*)[TZL_EXTRA_ENTRY_SIZE]>(extras_.data())};
        bodies_[0] = {7, {f, 0.5f, 1}, {0, 0, 0, 1}, 1, Triples(bodyMarkers_[0])};
        // This id follows the frame number (frame 17 gives 117), while the first body keeps id 7.
        bodies_[1] = {number + 100, {2, f, 3}, {0.5f, 0.5f, 0.5f, 0.5f}, 2, Triples(bodyMarkers_[1])};
        frame = {number, 2, sets_, 3, Triples(others_), 2, bodies_, number * 3, 0};
    }
    // A copied frame would still point at the arrays of the object it came from.
    SampleFrame(const SampleFrame&) = delete;
    SampleFrame& operator=(const SampleFrame&) = delete;

    tzl_frame frame;

private:
    // These members own everything that the public frame points to, so the frame must not be used
    // after this object is gone.
    std::vector<Triple> setMarkers_[2];
    std::vector<ExtraEntry> extras_;
    std::vector<Triple> others_;
    std::vector<Triple> bodyMarkers_[2];
    tzl_marker_set sets_[2];
    tzl_rigid_body bodies_[2];
};

// Compares floats exactly, since the values should come through unchanged. With n of 0 neither
// pointer is read, so both may be null.
inline ::testing::AssertionResult SameTriples(const char* what, int32_t n, const float (*a)[3], const float (*b)[3]) {
    for (int32_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k)
            if (a[i][k] != b[i][k]) return ::testing::AssertionFailure() << what << " differ at " << i << "," << k;
    return ::testing::AssertionSuccess();
}

// Every field, every array entry and every extra-entry byte.
inline ::testing::AssertionResult SameFrame(const tzl_frame& a, const tzl_frame& b) {
    // Each call makes a new failure result for the message to be streamed into.
    auto fail = [] { return ::testing::AssertionFailure(); };
    if (a.number != b.number || a.carried_value != b.carried_value) return fail() << "number or carried value";
    // The counts must match before the loops, which use a's counts to index b's arrays too.
    if (a.marker_set_count != b.marker_set_count || a.other_marker_count != b.other_marker_count ||
        a.rigid_body_count != b.rigid_body_count)
        return fail() << "counts differ";
    for (int32_t i = 0; i < a.marker_set_count; ++i) {
        const tzl_marker_set& x = a.marker_sets[i];
        const tzl_marker_set& y = b.marker_sets[i];
        if (std::strcmp(x.name, y.name) != 0 || x.marker_count != y.marker_count ||
            x.extra_entry_count != y.extra_entry_count)
            return fail() << "set " << i << " differs";
        auto same = SameTriples("set markers", x.marker_count, x.markers, y.markers);
        if (!same) return same;
        // Sets without extra entries may have null pointers here, which must not be passed to
        // memcmp.
        if (x.extra_entry_count &&
            std::memcmp(x.extra_entries, y.extra_entries, TZL_EXTRA_ENTRY_SIZE * size_t(x.extra_entry_count)) != 0)
            return fail() << "extra entries of set " << i << " differ";
    }
    for (int32_t j = 0; j < a.rigid_body_count; ++j) {
        const tzl_rigid_body& x = a.rigid_bodies[j];
        const tzl_rigid_body& y = b.rigid_bodies[j];
        // memcmp compares the bits, so 0.0 and -0.0 count as different here, though SameTriples
        // takes them as equal.
        if (x.id != y.id || std::memcmp(x.position, y.position, sizeof x.position) != 0 ||
            std::memcmp(x.orientation, y.orientation, sizeof x.orientation) != 0 || x.marker_count != y.marker_count)
            return fail() << "body " << j << " differs";
        auto same = SameTriples("body markers", x.marker_count, x.markers, y.markers);
        if (!same) return same;
    }
    return SameTriples("other markers", a.other_marker_count, a.other_markers, b.other_markers);
}

// Frames with a positive count and a null array where it should be, each
// in a different place: every function that takes a frame must refuse them
// without reading the array.
class NullArrayFrames {
public:
    struct Case {
        const char* name;
        tzl_frame frame;
    };
    NullArrayFrames() {
        // Static, because setMissingEntries_ keeps a pointer to it after the constructor returns.
        static const float marker[1][3] = {{1, 2, 3}};
        setMissingMarkers_ = {"S", 2, nullptr, 0, nullptr};
        // The one marker is really there, so the three missing extra entries are all that is wrong
        // with this set.
        setMissingEntries_ = {"S", 1, marker, 3, nullptr};
        bodyMissingMarkers_ = {7, {0, 0, 0}, {0, 0, 0, 1}, 4, nullptr};
        // The last three frames are sound themselves and point at a member whose own array is
        // missing, so a check of only the frame's own arrays would let them through.
        cases_ = {
            {"sets counted, none given", {1, 1, nullptr, 0, nullptr, 0, nullptr, 0, 0}},
            {"bodies counted, none given", {1, 0, nullptr, 0, nullptr, 2, nullptr, 0, 0}},
            {"loose markers counted, none given", {1, 0, nullptr, 3, nullptr, 0, nullptr, 0, 0}},
            {"set markers counted, none given", {1, 1, &setMissingMarkers_, 0, nullptr, 0, nullptr, 0, 0}},
            {"extra entries counted, none given", {1, 1, &setMissingEntries_, 0, nullptr, 0, nullptr, 0, 0}},
            {"body markers counted, none given", {1, 0, nullptr, 0, nullptr, 1, &bodyMissingMarkers_, 0, 0}},
        };
    }
    // The cases of a copy would point at the sets and the body of the original.
    NullArrayFrames(const NullArrayFrames&) = delete;
    NullArrayFrames& operator=(const NullArrayFrames&) = delete;
    const std::vector<Case>& Cases() const { return cases_; }

private:
    tzl_marker_set setMissingMarkers_;
    tzl_marker_set setMissingEntries_;
    tzl_rigid_body bodyMissingMarkers_;
    std::vector<Case> cases_;
};

// One model with two markers and one named value, as a server offers it.
struct SampleModels {
    const char* markerNames[2] = {"tip", "base"};
    const char* valueNames[1] = {"Length"};
    int32_t values[1] = {42};
    // The model points at the arrays of this same object, so a copy of the struct would still
    // refer to the original's arrays.
    tzl_model models[1] = {{"Wand", 2, markerNames, 1, valueNames, values}};
};

// The counts are asserted before the arrays are indexed. A failed ASSERT leaves only this
// function, and the calling test goes on.
inline void ExpectSampleModels(const tzl_models& list) {
    ASSERT_EQ(1, list.count);
    const tzl_model& m = list.models[0];
    EXPECT_STREQ("Wand", m.name);
    ASSERT_EQ(2, m.marker_count);
    EXPECT_STREQ("tip", m.marker_names[0]);
    EXPECT_STREQ("base", m.marker_names[1]);
    ASSERT_EQ(1, m.value_count);
    EXPECT_STREQ("Length", m.value_names[0]);
    EXPECT_EQ(42, m.values[0]);
}

}  // namespace capi_test
