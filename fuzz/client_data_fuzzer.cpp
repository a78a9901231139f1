// Feeds arbitrary bytes to a client's data channel as one multicast datagram
// from its server, the way the FrameReader hands each one on.  The frame
// handler reads every entry of the record it is given (AddressSanitizer
// checks that each array holds its count) and copies it; every trace line
// fits its 255 characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "TirzelLib.h"
#include "client/client_impl.h"
#include "protocol/frame_codec.h"

namespace {

const uint32_t kServer = 0x0100007f;  // 127.0.0.1 in network order

sFrameOfMocapData copy;
volatile float sink;

void Check(bool ok) {
    if (!ok) std::abort();
}

void CheckTrace(int, char* text) { Check(std::strlen(text) < 256); }

float Sum(const sMarker* markers, int n) {
    float s = 0;
    for (int i = 0; i < n; ++i) s += markers[i].x + markers[i].y + markers[i].z;
    return s;
}

void ReadFrame(sFrameOfMocapData* f) {
    Check(tzl::FrameIsReadable(f));
    float s = 0;
    for (int i = 0; i < f->nMarkerSets; ++i) {
        const sMarkerSet& set = f->MarkerSets[i];
        Check(std::memchr(set.szName, 0, sizeof set.szName) != nullptr);
        s += Sum(set.Markers, set.nMarkers);
        for (int k = 0; k < set.nExtraEntries; ++k) s += static_cast<float>(set.ExtraEntries[k].bytes[55]);
    }
    s += Sum(f->OtherMarkers, f->nOtherMarkers);
    for (int j = 0; j < f->nRigidBodies; ++j) s += Sum(f->RigidBodies[j].Markers, f->RigidBodies[j].nMarkers);
    sink = s;
    Check(TirzelHelper::CopyFrame(f, &copy) == 0);
}

ClientImpl& Client() {
    static ClientImpl* client = [] {
        TirzelHelper::SetErrorMsgHandlerFunc(&CheckTrace);
        TirzelHelper::User_VerbosityLevel = 4;  // format every trace line
        ClientImpl* c = new ClientImpl;
        c->AwaitServer(kServer);
        c->SetDataHandlerFunc(&ReadFrame);
        return c;
    }();
    return *client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > TZL_MAX_PACKETSIZE) return 0;  // a receive never yields more
    ClientImpl& client = Client();
    client.HandleDataDatagram(reinterpret_cast<const char*>(data), static_cast<int>(size), kServer);
    Check(tzl::FrameIsReadable(&client.DataFrame()));
    Check(client.AutoConnected() == 1);
    return 0;
}
