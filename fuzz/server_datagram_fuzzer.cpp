// Feeds arbitrary bytes to the server's command port as one datagram, the
// way the CommandListener answers it, under each kind of request handler:
// none, one that encodes a frame, one that encodes model definitions, one
// that echoes the request and one that claims more payload than a packet
// holds.  Every datagram of at least a header but a TZL_UNRECOGNIZED_REQUEST
// gets exactly one reply that fits a packet and is of the kind its request
// calls for; an "unrecognised" gets none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "TirzelLib.h"
#include "protocol/frame_codec.h"
#include "protocol/model_codec.h"
#include "server/command_handler.h"

namespace {

const unsigned char kVersion[4] = {1, 1, 0, 0};
tzl::CommandBuffers buffers;

void Check(bool ok) {
    if (!ok) std::abort();
}

int FrameHandler(sPacket*, sPacket* out) {
    static sMarker markers[2] = {{1, 2, 3}, {4, 5, 6}};
    static sFrameOfMocapData frame = [] {
        sFrameOfMocapData f = {};
        f.iFrame = 7;
        f.nMarkerSets = 1;
        std::strcpy(f.MarkerSets[0].szName, "Set");
        f.MarkerSets[0].nMarkers = 2;
        f.MarkerSets[0].Markers = markers;
        return f;
    }();
    tzl::EncodeFrame(&frame, out);
    return 1;
}

int ModelHandler(sPacket*, sPacket* out) {
    static const char* names[1] = {"m"};
    static sMocapModels models = [] {
        sMocapModels m = {};
        m.nModels = 1;
        m.Models[0].szName = const_cast<char*>("Body");
        m.Models[0].nMarkerNames = 1;
        m.Models[0].MarkerNames = const_cast<char**>(names);
        return m;
    }();
    tzl::EncodeModels(&models, out);
    return 0;
}

// Hands the request straight back: whatever arrived must fit a reply.
int EchoHandler(sPacket* in, sPacket* out) {
    std::memcpy(out, in, static_cast<size_t>(in->nDataBytes) + 4);
    return 1;
}

int OversizedHandler(sPacket*, sPacket* out) {
    out->iMessage = TZL_MODELDEF;
    out->nDataBytes = 0xFFFF;
    return 1;
}

void CheckReply(const uint8_t* data, size_t size, TzlRequestHandler handler, const sPacket* reply) {
    uint16_t id = size < 4 ? 0 : static_cast<uint16_t>(data[0] | data[1] << 8);
    if (size < 4 || id == TZL_UNRECOGNIZED_REQUEST) {
        Check(reply == nullptr);
        return;
    }
    Check(reply != nullptr);
    Check(reply->nDataBytes <= TZL_MAX_PAYLOAD);
    switch (id) {
        case TZL_PING: {
            Check(reply->iMessage == TZL_PINGREPLY && reply->nDataBytes == 132);
            static const char name[128] = "Tirzel.dll";  // the bytes after the name are zeros
            Check(std::memcmp(reply->Data, name, sizeof name) == 0);
            Check(std::memcmp(reply->Data + 128, "\x01\x01\x00\x00", 4) == 0);
            break;
        }
        case TZL_REQUEST:
            Check((reply->iMessage == TZL_RESPONSE && (reply->nDataBytes == 0 || reply->nDataBytes == 4)) ||
                  (reply->iMessage == TZL_UNRECOGNIZED_REQUEST && reply->nDataBytes == 0));
            break;
        case TZL_REQUEST_MODELDEF:
        case TZL_REQUEST_FRAMEOFDATA:
            Check(reply == &buffers.handlerPacket);
            if (!handler || handler == &OversizedHandler)
                Check(reply->iMessage == TZL_UNRECOGNIZED_REQUEST && reply->nDataBytes == 0);
            if (handler == &FrameHandler) Check(reply->iMessage == TZL_FRAMEOFDATA);
            if (handler == &ModelHandler) Check(reply->iMessage == TZL_MODELDEF);
            if (handler == &EchoHandler) Check(reply->iMessage == id);
            break;
        default:
            Check(reply->iMessage == TZL_UNRECOGNIZED_REQUEST && reply->nDataBytes == 0);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > TZL_MAX_PACKETSIZE) return 0;  // a receive never yields more
    static const TzlRequestHandler handlers[] = {nullptr, &FrameHandler, &ModelHandler, &EchoHandler,
                                                 &OversizedHandler};
    for (TzlRequestHandler handler : handlers) {
        const sPacket* reply = tzl::AnswerDatagram(reinterpret_cast<const char*>(data), static_cast<int>(size),
                                                   kVersion, handler, &buffers);
        CheckReply(data, size, handler, reply);
    }
    return 0;
}
