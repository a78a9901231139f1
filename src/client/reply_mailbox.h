// The hand-off of one reply from the CommandReplyReader to the request that
// waits for it.  The reader decodes outside the lock and only swaps or
// copies the result in; the requester begins a request, and for each copy
// arms the box, notes the copy, sends and waits, and takes what the reply
// left.  A reply that the ledger finds late (owed to a copy of an earlier
// request) is dropped and wakes nobody.  Closing the box wakes a waiting
// request, and every wait fails at once until it is opened again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "TirzelLib.h"
#include "client/reply_ledger.h"

namespace tzl {

class ReplyMailbox {
public:
    ReplyMailbox() = default;
    ~ReplyMailbox();
    ReplyMailbox(const ReplyMailbox&) = delete;
    ReplyMailbox& operator=(const ReplyMailbox&) = delete;

    // ---- Requester side ----
    void Open();
    // Wakes a waiting request; waits fail until Open.
    void Close();
    // Starts a request: first waits while replies to earlier requests are
    // still likely to come (ReplyLedger::Settle).  False when the box is closed.
    bool Begin();
    // Ends the request, answered or not.
    void End();
    // Drops a signal left by an earlier reply; false when the box is closed.
    bool Arm();
    // Notes a copy of the request about to be sent.
    void Sending();
    // How long to wait after sending a copy (ReplyLedger::WaitBeforeResend).
    ReplyLedger::Duration ResendWait(int leastMs, int resent);
    // True when the request's answer came within the time and the box is still open.
    bool Wait(ReplyLedger::Duration time);
    // A round trip measured outside requests (the ping's).
    void AddRoundTrip(ReplyLedger::Duration sample);
    // Id of the reply that ended the wait (0: none yet).
    uint16_t ReplyId();
    // Copies a TZL_RESPONSE payload out; the reply's id is returned.
    uint16_t TakeResponse(char* into, int* nBytes);
    // The model definitions that ended the wait, handed out once; else null.
    sMocapModels* TakeModels();
    // Copies the frame that ended the wait; TirzelHelper::CopyFrame's result, or -1.
    int CopyFrameInto(sFrameOfMocapData* destination);
    // Forgets what earlier replies left.
    void Clear();

    // ---- CommandReplyReader side ----
    // Each returns false, handing nothing off, for a late reply.
    bool HandOffReply(uint16_t id, const char* payload, int nBytes);
    // Takes the models; late ones are released.
    bool HandOffModels(sMocapModels* models);
    // The record the reader decodes the next frame reply into, outside the lock.
    sFrameOfMocapData* FrameToFill() { return &frames_[1 - current_]; }
    // Makes the record from FrameToFill the reply.
    bool HandOffFrame();

    // For inspection: what the last reply left, and the replies still owed to earlier requests.
    int ReplyBytes();
    const sMocapModels* PeekModels();
    int Owed();

private:
    void SignalLocked(uint16_t id);

    std::mutex mutex_;
    std::condition_variable event_;
    bool signalled_ = false;
    bool open_ = false;
    uint16_t id_ = 0;
    uint16_t nBytes_ = 0;
    char data_[TZL_MAX_PAYLOAD] = {};
    sMocapModels* models_ = nullptr;  // decoded, not yet handed out
    sFrameOfMocapData frames_[2] = {};
    int current_ = 0;  // frames_[current_] is the reply; the other belongs to the reader
    ReplyLedger ledger_;
};

}  // namespace tzl
