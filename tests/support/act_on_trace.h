// Runs an action from inside the library's message callback, as an
// application's callback would: once, for the first message whose text
// contains a fragment, on whichever thread traced it.  Install one per
// test; it removes the callback when it goes.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "TirzelLib.h"
#include "helpers/trace.h"

namespace tzl_test {

class ActOnTrace {
public:
    ActOnTrace(std::string fragment, std::function<void()> action) {
        std::lock_guard<std::mutex> lock(Mutex());
        Fragment() = std::move(fragment);
        Action() = std::move(action);
        Claimed() = false;
        Done() = false;
        tzl::SetVerbosity(TZL_LEVEL_DETAIL);
        TirzelHelper::SetErrorMsgHandlerFunc(&ActOnTrace::Handler);
    }
    ~ActOnTrace() {
        TirzelHelper::SetErrorMsgHandlerFunc(nullptr);
        tzl::SetVerbosity(TZL_LEVEL_WARNING);
    }
    static bool Acted() { return Done().load(); }

private:
    static void Handler(int, char* text) {
        std::function<void()> action;
        {
            std::lock_guard<std::mutex> lock(Mutex());
            if (Claimed() || std::string(text).find(Fragment()) == std::string::npos) return;
            Claimed() = true;  // one action, whichever thread traces first
            action = Action();
        }
        action();
        Done() = true;
    }
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
    static std::string& Fragment() {
        static std::string s;
        return s;
    }
    static std::function<void()>& Action() {
        static std::function<void()> f;
        return f;
    }
    static bool& Claimed() {
        static bool claimed = false;
        return claimed;
    }
    static std::atomic<bool>& Done() {
        static std::atomic<bool> done{false};
        return done;
    }
};

}  // namespace tzl_test
