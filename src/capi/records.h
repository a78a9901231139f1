// Between the C interface's records and the library's own: read-only views
// of decoded frames, owned copies in one block, and the library records
// that the encoders read, pointing into the application's arrays.
#pragma once

#include <cstddef>

#include "TirzelLib.h"
#include "tirzel.h"

namespace tzl {
namespace capi {

// Shows a decoded frame record as a tzl_frame.  The tables of sets and
// bodies are allocated once, so that showing a frame allocates nothing;
// the markers, extra entries and names are the record's own.
class FrameView {
public:
    FrameView() = default;
    ~FrameView();
    FrameView(const FrameView&) = delete;
    FrameView& operator=(const FrameView&) = delete;

    // False when the tables cannot be allocated.
    bool Allocate();
    // Valid until the record changes or the next Show.  received_ns is
    // arrivalNs (0 where the arrival is unknown).
    const tzl_frame* Show(const sFrameOfMocapData& record, int64_t arrivalNs = 0);

private:
    tzl_frame frame_ = {};
    tzl_marker_set* sets_ = nullptr;
    tzl_rigid_body* bodies_ = nullptr;
};

// True when every count is within its limits and no positive count comes
// with a null array.
bool FrameIsReadable(const tzl_frame& frame);

// A deep copy of a readable frame in one malloc block (std::free releases
// it); null when it cannot be allocated.
tzl_frame* CopyFrameBlock(const tzl_frame& frame);
// The bytes such a copy takes, and the copy made in a block of at least
// that many bytes (aligned as malloc aligns), so that a block can be reused.
size_t FrameBlockSize(const tzl_frame& frame);
tzl_frame* FillFrameBlockAt(void* block, const tzl_frame& frame);

// The fields that version 1.0 of the header declares, the later ones zero:
// what a function may read of a frame that the application made.
tzl_frame FieldsOfFirstVersion(const tzl_frame& frame);

// Fills the record that the frame encoder reads: counts and poses copied,
// arrays pointing into the view's own, names copied.  The record must never
// be released with TirzelHelper::FreeFrame.  TZL_E_ENCODE when the frame is
// not readable (FrameIsReadable) or a name is longer than TZL_MAX_NAME.
int RecordFromFrame(const tzl_frame& frame, sFrameOfMocapData* record);

// A model list in one malloc block made from a decoded record; null when
// it cannot be allocated.
tzl_models* CopyModelsBlock(const sMocapModels& record);

// Fills the record that the definitions encoder reads, pointing into the
// application's texts and arrays.  TZL_E_ENCODE for a count out of range.
int RecordFromModels(const tzl_model* models, int32_t count, sMocapModels* record);

// Encode into packet through a record that points into the application's
// arrays.  TZL_OK, or TZL_E_ENCODE with the packet marked refused, so that
// as a reply it answers the request as unrecognised.
int EncodeFrame(const tzl_frame& frame, sFrameOfMocapData* record, sPacket* packet);
int EncodeModels(const tzl_model* models, int32_t count, sPacket* packet);

// The bytes of a packet as they go on the wire (header and payload).
inline size_t DatagramSize(const sPacket& packet) { return packet.nDataBytes + 4u; }

// True for a datagram that fits a packet and holds the payload its header
// declares.
bool DatagramFits(const void* datagram, size_t size);

}  // namespace capi
}  // namespace tzl
