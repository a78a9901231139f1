// TirzelClient: the exported face of the client; every member forwards to
// its ClientImpl.
#include <new>

#include "client/client_impl.h"

TirzelClient::TirzelClient() : impl(new (std::nothrow) ClientImpl) {}

TirzelClient::~TirzelClient() { delete impl; }

int TirzelClient::Initialize(char* myAddress, char* serverAddress) {
    return impl ? impl->Initialize(myAddress, serverAddress) : 3;
}

int TirzelClient::Exit() { return impl ? impl->Exit() : -1; }

int TirzelClient::SetDataHandlerFunc(TzlFrameHandler handler) {
    return impl ? impl->SetDataHandlerFunc(handler) : -1;
}

int TirzelClient::SetErrorMsgHandlerFunc(TzlMessageHandler handler) {
    return impl ? impl->SetErrorMsgHandlerFunc(handler) : -1;
}

int TirzelClient::SetVerbosityLevel(int level) { return impl ? impl->SetVerbosityLevel(level) : -1; }

int TirzelClient::GetHostInfo(HostInfo* info) { return impl ? impl->GetHostInfo(info) : 3; }

sMocapModels* TirzelClient::GetBodyDefs() { return impl ? impl->GetBodyDefs() : nullptr; }

int TirzelClient::Request(const char* command, void** response, int* nResponseBytes) {
    return impl ? impl->Request(command, response, nResponseBytes) : 4;
}

sFrameOfMocapData* TirzelClient::GetCurrentFrame() { return impl ? impl->GetCurrentFrame() : nullptr; }
