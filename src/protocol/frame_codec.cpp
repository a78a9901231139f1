/*
 * Turns a frame record into the payload of a packet and back. Encoding first checks the record's
 * counts, arrays and names, then writes it front to back through one ByteWriter; decoding walks
 * the same order through one ByteReader and resizes the arrays the frame already owns. The Put and
 * Get functions mirror each other field by field, so a change to one side needs the same change on
 * the other. Decoding writes into the frame as it goes, so a failure part-way leaves a mix of new
 * and earlier contents.
 */
#include "protocol/frame_codec.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "helpers/trace.h"
#include "protocol/byte_io.h"
#include "protocol/packet.h"

namespace tzl {
namespace {

// Marker arrays move as one block on little-endian hosts, where an sMarker
// in memory is exactly its 12 wire bytes.
#if (defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) || defined(_WIN32)
constexpr bool kBulkMarkers = true;
#else
constexpr bool kBulkMarkers = false;
#endif
// The block copy depends on this: padding or an added field would shift every marker after the
// first.
static_assert(sizeof(sMarker) == 12, "an sMarker is three packed floats");
static_assert(std::numeric_limits<float>::is_iec559, "floats travel as IEEE 754 singles");

constexpr size_t kMarkerBytes = 12;
// Extra entries are copied as memory images in both directions, so the layout of the struct is
// also their wire layout.
constexpr size_t kExtraBytes = sizeof(sExtraEntry);
// The ID (4 bytes), seven floats (28) and the marker count (4).
constexpr size_t kBodyHeadBytes = 36;

const char kSetCountError[] = "[Client] model count out of range error.";
const char kBodyCountError[] = "[Client] rigid body count out of range error.";
const char kOverrunError[] = "[Client] Packet data bytes exceeded.";
const char kResizeError[] = "[Client] frame array could not be resized.";

// ---- Encoding ----

bool PutMarkers(ByteWriter& w, const sMarker* markers, int n) {
    // Returns before markers is touched, so a null array is fine with a count of 0.
    if (n <= 0) return true;
    if (kBulkMarkers) return w.PutBytes(markers, kMarkerBytes * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        if (!w.PutFloat(markers[i].x) || !w.PutFloat(markers[i].y) || !w.PutFloat(markers[i].z)) return false;
    return true;
}

// Results of the single calls can be ignored because the writer is sticky: one failure makes the
// later calls fail and shows in the final Ok(). A set named "Hand" with 2 markers and no extra
// entries takes 5 + 4 + 24 + 4 = 37 bytes.
bool PutMarkerSet(ByteWriter& w, const sMarkerSet& set) {
    w.PutText(set.szName, TZL_MAX_NAMELENGTH);
    w.PutI32(set.nMarkers);
    PutMarkers(w, set.Markers, set.nMarkers);
    w.PutI32(set.nExtraEntries);
    if (set.nExtraEntries > 0) w.PutBytes(set.ExtraEntries, kExtraBytes * static_cast<size_t>(set.nExtraEntries));
    return w.Ok();
}

// The field order must match GetRigidBody. A body with 3 markers takes 36 + 36 = 72 bytes.
bool PutRigidBody(ByteWriter& w, const sRigidBody& body) {
    w.PutI32(body.ID);
    w.PutFloat(body.x);
    w.PutFloat(body.y);
    w.PutFloat(body.z);
    w.PutFloat(body.qx);
    w.PutFloat(body.qy);
    w.PutFloat(body.qz);
    w.PutFloat(body.qw);
    w.PutI32(body.nMarkers);
    return PutMarkers(w, body.Markers, body.nMarkers) && w.Ok();
}

// A frame without sets, markers or bodies still takes 24 bytes: six 4-byte words, the reserved one
// included. The loops stop at the first entry that does not fit.
bool PutFrame(ByteWriter& w, const sFrameOfMocapData& frame) {
    w.PutI32(frame.iFrame);
    w.PutI32(frame.nMarkerSets);
    for (int i = 0; i < frame.nMarkerSets; ++i)
        if (!PutMarkerSet(w, frame.MarkerSets[i])) return false;
    w.PutI32(frame.nOtherMarkers);
    PutMarkers(w, frame.OtherMarkers, frame.nOtherMarkers);
    w.PutI32(0);  // reserved
    w.PutI32(frame.iCarriedValue);
    w.PutI32(frame.nRigidBodies);
    for (int j = 0; j < frame.nRigidBodies; ++j)
        if (!PutRigidBody(w, frame.RigidBodies[j])) return false;
    return w.Ok();
}

// PutText would refuse an unterminated name as well, but EncodeFrame would then report it as a
// payload that is too small. The loop trusts nMarkerSets, so FrameIsReadable must have passed
// before.
bool SetNamesTerminated(const sFrameOfMocapData& frame) {
    for (int i = 0; i < frame.nMarkerSets; ++i)
        if (!std::memchr(frame.MarkerSets[i].szName, 0, TZL_MAX_NAMELENGTH)) return false;
    return true;
}

// ---- Decoding ----

int Fail(const char* message) {
    // Traced here, where the failure is found; callers further up just hand the result on, so one
    // failure gives one message. They test it with "if (int failed = ...)", which needs
    // kDecodeFailed to be non-zero.
    Tracef(TZL_LEVEL_ERROR, "%s", message);
    return kDecodeFailed;
}

bool GetMarkers(ByteReader& r, sMarker* markers, int n) {
    if (n <= 0) return true;
    if (kBulkMarkers) return r.GetBytes(markers, kMarkerBytes * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        if (!r.GetFloat(&markers[i].x) || !r.GetFloat(&markers[i].y) || !r.GetFloat(&markers[i].z)) return false;
    return true;
}

// Reads a count of entries of entryBytes each and checks that those entries
// are all there, before anything is allocated for them.
bool GetEntryCount(ByteReader& r, size_t entryBytes, int32_t* count) {
    if (!r.GetI32(count)) return false;
    // The sign is tested before the cast, which would turn a negative count into a huge one.
    // Dividing the remaining bytes avoids a product that could overflow: with 100 bytes left and
    // 12 per marker, 8 markers pass and 9 are refused.
    return *count >= 0 && static_cast<size_t>(*count) <= r.Remaining() / entryBytes;
}

// Gives *array room for `wanted` entries when that differs from *count and
// stores the new count; an unchanged count allocates nothing.  On failure the
// old array and count stay.
template <typename T>
bool Fit(T** array, int* count, int wanted) {
    // The count doubles as the record of the array's size, so the frame must come in with counts
    // and pointers that are already valid.
    if (wanted == *count) return true;
    void* block = ResizeBlock(*array, sizeof(T) * static_cast<size_t>(wanted));
    // A null block is a failure only when entries were wanted; for 0 it simply becomes the new
    // array.
    if (wanted > 0 && !block) return false;
    *array = static_cast<T*>(block);
    *count = wanted;
    return true;
}

// Reads `count` entries into an array and count; 0 on success, else the
// decoder's failure result.
int GetMarkerArray(ByteReader& r, sMarker** array, int* count) {
    int32_t n;
    if (!GetEntryCount(r, kMarkerBytes, &n)) return Fail(kOverrunError);
    if (!Fit(array, count, n)) return Fail(kResizeError);
    // Cannot run short: GetEntryCount has already found these bytes in the data.
    GetMarkers(r, *array, n);
    return 0;
}

int GetMarkerSet(ByteReader& r, sMarkerSet* set) {
    // The field size is also the search limit, so a name without a NUL within TZL_MAX_NAMELENGTH
    // bytes fails and is not cut off.
    if (!r.CopyText(set->szName, TZL_MAX_NAMELENGTH)) return Fail(kOverrunError);
    if (int failed = GetMarkerArray(r, &set->Markers, &set->nMarkers)) return failed;
    int32_t n;
    if (!GetEntryCount(r, kExtraBytes, &n)) return Fail(kOverrunError);
    if (!Fit(&set->ExtraEntries, &set->nExtraEntries, n)) return Fail(kResizeError);
    if (n > 0) r.GetBytes(set->ExtraEntries, kExtraBytes * static_cast<size_t>(n));
    return 0;
}

// Other markers keep their array when the count drops to 0.
int GetOtherMarkers(ByteReader& r, sFrameOfMocapData* frame) {
    int32_t n;
    if (!GetEntryCount(r, kMarkerBytes, &n)) return Fail(kOverrunError);
    if (n == 0) {
        // With the count at 0, a later non-zero count differs from it, so Fit then resizes the
        // kept block.
        frame->nOtherMarkers = 0;
        return 0;
    }
    if (!Fit(&frame->OtherMarkers, &frame->nOtherMarkers, n)) return Fail(kResizeError);
    GetMarkers(r, frame->OtherMarkers, n);
    return 0;
}

// The 36-byte head is checked whole before the slot is touched.
int GetRigidBody(ByteReader& r, sRigidBody* body) {
    // Covers the marker count too, so the reads up to and including that count cannot fail and
    // their results are not tested.
    if (!r.Has(kBodyHeadBytes)) return Fail(kOverrunError);
    int32_t id;
    r.GetI32(&id);
    body->ID = id;
    r.GetFloat(&body->x);
    r.GetFloat(&body->y);
    r.GetFloat(&body->z);
    r.GetFloat(&body->qx);
    r.GetFloat(&body->qy);
    r.GetFloat(&body->qz);
    r.GetFloat(&body->qw);
    return GetMarkerArray(r, &body->Markers, &body->nMarkers);
}

int GetRigidBodies(ByteReader& r, sFrameOfMocapData* frame) {
    int32_t n;
    if (!r.GetI32(&n)) return Fail(kOverrunError);
    // RigidBodies is indexed up to this count, so the range is checked before the count is stored
    // or used.
    if (n < 0 || n > TZL_MAX_RIGIDBODIES) return Fail(kBodyCountError);
    frame->nRigidBodies = n;
    for (int j = 0; j < n; ++j)
        if (int failed = GetRigidBody(r, &frame->RigidBodies[j])) return failed;
    return 0;
}

int GetFrame(ByteReader& r, sFrameOfMocapData* frame) {
    int32_t value;
    if (!r.GetI32(&value)) return Fail(kOverrunError);
    frame->iFrame = value;
    if (!r.GetI32(&value)) return Fail(kOverrunError);
    // Same rule as for the bodies: the loop below indexes MarkerSets by this value.
    if (value < 0 || value > TZL_MAX_MARKERSETS) return Fail(kSetCountError);
    frame->nMarkerSets = value;
    for (int i = 0; i < value; ++i)
        if (int failed = GetMarkerSet(r, &frame->MarkerSets[i])) return failed;
    if (int failed = GetOtherMarkers(r, frame)) return failed;
    // Steps over the reserved word that PutFrame writes as 0; its value is not examined.
    if (!r.Skip(4) || !r.GetI32(&value)) return Fail(kOverrunError);
    frame->iCarriedValue = value;
    return GetRigidBodies(r, frame);
}

}  // namespace

bool FrameIsReadable(const sFrameOfMocapData* frame) {
    if (!frame) return false;
    if (frame->nMarkerSets < 0 || frame->nMarkerSets > TZL_MAX_MARKERSETS) return false;
    if (frame->nRigidBodies < 0 || frame->nRigidBodies > TZL_MAX_RIGIDBODIES) return false;
    // A count of 0 passes with whatever pointer goes with it; a positive count needs an array, and
    // a negative one is refused.
    auto usable = [](int count, const void* array) { return count == 0 || (count > 0 && array); };
    for (int i = 0; i < frame->nMarkerSets; ++i) {
        const sMarkerSet& set = frame->MarkerSets[i];
        if (!usable(set.nMarkers, set.Markers) || !usable(set.nExtraEntries, set.ExtraEntries)) return false;
    }
    if (!usable(frame->nOtherMarkers, frame->OtherMarkers)) return false;
    for (int j = 0; j < frame->nRigidBodies; ++j)
        if (!usable(frame->RigidBodies[j].nMarkers, frame->RigidBodies[j].Markers)) return false;
    return true;
}

int EncodeFrame(const sFrameOfMocapData* frame, sPacket* packet) {
    if (!packet) {
        Tracef(TZL_LEVEL_ERROR, "[Server] No packet to encode the frame of data into.");
        return -1;
    }
    MarkRefused(packet);  // until the whole frame fits
    // The order matters: SetNamesTerminated dereferences the frame and loops over its sets, which
    // is valid only once FrameIsReadable has accepted it.
    if (!FrameIsReadable(frame) || !SetNamesTerminated(*frame)) {
        Tracef(TZL_LEVEL_ERROR, "[Server] Frame of data cannot be encoded: invalid record.");
        return -1;
    }
    ByteWriter w(packet->Data, sizeof packet->Data);
    // Writes straight into the packet, so after a failure Data may hold the start of the frame;
    // message and size are filled in only on success.
    if (!PutFrame(w, *frame)) {
        Tracef(TZL_LEVEL_ERROR, "[Server] Frame of data does not fit the %d-byte payload.", TZL_MAX_PAYLOAD);
        return -1;
    }
    packet->iMessage = TZL_FRAMEOFDATA;
    packet->nDataBytes = static_cast<unsigned short>(w.Size());
    return 0;
}

// Returns the bytes consumed, which can be fewer than nBytes. A null argument is answered without
// a trace.
int ParsePacket_FrameOfMocapData(const char* data, int nBytes, sFrameOfMocapData* frame) {
    if (!data || !frame) return kDecodeNothingGiven;
    // A negative size becomes 0, so the first read fails and the result is kDecodeFailed.
    ByteReader r(data, nBytes < 0 ? 0 : static_cast<size_t>(nBytes));
    if (int failed = GetFrame(r, frame)) return failed;
    return static_cast<int>(r.Consumed());
}

}  // namespace tzl
