// Thins a stream out to at most `perSecond` events a second: an event
// passes when at least 1/perSecond has gone by since the last one that
// passed; every event passes when perSecond is 0 or less.  The DDS bridge
// and the OSC sender apply --rate-limit with it.
#pragma once

#include <chrono>

namespace tools {

class RateLimit {
public:
    explicit RateLimit(double perSecond) : perSecond(perSecond) {}

    bool Passes(std::chrono::steady_clock::time_point now) {
        if (perSecond <= 0) return true;
        if (passedOnce && now - lastPassed < std::chrono::duration<double>(1.0 / perSecond)) return false;
        passedOnce = true;
        lastPassed = now;
        return true;
    }

private:
    const double perSecond;
    bool passedOnce = false;
    std::chrono::steady_clock::time_point lastPassed{};
};

}  // namespace tools
