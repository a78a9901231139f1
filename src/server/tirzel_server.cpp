// TirzelServer: each member forwards to the server's ServerImpl.
#include <new>

#include "TirzelLib.h"
#include "helpers/trace.h"
#include "protocol/frame_codec.h"
#include "protocol/model_codec.h"
#include "server/server_impl.h"

TirzelServer::TirzelServer() : impl(new (std::nothrow) ServerImpl()) {}

TirzelServer::~TirzelServer() { ServerImpl::Release(impl); }

int TirzelServer::Initialize(const char* localAddress) {
    if (!impl) {
        tzl::Tracef(TZL_LEVEL_ERROR, "Initialize: the server's state could not be allocated");
        return -1;
    }
    return impl->Initialize(localAddress);
}

int TirzelServer::BuildPacket_FrameOfMocapData(sFrameOfMocapData* frame, sPacket* packet) {
    return tzl::EncodeFrame(frame, packet);
}

int TirzelServer::BuildPacket_MocapModelDefintions(sMocapModels* models, sPacket* packet) {
    return tzl::EncodeModels(models, packet);
}

int TirzelServer::SendPacket(sPacket* packet) { return impl ? impl->SendPacket(packet) : 0; }

int TirzelServer::SetRequestHandlerFunc(TzlRequestHandler handler) {
    if (impl) impl->SetRequestHandlerFunc(handler);
    return 0;
}
