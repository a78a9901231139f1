// The newest frame of a client, kept for programs that poll instead of
// taking frames in a callback.  The frame thread copies each frame into a
// block of its own and swaps it in under a short lock; a poll hands out a
// copy of the newest.  Two blocks serve the frame thread, each reused while
// frames fit it, so that a steady stream allocates nothing there; the only
// allocation per poll is the copy it hands out.  No queue: a frame replaced
// before any poll took it is counted as skipped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "tirzel.h"

namespace tzl {
namespace capi {

class FramePoll {
public:
    FramePoll() = default;
    ~FramePoll();
    FramePoll(const FramePoll&) = delete;
    FramePoll& operator=(const FramePoll&) = delete;

    // On the frame thread: the frame becomes the newest.  A frame that
    // cannot be copied (no memory) is dropped.
    void Keep(const tzl_frame& frame);

    // A copy of the newest frame once it is newer than the last one handed
    // out, waiting up to timeoutMs (-1: no limit).  TZL_OK, TZL_E_NO_FRAME,
    // TZL_E_STATE once closed, TZL_E_NO_MEMORY.
    int Next(int32_t timeoutMs, tzl_frame** frame);
    // A copy of the newest frame at once; TZL_E_NO_FRAME before the first.
    int Latest(tzl_frame** frame);
    uint64_t Skipped();
    // Ends every wait, now and later, with TZL_E_STATE.
    void Close();

private:
    struct Block {
        void* bytes = nullptr;
        size_t capacity = 0;
        tzl_frame* frame = nullptr;
    };
    bool Fill(Block* block, const tzl_frame& frame);
    int HandOutLocked(tzl_frame** frame);
    void BeginPollingLocked();

    std::mutex mutex_;
    std::condition_variable arrived_;
    Block newest_;        // under mutex_
    Block spare_;         // the frame thread's alone
    uint64_t arrivals_ = 0;       // frames kept so far; the newest is number arrivals_
    uint64_t handedOut_ = 0;      // the number of the frame last handed out
    uint64_t pollingFrom_ = 0;    // arrivals_ at the first poll
    bool polling_ = false;
    uint64_t skipped_ = 0;
    bool closed_ = false;
};

}  // namespace capi
}  // namespace tzl
