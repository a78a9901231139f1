// The frame clock on made-up captures: jittered arrivals, lost, late and
// repeated frames, restarts and jumps of the numbering.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame_clock.h"

namespace {

using tools::ClockOptions;
using tools::FrameStamp;
using tools::ReadFrameClock;
using tools::SegmentStart;

// Frames are 8.33 ms apart at this rate. The jitter is larger than that, so arrival times can run
// backwards while the frame numbers go up.
constexpr double kRate = 120;

// Up to ±30 ms, the same every run: a loaded receiver's arrival times.
double Jitter(std::size_t i) { return 0.03 * std::sin(static_cast<double>(i) * 2.7); }

// Frames first..last sent at kRate from `start` seconds, arriving jittered.
std::vector<FrameStamp> Sent(int64_t first, int64_t last, double start = 0) {
    // The jitter index starts at 0 in each call, so a run's first frame arrives exactly at
    // `start`: Sent(0, 599, 6) begins at 6.0 s and ends near 10.99 s.
    std::vector<FrameStamp> stamps;
    for (int64_t n = first; n <= last; ++n)
        stamps.push_back({n, start + static_cast<double>(n - first) / kRate + Jitter(stamps.size())});
    return stamps;
}

// Appends without sorting by arrival, so the caller picks a `start` for the second run that lies
// after the end of the first.
std::vector<FrameStamp> Join(std::vector<FrameStamp> a, const std::vector<FrameStamp>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<FrameStamp> Without(std::vector<FrameStamp> stamps, const std::vector<int64_t>& numbers) {
    // Removes every stamp with the number, copies included. The i-- makes the loop look again at
    // the place just filled by the next stamp; at place 0 the unsigned index wraps and ++i brings
    // it back to 0.
    for (int64_t n : numbers)
        for (std::size_t i = 0; i < stamps.size(); ++i)
            if (stamps[i].number == n) stamps.erase(stamps.begin() + static_cast<long>(i--));
    return stamps;
}

// The stamp at `from` moved to just after the stamp at `to`: it arrives late.
std::vector<FrameStamp> Late(std::vector<FrameStamp> stamps, std::size_t from, std::size_t to) {
    // Needs from < to. Removing the stamp shifts the later ones down by one, so inserting at `to`
    // lands just behind the stamp that was there: with 500 and 504, frames 1501 to 1504 come first
    // and then 1500.
    FrameStamp late = stamps[from];
    late.arrival = stamps[to].arrival + 0.001;
    stamps.erase(stamps.begin() + static_cast<long>(from));
    stamps.insert(stamps.begin() + static_cast<long>(to), late);
    return stamps;
}

// What one segment must report. `frames` leaves out both repeated and too late stamps: 1200 frames
// plus two copies count as 1200 and 2.
struct Expected {
    int64_t first, last;
    std::size_t frames, duplicates, tooLate;
    SegmentStart start;
};

struct Case {
    std::string name;
    std::vector<FrameStamp> stamps;
    std::vector<Expected> segments;
};

// Feeds whole captures through ReadFrameClock and checks how they are split and counted. A frame
// four places late still counts, but one moved back by 600 places, 5 s at 120 Hz, is left out. The
// outage stays one segment because 4200 frames at 120 Hz are 35 s, just when the numbering
// resumes; the jump to 40000000 at 5 s fits no such clock.
TEST(FrameClock, SegmentsRowsAndRates) {
    std::vector<FrameStamp> steady = Sent(1000, 2199);  // 10 s
    std::vector<Case> cases = {
        {"steady", steady, {{1000, 2199, 1200, 0, 0, SegmentStart::kCapture}}},
        {"lost frames, the first and last kept", Without(steady, {1001, 1500, 1501, 1502, 2198}),
         {{1000, 2199, 1195, 0, 0, SegmentStart::kCapture}}},
        {"the first frame lost", Without(steady, {1000}), {{1001, 2199, 1199, 0, 0, SegmentStart::kCapture}}},
        {"a frame four places late", Late(steady, 500, 504), {{1000, 2199, 1200, 0, 0, SegmentStart::kCapture}}},
        {"the first frame arrives late", Late(steady, 0, 3), {{1000, 2199, 1200, 0, 0, SegmentStart::kCapture}}},
        {"copies of a frame", Join(steady, {steady[1195], steady[1199]}),
         {{1000, 2199, 1200, 2, 0, SegmentStart::kCapture}}},
        {"a frame 5 s late is left out", Late(steady, 100, 700), {{1000, 2199, 1199, 0, 1, SegmentStart::kCapture}}},
        {"a restart", Join(Sent(5000, 5599), Sent(0, 599, 6)),
         {{5000, 5599, 600, 0, 0, SegmentStart::kCapture}, {0, 599, 600, 0, 0, SegmentStart::kBackwards}}},
        {"a restart that ends the capture at once", Join(Sent(5000, 5599), Sent(3, 3, 6)),
         {{5000, 5599, 600, 0, 0, SegmentStart::kCapture}, {3, 3, 1, 0, 0, SegmentStart::kBackwards}}},
        {"a jump far ahead", Join(Sent(0, 599), Sent(40000000, 40000599, 5)),
         {{0, 599, 600, 0, 0, SegmentStart::kCapture},
          {40000000, 40000599, 600, 0, 0, SegmentStart::kJumpAhead}}},
        {"a 30 s outage: its frames are lost, on one clock", Join(Sent(0, 599), Sent(4200, 4799, 35)),
         {{0, 4799, 1200, 0, 0, SegmentStart::kCapture}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tools::FrameClock clock = ReadFrameClock(c.stamps);
        // ASSERT and not EXPECT, because the loop below indexes both lists. A mismatch ends the
        // whole test, so later cases do not run.
        ASSERT_EQ(clock.segments.size(), c.segments.size());
        // Each stamp gets an entry, also the repeated and the late ones.
        ASSERT_EQ(clock.uses.size(), c.stamps.size());
        std::size_t end = 0;
        for (std::size_t s = 0; s < c.segments.size(); ++s) {
            const tools::ClockSegment& got = clock.segments[s];
            const Expected& want = c.segments[s];
            // Segments must follow each other without gap or overlap: each begins where the last
            // one ended, the first at 0 and the final one ending at the number of stamps.
            EXPECT_EQ(got.begin, end) << "segment " << s;
            end = got.end;
            EXPECT_EQ(got.first, want.first) << "segment " << s;
            EXPECT_EQ(got.last, want.last) << "segment " << s;
            EXPECT_EQ(got.frames, want.frames) << "segment " << s;
            EXPECT_EQ(got.duplicates, want.duplicates) << "segment " << s;
            EXPECT_EQ(got.tooLate, want.tooLate) << "segment " << s;
            EXPECT_EQ(got.start, want.start) << "segment " << s;
            // Compared exactly, so the jitter must not leak into the rate. This holds for the
            // restart with a single frame too, although one frame alone gives no rate, as the
            // Rates test shows.
            EXPECT_EQ(got.rate, kRate) << "segment " << s;
        }
        EXPECT_EQ(end, c.stamps.size());
    }
}

TEST(FrameClock, TimeIsTheFrameNumbersOverTheRate) {
    tools::FrameClock clock = ReadFrameClock(Without(Sent(1000, 2199), {1001, 1002}));
    const tools::ClockSegment& segment = clock.segments.at(0);
    // Rows cover the whole range of numbers, 2199 - 1000 + 1 = 1200, with the two lost frames
    // included.
    EXPECT_EQ(segment.Rows(), 1200);
    EXPECT_EQ(segment.Lost(), 2);
    EXPECT_EQ(segment.TimeOf(1000), 0.0);
    // Frame 1003 is at 3 / 120 = 0.025 s although its two predecessors are lost and its arrival is
    // jittered.
    EXPECT_EQ(segment.TimeOf(1003), 3 / kRate);
    EXPECT_EQ(segment.TimeOf(2199), 1199 / kRate);
}

TEST(FrameClock, Rates) {
    std::vector<FrameStamp> video;
    // A rate of 119.88. Over 1199 frame steps it drifts only about 10 ms from 120 Hz, less than
    // the full jitter of 30 ms, so the jitter here is a tenth of that.
    for (int64_t n = 0; n < 1200; ++n) video.push_back({n, n * 1.001 / kRate + Jitter(n) / 10});
    std::vector<FrameStamp> slow = Sent(0, 1199);
    for (FrameStamp& stamp : slow) stamp.arrival *= 1.05;  // a rate of 114.29: no whole rate is near
    ClockOptions given;
    given.rate = 250;
    struct {
        std::string name;
        std::vector<FrameStamp> stamps;
        ClockOptions options;
        // A tolerance of 0 asks for the exact value. Only the slow capture, whose rate comes from
        // the fit itself, gets some room.
        double rate, tolerance;
    } cases[] = {
        {"whole", Sent(0, 1199), ClockOptions(), kRate, 0},
        {"a video rate is not taken for the whole one", video, ClockOptions(), kRate / 1.001, 0},
        {"neither: the fit itself", slow, ClockOptions(), kRate / 1.05, 0.1},
        {"given", Sent(0, 1199), given, 250, 0},
        {"one frame: the capture cannot tell", Sent(0, 0), ClockOptions(), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(ReadFrameClock(c.stamps, c.options).segments.at(0).rate, c.rate, c.tolerance);
    }
}

TEST(FrameClock, BreakTextSaysWhere) {
    // The second run starts at 6 s, but the text must show the 6.25 passed to BreakText. The last
    // number before the break, 5599, has to come from the segment itself, since nothing else is
    // handed over.
    tools::FrameClock clock = ReadFrameClock(Join(Sent(5000, 5599), Sent(0, 599, 6)));
    EXPECT_EQ(tools::BreakText(clock.segments.at(1), 6.25),
              "the frame numbers go back from 5599 to 0 at 6.250 s into the capture");
    EXPECT_TRUE(ReadFrameClock({}).segments.empty());
}

}  // namespace
