// The reply hand-off between the CommandReplyReader and a waiting request.
#include "client/reply_mailbox.h"

#include <chrono>
#include <cstring>

namespace tzl {

ReplyMailbox::~ReplyMailbox() {
    TirzelHelper::FreeBodyDefs(models_);
    TirzelHelper::FreeFrame(&frames_[0]);
    TirzelHelper::FreeFrame(&frames_[1]);
}

void ReplyMailbox::Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
}

void ReplyMailbox::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }
    event_.notify_all();
}

bool ReplyMailbox::Arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
    return open_;
}

bool ReplyMailbox::Wait(int milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    event_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return signalled_ || !open_; });
    bool answered = signalled_ && open_;
    signalled_ = false;
    return answered;
}

uint16_t ReplyMailbox::ReplyId() {
    std::lock_guard<std::mutex> lock(mutex_);
    return id_;
}

uint16_t ReplyMailbox::TakeResponse(char* into, int* nBytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id_ == TZL_RESPONSE) {
        std::memcpy(into, data_, nBytes_);
        *nBytes = nBytes_;
    }
    return id_;
}

sMocapModels* ReplyMailbox::TakeModels() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id_ != TZL_MODELDEF) return nullptr;
    sMocapModels* models = models_;
    models_ = nullptr;
    return models;
}

int ReplyMailbox::CopyFrameInto(sFrameOfMocapData* destination) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id_ != TZL_FRAMEOFDATA) return -1;
    return TirzelHelper::CopyFrame(&frames_[current_], destination);
}

void ReplyMailbox::Clear() {
    sMocapModels* dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped = models_;
        models_ = nullptr;
        id_ = 0;
        nBytes_ = 0;
        signalled_ = false;
        TirzelHelper::FreeFrame(&frames_[current_]);
    }
    TirzelHelper::FreeBodyDefs(dropped);
}

void ReplyMailbox::SignalLocked(uint16_t id) {
    id_ = id;
    signalled_ = true;
    event_.notify_all();
}

void ReplyMailbox::HandOffReply(uint16_t id, const char* payload, int nBytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    nBytes_ = static_cast<uint16_t>(nBytes);
    if (nBytes > 0) std::memcpy(data_, payload, static_cast<size_t>(nBytes));
    SignalLocked(id);
}

void ReplyMailbox::HandOffModels(sMocapModels* models) {
    sMocapModels* neverHandedOut;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        neverHandedOut = models_;
        models_ = models;
        nBytes_ = 0;
        SignalLocked(TZL_MODELDEF);
    }
    TirzelHelper::FreeBodyDefs(neverHandedOut);
}

void ReplyMailbox::HandOffFrame() {
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = 1 - current_;
    nBytes_ = 0;
    SignalLocked(TZL_FRAMEOFDATA);
}

int ReplyMailbox::ReplyBytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return nBytes_;
}

const sMocapModels* ReplyMailbox::PeekModels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return models_;
}

}  // namespace tzl
