// TirzelServer: each member forwards to the server's ServerImpl, holding
// it for the length of the call, so that a destruction from one of the
// server's threads meanwhile frees it only afterwards.
#include <new>

#include "TirzelLib.h"
#include "helpers/hold.h"
#include "helpers/trace.h"
#include "protocol/frame_codec.h"
#include "protocol/model_codec.h"
#include "server/server_impl.h"

TirzelServer::TirzelServer() : impl(new (std::nothrow) ServerImpl()) {}

TirzelServer::~TirzelServer() { ServerImpl::Release(impl); }

int TirzelServer::Initialize(const char* localAddress) {
    tzl::Hold<ServerImpl> state(impl);
    if (!state) {
        tzl::Tracef(TZL_LEVEL_ERROR, "Initialize: the server's state could not be allocated");
        return -1;
    }
    return state->Initialize(localAddress);
}

int TirzelServer::BuildPacket_FrameOfMocapData(sFrameOfMocapData* frame, sPacket* packet) {
    return tzl::EncodeFrame(frame, packet);
}

int TirzelServer::BuildPacket_MocapModelDefintions(sMocapModels* models, sPacket* packet) {
    return tzl::EncodeModels(models, packet);
}

int TirzelServer::SendPacket(sPacket* packet) {
    tzl::Hold<ServerImpl> state(impl);
    return state ? state->SendPacket(packet) : 0;
}

int TirzelServer::SetRequestHandlerFunc(TzlRequestHandler handler) {
    tzl::Hold<ServerImpl> state(impl);
    if (state) state->SetRequestHandlerFunc(handler);
    return 0;
}
