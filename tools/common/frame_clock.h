// The frame clock of a capture.  A server numbers its frames one after the
// other at a steady rate, so a frame's time is its number's distance from
// the first number divided by the rate: (number - first) / rate.  Arrival
// times jitter (a loaded receiver sees steps from microseconds to a tenth
// of a second), so they serve only to fit the rate, over every frame.
//
// A numbering that goes back (the server restarted) or runs far ahead of
// the time that passed cannot be one clock: the capture is cut into
// segments there, each with its own first number and rate, and a reader
// uses one of them.  Nothing here reads files: it works on the numbers and
// arrival stamps a capture reader hands it, so that every reader (the
// export, the Python package, the Blender import, the Octave reader) puts
// a frame at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tools {

/** One frame datagram of a capture, in capture order. */
struct FrameStamp {
    int64_t number = 0;  ///< the frame number the server gave it
    double arrival = 0;  ///< when it arrived, in seconds on any clock that runs forward
};

/** How a capture's stamps are read. */
struct ClockOptions {
    double rate = 0;  ///< frames per second; 0 fits it to the arrival stamps
    /** Seconds the numbering may run ahead of the arrival clock in one step
     *  before it counts as a jump and starts a new segment.  Frames lost in
     *  an outage do not count: their time passed on the arrival clock too. */
    double maxJump = 10;
};

/** What a stamp is to its segment. */
enum class StampUse : uint8_t {
    kRow,        ///< the frame of its row (the first copy of its number)
    kDuplicate,  ///< its number arrived already: a copy
    kTooLate,    ///< arrived after the numbering had gone on by more than the reorder window: left out
};

/** Why a segment begins where it does. */
enum class SegmentStart { kCapture, kBackwards, kJumpAhead };

/** A run of the capture on one clock. */
struct ClockSegment {
    std::size_t begin = 0, end = 0;  ///< its stamps: [begin, end) in capture order
    int64_t first = 0, last = 0;     ///< lowest and highest frame number among its rows
    std::size_t frames = 0;          ///< frame numbers that arrived (stamps of use kRow)
    std::size_t duplicates = 0;      ///< stamps of use kDuplicate
    std::size_t tooLate = 0;         ///< stamps of use kTooLate
    double rate = 0;                 ///< frames per second, given or fitted; 0 when the stamps cannot tell
    SegmentStart start = SegmentStart::kCapture;  ///< why it begins
    int64_t numberBefore = 0;        ///< for a break: the highest number of the segment before it

    /** One row per frame number from first to last. */
    int64_t Rows() const { return last - first + 1; }
    /** Frame numbers in [first, last] that never arrived. */
    int64_t Lost() const { return Rows() - static_cast<int64_t>(frames); }
    /** Seconds from the segment's first frame on the frame clock; 0 without a rate. */
    double TimeOf(int64_t number) const { return rate > 0 ? static_cast<double>(number - first) / rate : 0; }
};

/** A capture's stamps read as one or more clocks. */
struct FrameClock {
    std::vector<ClockSegment> segments;  ///< at least one when there are stamps
    std::vector<StampUse> uses;          ///< one per stamp
    double pace = 0;                     ///< the rate used to find breaks: given, or estimated over small steps
    int64_t reorderWindow = 0;           ///< a number this far below the highest so far is a late frame
};

/** Cuts the stamps into segments and gives each its rate.  A new segment
 *  starts where a number falls more than the reorder window (one second of
 *  frames, at least 16) below the highest so far and the numbering goes on
 *  from there (a lone such stamp is a frame that came too late), or where
 *  it runs ahead of the arrival clock by more than options.maxJump. */
FrameClock ReadFrameClock(const std::vector<FrameStamp>& stamps, const ClockOptions& options = ClockOptions());

/** Frames per second that fits the numbers over the arrival times of the
 *  stamps of use kRow in [begin, end) (least squares, so jitter and a late
 *  frame do not skew it), taken as a whole rate, or a whole rate / 1.001,
 *  when within 1 % of one; 0 when the stamps cannot tell. */
double FitRate(const std::vector<FrameStamp>& stamps, const std::vector<StampUse>& uses, std::size_t begin,
               std::size_t end);

/** One line on where a segment begins, for messages:
 *  "the frame numbers go back from 5000 to 3 at 41.667 s into the capture". */
std::string BreakText(const ClockSegment& segment, double secondsIntoCapture);

}  // namespace tools
