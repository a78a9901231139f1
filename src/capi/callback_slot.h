// One application callback with its user pointer, which may be replaced
// while library threads call it.  Replace returns only when no call of an
// earlier callback is still running on another thread, so that the caller
// may release what the old user pointer points to.  A call in progress on
// the replacing thread itself is not waited for: a callback may replace or
// close its own slot.  No lock is held while the callback runs.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tzl {
namespace capi {

template <typename Fn>
class CallbackSlot {
public:
    // One call in progress; lives on the calling thread's stack.
    struct Call {
        Fn fn = nullptr;
        void* user = nullptr;
        unsigned long generation = 0;
        std::thread::id thread;
        Call* prev = nullptr;
        Call* next = nullptr;
    };

    CallbackSlot() = default;
    CallbackSlot(const CallbackSlot&) = delete;
    CallbackSlot& operator=(const CallbackSlot&) = delete;

    // Takes the current callback for a call; false when there is none.
    // Every Enter that returns true is followed by Leave.
    bool Enter(Call* call) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!fn_) return false;
        call->fn = fn_;
        call->user = user_;
        call->generation = generation_;
        call->thread = std::this_thread::get_id();
        call->prev = nullptr;
        call->next = calls_;
        if (calls_) calls_->prev = call;
        calls_ = call;
        return true;
    }

    void Leave(Call* call) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (call->prev)
            call->prev->next = call->next;
        else
            calls_ = call->next;
        if (call->next) call->next->prev = call->prev;
        if (waiters_) ended_.notify_all();
    }

    // Installs fn with user (null fn: no more calls) and waits until no call
    // of an earlier callback runs on another thread.
    void Replace(Fn fn, void* user) {
        std::unique_lock<std::mutex> lock(mutex_);
        unsigned long earlier = generation_++;
        fn_ = fn;
        user_ = user;
        ++waiters_;
        ended_.wait(lock, [&] { return !OthersCallFrom(earlier); });
        --waiters_;
    }

private:
    bool OthersCallFrom(unsigned long generation) const {
        std::thread::id me = std::this_thread::get_id();
        for (const Call* call = calls_; call; call = call->next)
            if (call->generation <= generation && call->thread != me) return true;
        return false;
    }

    std::mutex mutex_;
    std::condition_variable ended_;
    Fn fn_ = nullptr;
    void* user_ = nullptr;
    unsigned long generation_ = 0;
    Call* calls_ = nullptr;
    int waiters_ = 0;
};

// Runs the slot's callback, if any, as one call.
template <typename Fn, typename... Args>
void CallSlot(CallbackSlot<Fn>& slot, Args... args) {
    typename CallbackSlot<Fn>::Call call;
    if (!slot.Enter(&call)) return;
    call.fn(args..., call.user);
    slot.Leave(&call);
}

}  // namespace capi
}  // namespace tzl
