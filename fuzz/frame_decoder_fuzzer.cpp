// Decodes arbitrary bytes as a TZL_FRAMEOFDATA payload into one long-lived
// record, as a client does from frame to frame.  After every input the
// record must be consistent; a frame that decoded must copy, and must encode
// back to exactly the bytes it came from (the reserved word written as 0).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "TirzelLib.h"
#include "protocol/frame_codec.h"

namespace {

sFrameOfMocapData frame;
sFrameOfMocapData copy;
sPacket packet;

void Check(bool ok) {
    if (!ok) std::abort();
}

void CheckConsistent(const sFrameOfMocapData& f) {
    Check(tzl::FrameIsReadable(&f));
    for (const sMarkerSet& set : f.MarkerSets) Check(std::memchr(set.szName, 0, sizeof set.szName) != nullptr);
}

// Offset of the reserved word: it is followed by the carried value, the
// body count and the bodies.
size_t ReservedOffset(const sFrameOfMocapData& f, size_t consumed) {
    size_t tail = 12;
    for (int j = 0; j < f.nRigidBodies; ++j) tail += 36 + 12 * static_cast<size_t>(f.RigidBodies[j].nMarkers);
    Check(tail <= consumed);
    return consumed - tail;
}

void CheckReencodes(const uint8_t* data, size_t consumed) {
    Check(TirzelHelper::CopyFrame(&frame, &copy) == 0);
    if (tzl::EncodeFrame(&copy, &packet) != 0) {
        Check(consumed > TZL_MAX_PAYLOAD);
        return;
    }
    Check(packet.nDataBytes == consumed);
    size_t reserved = ReservedOffset(copy, consumed);
    Check(std::memcmp(packet.Data, data, reserved) == 0);
    Check(std::memcmp(packet.Data + reserved, "\0\0\0\0", 4) == 0);
    Check(std::memcmp(packet.Data + reserved + 4, data + reserved + 4, consumed - reserved - 4) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65535) return 0;
    int result = tzl::ParsePacket_FrameOfMocapData(reinterpret_cast<const char*>(data), static_cast<int>(size), &frame);
    CheckConsistent(frame);
    if (result != 1) {
        Check(result >= 24 && static_cast<size_t>(result) <= size);
        CheckReencodes(data, static_cast<size_t>(result));
    }
    if (size % 16 == 0) {  // now and then start again from a cleared record
        Check(TirzelHelper::FreeFrame(&frame) == 0);
        Check(TirzelHelper::FreeFrame(&copy) == 0);
    }
    return 0;
}
