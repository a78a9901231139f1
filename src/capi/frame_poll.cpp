/*
 * Frames move from the frame thread to polling threads through two blocks: Keep fills the spare
 * one unlocked, then swaps it with the newest under the mutex. Next and Latest copy the newest
 * under that same mutex, so no poll holds a block when it is reused. The arrival numbers decide
 * what is new and what was skipped.
 */
#include "capi/frame_poll.h"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "capi/records.h"

namespace tzl {
namespace capi {

FramePoll::~FramePoll() {
    std::free(newest_.bytes);
    std::free(spare_.bytes);
}

bool FramePoll::Fill(Block* block, const tzl_frame& frame) {
    size_t size = FrameBlockSize(frame);
    if (size > block->capacity) {
        // The old bytes are freed only once the larger block exists, so a failed allocation leaves
        // the block usable.
        void* grown = std::malloc(size);
        if (!grown) return false;
        std::free(block->bytes);
        block->bytes = grown;
        block->capacity = size;
    }
    block->frame = FillFrameBlockAt(block->bytes, frame);
    return true;
}

void FramePoll::Keep(const tzl_frame& frame) {
    if (!Fill(&spare_, frame)) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(newest_, spare_);
        uint64_t replaced = arrivals_++;
        // Polling from 0: frame 1 replaces number 0, which is not counted; frame 2 replaces an
        // untaken 1, so skipped_ becomes 1.
        if (polling_ && replaced > pollingFrom_ && replaced > handedOut_) ++skipped_;
    }
    arrived_.notify_all();
}

void FramePoll::BeginPollingLocked() {
    if (polling_) return;
    polling_ = true;
    pollingFrom_ = arrivals_;
}

int FramePoll::HandOutLocked(tzl_frame** frame) {
    tzl_frame* copy = CopyFrameBlock(*newest_.frame);
    if (!copy) return TZL_E_NO_MEMORY;
    // Set only after the copy succeeds, so a poll that ran out of memory can be repeated.
    handedOut_ = arrivals_;
    *frame = copy;
    return TZL_OK;
}

int FramePoll::Next(int32_t timeoutMs, tzl_frame** frame) {
    std::unique_lock<std::mutex> lock(mutex_);
    BeginPollingLocked();
    auto ready = [this] { return closed_ || arrivals_ > handedOut_; };
    if (timeoutMs < 0)
        arrived_.wait(lock, ready);
    else
        arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    // A close wins even over a frame not yet taken.
    if (closed_) return TZL_E_STATE;
    if (arrivals_ <= handedOut_) return TZL_E_NO_FRAME;
    return HandOutLocked(frame);
}

int FramePoll::Latest(tzl_frame** frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    BeginPollingLocked();
    if (arrivals_ == 0) return TZL_E_NO_FRAME;
    return HandOutLocked(frame);
}

uint64_t FramePoll::Skipped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return skipped_;
}

void FramePoll::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    arrived_.notify_all();
}

}  // namespace capi
}  // namespace tzl
