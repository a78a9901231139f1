// The reply hand-off between the CommandReplyReader and a waiting request.
#include "client/reply_mailbox.h"

#include <chrono>
#include <cstring>

namespace tzl {

// Frees the models no request took and both frame records, the reader's included, so the reader
// must have stopped filling one by now.
ReplyMailbox::~ReplyMailbox() {
    TirzelHelper::FreeBodyDefs(models_);
    TirzelHelper::FreeFrame(&frames_[0]);
    TirzelHelper::FreeFrame(&frames_[1]);
}

void ReplyMailbox::Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
}

// The flag changes under the lock so that a waiter cannot test it and then sleep through the
// wake-up.
void ReplyMailbox::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }
    event_.notify_all();
}

bool ReplyMailbox::Begin() {
    std::unique_lock<std::mutex> lock(mutex_);
    ReplyLedger::Duration settle = ledger_.Settle(ReplyLedger::Clock::now());
    // The wait gives up the mutex, so the reader can still claim late replies while the ledger
    // counts them to the earlier request. Such a hand-off does not end the wait; only closing
    // does.
    if (settle.count() > 0) event_.wait_for(lock, settle, [this] { return !open_; });
    ledger_.Begin();
    return open_;
}

void ReplyMailbox::End() {
    std::lock_guard<std::mutex> lock(mutex_);
    ledger_.End();
}

// Called before the packet goes out: a reply that came back first would find no copy in the ledger
// and be dropped.
void ReplyMailbox::Sending() {
    std::lock_guard<std::mutex> lock(mutex_);
    ledger_.Sent(ReplyLedger::Clock::now());
}

void ReplyMailbox::AddRoundTrip(ReplyLedger::Duration sample) {
    std::lock_guard<std::mutex> lock(mutex_);
    ledger_.AddRoundTrip(sample);
}

bool ReplyMailbox::Arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Done before the copy is noted and sent, so that the signal of its own reply cannot be wiped.
    signalled_ = false;
    return open_;
}

ReplyLedger::Duration ReplyMailbox::ResendWait(int leastMs, int resent) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ledger_.WaitBeforeResend(std::chrono::milliseconds(leastMs), resent);
}

bool ReplyMailbox::Wait(ReplyLedger::Duration time) {
    std::unique_lock<std::mutex> lock(mutex_);
    event_.wait_for(lock, time, [this] { return signalled_ || !open_; });
    // Closing wins over a reply that came at the same moment. The signal is then used up, so one
    // reply ends one wait.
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
    // For another kind of reply, neither output is touched; the caller tells by the id.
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
    // Copied under the lock, since a hand-off meanwhile would give this record to the reader to
    // fill.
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
        ledger_ = ReplyLedger();  // copies sent by an earlier run are owed nothing
        // The other record may be in the reader's hands, so only the current one is freed.
        TirzelHelper::FreeFrame(&frames_[current_]);
    }
    TirzelHelper::FreeBodyDefs(dropped);
}

// Call with mutex_ held and the result already stored: the id tells the requester which of data_,
// models_ and frames_ to read.
void ReplyMailbox::SignalLocked(uint16_t id) {
    id_ = id;
    signalled_ = true;
    event_.notify_all();
}

bool ReplyMailbox::HandOffReply(uint16_t id, const char* payload, int nBytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Claimed before anything is stored, so a late reply leaves the previous result as it was.
    if (!ledger_.Claim(ReplyLedger::Clock::now())) return false;
    nBytes_ = static_cast<uint16_t>(nBytes);
    if (nBytes > 0) std::memcpy(data_, payload, static_cast<size_t>(nBytes));
    SignalLocked(id);
    return true;
}

bool ReplyMailbox::HandOffModels(sMocapModels* models) {
    sMocapModels* dropped = models;  // a late reply's, or a record never handed out
    bool claimed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        claimed = ledger_.Claim(ReplyLedger::Clock::now());
        if (claimed) {
            dropped = models_;
            models_ = models;
            nBytes_ = 0;
            SignalLocked(TZL_MODELDEF);
        }
    }
    // Exactly one record is released, outside the lock so that the requester is not held up
    // meanwhile.
    TirzelHelper::FreeBodyDefs(dropped);
    return claimed;
}

bool ReplyMailbox::HandOffFrame() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ledger_.Claim(ReplyLedger::Clock::now())) return false;
    // The index goes 0 to 1 or back, which turns the old reply into the record filled next. A late
    // frame skips this, and its record is simply decoded into again.
    current_ = 1 - current_;
    nBytes_ = 0;
    SignalLocked(TZL_FRAMEOFDATA);
    return true;
}

int ReplyMailbox::ReplyBytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return nBytes_;
}

const sMocapModels* ReplyMailbox::PeekModels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return models_;
}

int ReplyMailbox::Owed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ledger_.Owed(ReplyLedger::Clock::now());
}

}  // namespace tzl
