// TirzelClient: the exported face of the client.  Every member holds the
// state for the length of the call, so that a destruction from another
// thread, or from a callback inside the call, releases it only afterwards.
#include <new>

#include "client/client_impl.h"
#include "helpers/hold.h"

namespace {

constexpr int kStartFailed = 3;
constexpr int kNotInitialized = -1;
constexpr int kNoServerKnown = 3;
constexpr int kNoReply = 4;
constexpr int kNoState = -1;

using Hold = tzl::Hold<ClientImpl>;

}  // namespace

TirzelClient::TirzelClient() : impl(new (std::nothrow) ClientImpl) {}

TirzelClient::~TirzelClient() {
    if (impl) impl->Abandon();
}

int TirzelClient::Initialize(char* myAddress, char* serverAddress) {
    Hold state(impl);
    return state ? state->Initialize(myAddress, serverAddress) : kStartFailed;
}

int TirzelClient::Exit() {
    Hold state(impl);
    return state ? state->Exit() : kNotInitialized;
}

int TirzelClient::SetDataHandlerFunc(TzlFrameHandler handler) {
    Hold state(impl);
    return state ? state->SetDataHandlerFunc(handler) : kNoState;
}

int TirzelClient::SetErrorMsgHandlerFunc(TzlMessageHandler handler) {
    Hold state(impl);
    return state ? state->SetErrorMsgHandlerFunc(handler) : kNoState;
}

int TirzelClient::SetVerbosityLevel(int level) {
    Hold state(impl);
    return state ? state->SetVerbosityLevel(level) : kNoState;
}

int TirzelClient::GetHostInfo(HostInfo* info) {
    Hold state(impl);
    return state ? state->GetHostInfo(info) : kNoServerKnown;
}

sMocapModels* TirzelClient::GetBodyDefs() {
    Hold state(impl);
    return state ? state->GetBodyDefs() : nullptr;
}

int TirzelClient::Request(const char* command, void** response, int* nResponseBytes) {
    Hold state(impl);
    return state ? state->Request(command, response, nResponseBytes) : kNoReply;
}

sFrameOfMocapData* TirzelClient::GetCurrentFrame() {
    Hold state(impl);
    return state ? state->GetCurrentFrame() : nullptr;
}
