// Requests over the command channel.  The requests of one client are
// serialised by requestMutex: each builds commandPacket, begins a request
// in the mailbox, and sends copies of it until the CommandReplyReader hands
// off a reply that answers it.  Which reply answers which request, and how
// long each wait lasts, the mailbox's ReplyLedger decides.  What a request
// hands out is copied into the calling thread's own slot, so that it stays
// put until that thread's next request of this client, whatever other
// threads ask meanwhile, or until the client stops.  A slot is made only
// for an answer to hold, so that a thread that asks a stopped client gets
// none.  No trace is made while requestMutex is held.
#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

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

// Results of Request and GetHostInfo.
constexpr int kAnswered = 0;
constexpr int kOtherReply = 1;
constexpr int kNoServerKnown = 3;
constexpr int kNoReply = 4;
constexpr int kUnrecognized = 6;
constexpr int kRefused = -1;

}  // namespace

namespace tzl {

// What requests of one calling thread hand out.
struct RequesterSlot {
    std::thread::id thread;
    RequesterSlot* next = nullptr;
    char response[TZL_MAX_PAYLOAD];
    sFrameOfMocapData frame = {};
};

}  // namespace tzl

int ClientImpl::GetHostInfo(HostInfo* info) {
    if (!info) return kRefused;
    std::lock_guard<std::mutex> lock(hostInfoMutex);
    if (tzl::AddressBytes(hostAddress.load()).b[0] == 0) return kNoServerKnown;
    CopyHostInfo(info);
    return 0;
}

sMocapModels* ClientImpl::GetBodyDefs() {
    sMocapModels* models = nullptr;
    RequestBodyDefs(&models);
    return models;
}

int ClientImpl::RequestBodyDefs(sMocapModels** models) {
    *models = nullptr;
    {
        std::lock_guard<std::mutex> lock(requestMutex);
        PrepareEmptyRequest(TZL_REQUEST_MODELDEF);
        if (Ask(kModelDefSends, kModelDefWaitMs)) {
            *models = mailbox.TakeModels();
            return *models ? kAnswered : FailedReply(TZL_MODELDEF);
        }
    }
    tzl::Tracef(TZL_LEVEL_ERROR, "No response from Host");
    return kNoReply;
}

int ClientImpl::Request(const char* command, void** response, int* nResponseBytes) {
    if (response) *response = nullptr;
    if (nResponseBytes) *nResponseBytes = 0;
    if (!command || !response || !nResponseBytes) return kRefused;
    size_t length = strnlen(command, kLongestCommand + 1);
    if (length > kLongestCommand) return kRefused;
    tzl::Tracef(TZL_LEVEL_DETAIL, "Requesting: %s", command);
    std::lock_guard<std::mutex> lock(requestMutex);
    commandPacket.iMessage = TZL_REQUEST;
    commandPacket.nDataBytes = static_cast<unsigned short>(length + 1);
    std::memcpy(commandPacket.Data, command, length + 1);
    if (!Ask(kRequestSends, kRequestWaitMs)) return kNoReply;
    tzl::RequesterSlot* slot = SlotOfThisThread();
    return slot ? TakeResponse(slot, response, nResponseBytes) : kNoReply;
}

sFrameOfMocapData* ClientImpl::GetCurrentFrame() {
    sFrameOfMocapData* frame = nullptr;
    RequestCurrentFrame(&frame);
    return frame;
}

int ClientImpl::RequestCurrentFrame(sFrameOfMocapData** frame) {
    *frame = nullptr;
    std::lock_guard<std::mutex> lock(requestMutex);
    PrepareEmptyRequest(TZL_REQUEST_FRAMEOFDATA);
    if (!Ask(1, kCurrentFrameWaitMs)) return kNoReply;
    tzl::RequesterSlot* slot = SlotOfThisThread();
    if (!slot) return kNoReply;
    if (mailbox.CopyFrameInto(&slot->frame) != 0) return FailedReply(TZL_FRAMEOFDATA);
    *frame = &slot->frame;
    return kAnswered;
}

// Why a reply that ended the wait gave no record.  A reply of the kind
// asked for that could not be taken counts as none.
int ClientImpl::FailedReply(uint16_t expected) {
    uint16_t id = mailbox.ReplyId();
    if (id == TZL_UNRECOGNIZED_REQUEST) return kUnrecognized;
    return id == expected ? kNoReply : kOtherReply;
}

// Slots are kept until the client stops: a thread's earlier answer stays
// valid for it however many other threads ask.
tzl::RequesterSlot* ClientImpl::SlotOfThisThread() {
    std::thread::id me = std::this_thread::get_id();
    for (tzl::RequesterSlot* slot = slots; slot; slot = slot->next)
        if (slot->thread == me) return slot;
    tzl::RequesterSlot* slot = new (std::nothrow) tzl::RequesterSlot;
    if (!slot) return nullptr;
    slot->thread = me;
    slot->next = slots;
    slots = slot;
    return slot;
}

void ClientImpl::FreeRequesterSlots() {
    while (slots) {
        tzl::RequesterSlot* next = slots->next;
        TirzelHelper::FreeFrame(&slots->frame);
        delete slots;
        slots = next;
    }
}

void ClientImpl::PrepareEmptyRequest(uint16_t id) {
    commandPacket.iMessage = id;
    commandPacket.nDataBytes = 0;
}

// Sends commandPacket up to `sends` times until a reply answers it, within
// the time `sends` waits of the first length would take: each wait at least
// waitMs, as long as the round trips measured make an answer likely, and
// doubled after each copy sent again.  False at once while the client is
// not running: Exit and the destructor close the mailbox, which also ends a
// wait in progress.
bool ClientImpl::Ask(int sends, int waitMs) {
    if (!mailbox.Begin()) return false;
    using Duration = tzl::ReplyLedger::Duration;
    const Duration budget = sends * mailbox.ResendWait(waitMs, 0);
    Duration waited(0);
    bool answered = false;
    for (int i = 0; !answered && i < sends && waited < budget; ++i) {
        Duration wait = std::min(mailbox.ResendWait(waitMs, i), budget - waited);
        answered = SendAndWait(wait);
        waited += wait;
    }
    mailbox.End();
    return answered;
}

bool ClientImpl::SendAndWait(tzl::ReplyLedger::Duration wait) {
    if (!mailbox.Arm()) return false;
    mailbox.Sending();
    SendToHost(commandPacket);
    return mailbox.Wait(wait);
}

int ClientImpl::TakeResponse(tzl::RequesterSlot* slot, void** response, int* nResponseBytes) {
    int nBytes = 0;
    uint16_t id = mailbox.TakeResponse(slot->response, &nBytes);
    if (id == TZL_UNRECOGNIZED_REQUEST) return kUnrecognized;
    if (id != TZL_RESPONSE) return kOtherReply;
    *response = slot->response;
    *nResponseBytes = nBytes;
    return kAnswered;
}
