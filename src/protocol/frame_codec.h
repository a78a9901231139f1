// Encoder and in-place decoder of the TZL_FRAMEOFDATA payload.
#pragma once

#include "TirzelLib.h"
#include "protocol/record_memory.h"

namespace tzl {

// Encodes the frame into packet (iMessage TZL_FRAMEOFDATA).  Returns 0.
// Returns -1 with a level-1 trace, leaving the packet marked refused
// (TZL_UNRECOGNIZED_REQUEST, nDataBytes 0) and writing nothing past the
// payload, when the encoding would not fit the 2000-byte payload or
// the frame cannot be encoded: a count out of range or negative, a positive
// count with a null array, a set name without its NUL within 128 bytes, or
// a null frame.  A null packet returns -1 and touches nothing.
int EncodeFrame(const sFrameOfMocapData* frame, sPacket* packet);

// ParsePacket_FrameOfMocapData's failures; a decoded frame gives at least 24.
constexpr int kDecodeFailed = 1;
constexpr int kDecodeNothingGiven = 2;

// Decodes a TZL_FRAMEOFDATA payload of nBytes bytes into frame, in place,
// resizing an array only when its count changes (to 0: released).
// Returns the bytes consumed (at least 24); kDecodeNothingGiven when data or
// frame is null (frame untouched); kDecodeFailed with a level-1 trace when a count is out of range or
// negative, an item or a name's NUL would lie at or beyond nBytes, or an
// array cannot be resized.  After a failure the record holds the new values
// up to the failing item and its old ones after it, and every count still
// matches its array.
int ParsePacket_FrameOfMocapData(const char* data, int nBytes, sFrameOfMocapData* frame);

// True when the record can be read safely: set and body counts within their
// limits, no negative count, no positive count without an array.
bool FrameIsReadable(const sFrameOfMocapData* frame);

}  // namespace tzl
