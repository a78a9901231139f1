// The hand-off of one reply from the CommandReplyReader to the request that
// waits for it.  The reader decodes outside the lock and only swaps or
// copies the result in; the requester arms the box, sends, waits, and takes
// what the reply left.  Closing the box wakes a waiting request, and every
// wait fails at once until it is opened again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "TirzelLib.h"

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
    // Drops a signal left by an earlier reply; false when the box is closed.
    bool Arm();
    // True when a hand-off came within the time and the box is still open.
    bool Wait(int milliseconds);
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
    void HandOffReply(uint16_t id, const char* payload, int nBytes);
    void HandOffModels(sMocapModels* models);
    // The record the reader decodes the next frame reply into, outside the lock.
    sFrameOfMocapData* FrameToFill() { return &frames_[1 - current_]; }
    // Makes the record from FrameToFill the reply.
    void HandOffFrame();

    // For inspection: what the last reply left.
    int ReplyBytes();
    const sMocapModels* PeekModels();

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
};

}  // namespace tzl
