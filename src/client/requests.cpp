// Requests over the command channel.  Each builds commandPacket, drops any
// earlier signal, sends, and waits for the CommandReplyReader's hand-off.
// What a reply carries is copied to this side under replyMutex, so what a
// request hands out stays put until this client's next request.
#include <cstring>

#include "client/client_impl.h"
#include "helpers/trace.h"
#include "protocol/packet.h"

namespace {

constexpr int kModelDefSends = 3;
constexpr int kModelDefWaitMs = 100;
constexpr int kRequestSends = 10;
constexpr int kRequestWaitMs = 20;
constexpr int kCurrentFrameWaitMs = 500;
constexpr size_t kLongestCommand = TZL_MAX_PAYLOAD - 1;  // the NUL takes the last payload byte

}  // namespace

int ClientImpl::GetHostInfo(HostInfo* info) {
    if (!info) return -1;
    std::lock_guard<std::mutex> lock(hostInfoMutex);
    if (tzl::AddressBytes(hostAddress.load()).b[0] == 0) return 3;
    CopyHostInfo(info);
    return 0;
}

sMocapModels* ClientImpl::GetBodyDefs() {
    PrepareEmptyRequest(TZL_REQUEST_MODELDEF);
    for (int i = 0; i < kModelDefSends; ++i)
        if (SendAndWait(kModelDefWaitMs)) return TakeModels();
    tzl::Tracef(TZL_LEVEL_ERROR, "No response from Host");
    return nullptr;
}

int ClientImpl::Request(const char* command, void** response, int* nResponseBytes) {
    if (response) *response = nullptr;
    if (nResponseBytes) *nResponseBytes = 0;
    if (!command || !response || !nResponseBytes) return -1;
    size_t length = strnlen(command, kLongestCommand + 1);
    if (length > kLongestCommand) return -1;
    tzl::Tracef(TZL_LEVEL_DETAIL, "Requesting: %s", command);
    commandPacket.iMessage = TZL_REQUEST;
    commandPacket.nDataBytes = static_cast<unsigned short>(length + 1);
    std::memcpy(commandPacket.Data, command, length + 1);
    for (int i = 0; i < kRequestSends; ++i)
        if (SendAndWait(kRequestWaitMs)) return TakeResponse(response, nResponseBytes);
    return 4;
}

sFrameOfMocapData* ClientImpl::GetCurrentFrame() {
    PrepareEmptyRequest(TZL_REQUEST_FRAMEOFDATA);
    if (!SendAndWait(kCurrentFrameWaitMs)) return nullptr;
    std::lock_guard<std::mutex> lock(replyMutex);
    if (reply.id != TZL_FRAMEOFDATA) return nullptr;  // unrecognised, or another kind of reply
    if (TirzelHelper::CopyFrame(&commandFrame, &currentFrame) != 0) return nullptr;
    return &currentFrame;
}

void ClientImpl::PrepareEmptyRequest(uint16_t id) {
    commandPacket.iMessage = id;
    commandPacket.nDataBytes = 0;
}

bool ClientImpl::SendAndWait(int milliseconds) {
    // Before the first Initialize there is no event: no reply can come.
    if (!commandEvent) return false;
    commandEvent->Reset();
    SendToHost(commandPacket);
    return commandEvent->Wait(milliseconds);
}

// A record is handed out once, and only to the request that its own reply
// released; the caller then owns it.
sMocapModels* ClientImpl::TakeModels() {
    std::lock_guard<std::mutex> lock(replyMutex);
    if (reply.id != TZL_MODELDEF) return nullptr;
    sMocapModels* models = modelDefs;
    modelDefs = nullptr;
    return models;
}

int ClientImpl::TakeResponse(void** response, int* nResponseBytes) {
    std::lock_guard<std::mutex> lock(replyMutex);
    if (reply.id == TZL_UNRECOGNIZED_REQUEST) return 6;
    if (reply.id != TZL_RESPONSE) return 1;
    std::memcpy(responseData, reply.data, reply.nBytes);
    *response = responseData;
    *nResponseBytes = reply.nBytes;
    return 0;
}
