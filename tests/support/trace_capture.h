// Collects the library's trace messages for assertions.  Install one per
// test; it restores the threshold and removes the handler when it goes.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "TirzelLib.h"
#include "helpers/trace.h"

namespace tzl_test {

// Reads the library's messages through a static handler that has no instance to write to, so the
// list and its mutex are statics that every instance shares. A second capture alive at the same
// time would clear the first one's messages, and whichever is destroyed first removes the handler
// for both.
class TraceCapture {
public:
    explicit TraceCapture(int threshold = 4) {
        std::lock_guard<std::mutex> lock(Mutex());
        Messages().clear();
        // Read before SetVerbosity overwrites it; the destructor puts this value back.
        saved_ = tzl::LoadShared(TirzelHelper::User_VerbosityLevel);
        tzl::SetVerbosity(threshold);
        TirzelHelper::SetErrorMsgHandlerFunc(&TraceCapture::Handler);
    }
    ~TraceCapture() {
        TirzelHelper::SetErrorMsgHandlerFunc(nullptr);
        tzl::SetVerbosity(saved_);
    }

    std::vector<std::pair<int, std::string>> All() const {
        std::lock_guard<std::mutex> lock(Mutex());
        // The copy is made under the lock, so Count and HasText search it without holding the
        // mutex while the handler may go on appending.
        return Messages();
    }
    // Number of messages at this level whose text contains the fragment.
    int Count(int level, const std::string& fragment) const {
        auto all = All();
        return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const auto& m) {
            return m.first == level && m.second.find(fragment) != std::string::npos;
        }));
    }
    bool Has(int level, const std::string& fragment) const { return Count(level, fragment) > 0; }
    bool HasText(const std::string& fragment) const {
        for (const auto& m : All())
            if (m.second.find(fragment) != std::string::npos) return true;
        return false;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(Mutex());
        Messages().clear();
    }

private:
    static void Handler(int level, char* text) {
        std::lock_guard<std::mutex> lock(Mutex());
        // A null text is stored as an empty message, since a std::string cannot be built from a
        // null pointer.
        Messages().emplace_back(level, text ? text : "");
    }
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::pair<int, std::string>>& Messages() {
        static std::vector<std::pair<int, std::string>> v;
        return v;
    }
    int saved_;
};

}  // namespace tzl_test
