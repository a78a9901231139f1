// A hold on a counted state (one with Retain and Release) for the length of
// a member call, so that a destruction on another thread, or from a
// callback inside the call, frees the state only after the call.
#pragma once

namespace tzl {

template <typename State>
class Hold {
public:
    explicit Hold(State* state) : state_(state) {
        if (state_) state_->Retain();
    }
    ~Hold() {
        if (state_) state_->Release();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    explicit operator bool() const { return state_ != nullptr; }
    State* operator->() const { return state_; }

private:
    State* state_;
};

}  // namespace tzl
