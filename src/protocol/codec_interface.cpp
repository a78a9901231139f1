// The companions' face of the codec (include/internal/tirzel_codec.h): thin
// wrappers that take whole datagrams and report by result, never by trace.
#include "internal/tirzel_codec.h"

#include <cstring>

#include "helpers/trace.h"
#include "protocol/frame_codec.h"
#include "protocol/model_codec.h"
#include "protocol/packet.h"

namespace tzl_codec {
namespace {

// The header of a datagram of the expected kind, or the reason it is not.
Result PayloadOf(const void* datagram, size_t count, int expected, Header* header) {
    Result read = ReadHeader(datagram, count, header);
    if (read != Result::Ok) return read;
    // A datagram of another kind still leaves *header filled in; the result alone tells the two
    // cases apart.
    return header->message == expected ? Result::Ok : Result::OtherMessage;
}

const char* PayloadStart(const void* datagram) {
    return static_cast<const char*>(datagram) + tzl::kHeaderBytes;
}

}  // namespace

const char* ResultText(Result result) {
    switch (result) {
        case Result::Ok: return "ok";
        case Result::TooShort: return "shorter than a packet header";
        case Result::OtherMessage: return "another message";
        case Result::Malformed: return "malformed";
    }
    return "unknown result";
}

Result ReadHeader(const void* datagram, size_t count, Header* header) {
    // A null pointer for either argument gets the same answer as a datagram that is too short.
    if (!datagram || !header) return Result::TooShort;
    // Clamped before narrowing, because a size_t above INT_MAX would not survive the cast to int.
    // A larger buffer counts as sizeof(sPacket) bytes.
    int bytes = count > sizeof(sPacket) ? static_cast<int>(sizeof(sPacket)) : static_cast<int>(count);
    tzl::PacketHeader decoded;
    if (!tzl::DecodeHeader(static_cast<const char*>(datagram), bytes, &decoded)) return Result::TooShort;
    header->message = decoded.id;
    header->declaredBytes = decoded.declaredBytes;
    header->payloadBytes = decoded.usableBytes;
    return Result::Ok;
}

Result DecodeFrame(const void* datagram, size_t count, sFrameOfMocapData* frame) {
    Header header;
    Result result = PayloadOf(datagram, count, TZL_FRAMEOFDATA, &header);
    if (result != Result::Ok) return result;
    // Tested after the header, so a datagram of another kind gives OtherMessage even when frame is
    // null.
    if (!frame) return Result::Malformed;
    // Lives until the return, so the traces the parser issues on a failure stay silent on this
    // thread.
    tzl::QuietTraces quiet;
    int used = tzl::ParsePacket_FrameOfMocapData(PayloadStart(datagram), header.payloadBytes, frame);
    // On success the parser returns the number of bytes it consumed, so just its two failure
    // values mean Malformed. Payload bytes left over after the last rigid body are accepted.
    return used == tzl::kDecodeFailed || used == tzl::kDecodeNothingGiven ? Result::Malformed : Result::Ok;
}

void ReleaseFrame(sFrameOfMocapData* frame) {
    if (frame) TirzelHelper::FreeFrame(frame);
}

Result DecodeModels(const void* datagram, size_t count, sMocapModels** models) {
    // Has to precede the write through models; from there on a failure leaves the caller with a
    // null *models.
    if (!models) return Result::Malformed;
    *models = nullptr;
    Header header;
    Result result = PayloadOf(datagram, count, TZL_MODELDEF, &header);
    if (result != Result::Ok) return result;
    tzl::QuietTraces quiet;
    *models = tzl::ParsePacket_MocapModels(PayloadStart(datagram), header.payloadBytes);
    return *models ? Result::Ok : Result::Malformed;
}

void ReleaseModels(sMocapModels* models) { TirzelHelper::FreeBodyDefs(models); }

// nDataBytes counts the payload alone, so the header is added to get the length of the whole
// datagram.
int DatagramBytes(const sPacket& packet) { return tzl::kHeaderBytes + packet.nDataBytes; }

int EncodeFrame(const sFrameOfMocapData& frame, sPacket* packet) {
    tzl::QuietTraces quiet;
    // The null test short-circuits the encoder. nDataBytes is read only after a result of 0, since
    // the encoder sets it as its last step.
    if (!packet || tzl::EncodeFrame(&frame, packet) != 0) return -1;
    return DatagramBytes(*packet);
}

int EncodeModels(const sMocapModels& models, sPacket* packet) {
    tzl::QuietTraces quiet;
    if (!packet || tzl::EncodeModels(&models, packet) != 0) return -1;
    return DatagramBytes(*packet);
}

}  // namespace tzl_codec
