// The wire codec as the companions use it: the tools, the viewer, the DDS
// bridge, the Python package and the C interface decode captured datagrams
// and encode frames through this header alone, never through the library's
// internal headers.
//
// Internal: not installed, no stable interface between releases.  Link the
// static target TirzelLib::codec; it carries the library's own codec, so a
// datagram means the same here as in TirzelClient and TirzelServer.
//
// Nothing here traces: every failure is reported by its Result, so that a
// program reading a damaged capture decides itself what to say.  Nothing
// here touches a socket or a thread.
#pragma once

#include <cstddef>
#include <memory>

#include "TirzelLib.h"

namespace tzl_codec {

enum class Result {
    Ok = 0,
    TooShort,      // fewer bytes than the 4-byte header
    OtherMessage,  // a well-formed header of another message ID
    Malformed,     // a count out of range, an item or a name past the bytes
                   // that arrived, or an array that could not be allocated
};

// A short English text for a Result ("malformed", ...), never null.
const char* ResultText(Result result);

struct Header {
    int message;        // iMessage: TZL_FRAMEOFDATA, TZL_MODELDEF, ...
    int declaredBytes;  // nDataBytes as sent
    int payloadBytes;   // what may be read: declared, cut to what arrived and to 2000
};

// Reads the header of one datagram of `count` bytes.
Result ReadHeader(const void* datagram, size_t count, Header* header);

// Decodes a TZL_FRAMEOFDATA datagram (header included) into `frame`,
// reusing its arrays; release them with ReleaseFrame.  After a failure the
// record is consistent (every count matches its array) but holds a mix of
// old and new values: don't use it as a frame.
Result DecodeFrame(const void* datagram, size_t count, sFrameOfMocapData* frame);

// Releases every array of a record that DecodeFrame filled and zeroes it.
void ReleaseFrame(sFrameOfMocapData* frame);

// Decodes a TZL_MODELDEF datagram into a new record (*models, null on any
// failure); release it with ReleaseModels.
Result DecodeModels(const void* datagram, size_t count, sMocapModels** models);
void ReleaseModels(sMocapModels* models);

// Encode into `packet` and return the datagram's byte count (header and
// payload, what to send or to write into a capture), or -1 when the record
// cannot be encoded or does not fit the 2000-byte payload.
int EncodeFrame(const sFrameOfMocapData& frame, sPacket* packet);
int EncodeModels(const sMocapModels& models, sPacket* packet);

// The byte count of a packet's datagram: the header and nDataBytes.
int DatagramBytes(const sPacket& packet);

// A frame record for DecodeFrame to reuse: on the heap (the record alone is
// about 40 kB), cleared at the start and released once at the end.
class FrameRecord {
public:
    FrameRecord() : frame_(new sFrameOfMocapData{}) {}
    ~FrameRecord() { ReleaseFrame(frame_.get()); }
    FrameRecord(const FrameRecord&) = delete;
    FrameRecord& operator=(const FrameRecord&) = delete;
    sFrameOfMocapData* get() { return frame_.get(); }

private:
    std::unique_ptr<sFrameOfMocapData> frame_;
};

// Owns what DecodeModels made.
struct ModelsRelease {
    void operator()(sMocapModels* models) const { ReleaseModels(models); }
};
using ModelsPtr = std::unique_ptr<sMocapModels, ModelsRelease>;

// ---- Counting a stream's frame numbers ----
//
// One counter for every companion that reports on a stream (the tools, the
// viewer, the DDS bridge, and through the C interface Python and .NET), so
// that "missing" or "late" means the same in each.  docs/behaviour.md says
// what each number means and how a restart is recognised.

// How a frame stands to the frames counted before it in the current run.
enum class FrameOrder {
    Newest,     // newer than every frame before it in this run (a run's first frame too)
    Late,       // older than the newest, its number not seen before: it was counted missing
    Duplicate,  // its number has already arrived in this run, or lies too far back to tell
};

struct FrameCounts {
    long long received = 0;    // every frame counted, duplicates included
    long long missing = 0;     // numbers skipped over that have not arrived (yet)
    long long late = 0;        // frames that arrived after a newer one; each was taken off missing
    long long duplicated = 0;  // frames whose number had already arrived in the run
    long long restarts = 0;    // runs begun because the numbers fell back (a new server)
    long long gaps = 0;        // places where the numbers jumped forward past at least one
    int newest = 0;            // the highest number of the current run (0 before any frame)

    // Distinct frames: received minus duplicated.  When the stream is quiet,
    // delivered + missing is what the sender sent from the first frame seen.
    long long Delivered() const { return received - duplicated; }
};

// Not thread-safe: one thread at a time (callers that count on a frame
// thread and report on another hold their own lock).
class FrameCounter {
public:
    FrameCounter();
    ~FrameCounter();
    FrameCounter(const FrameCounter&) = delete;
    FrameCounter& operator=(const FrameCounter&) = delete;

    // Counts one frame and says how it stands.  Publishers that must never
    // go back in time (the DDS bridge, OSC) pass on only FrameOrder::Newest.
    FrameOrder Count(int frameNumber);
    // The next frame begins a new run, not counted as a restart: a replay
    // that loops back to its start.
    void StartNewRun();
    const FrameCounts& Counts() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tzl_codec
