/*
 * Receives the tracking library's diagnostics through one handler, hands them to an optional
 * observer and prints those that pass the level on standard error. A single mutex-guarded state
 * holds the level, the observer, the quiet depth and the last socket error. InstallLibraryMessages
 * registers the handler, so observers and QuietMessages have an effect only after it has run.
 */
#include "library_messages.h"

#include <cstdio>
#include <mutex>

#include <TirzelLib.h>

namespace tools {
namespace {

struct MessageState {
    std::mutex mutex;
    int shownLevel = TZL_LEVEL_WARNING;
    int quietDepth = 0;
    std::string lastSocketError;
    MessageObserver observer;
};

MessageState& State() {
    static MessageState state;
    return state;
}

const char* LevelName(int level) {
    switch (level) {
        case TZL_LEVEL_ERROR: return "error";
        case TZL_LEVEL_WARNING: return "warning";
        case TZL_LEVEL_INFO: return "info";
        default: return "detail";
    }
}

// Returns what follows the first ": ", so "Socket error x: WSAEACCES" gives "WSAEACCES"; other
// messages give "".
std::string SocketErrorNameIn(const std::string& text) {
    if (text.rfind("Socket error", 0) != 0) return "";
    std::size_t colon = text.find(": ");
    return colon == std::string::npos ? "" : text.substr(colon + 2);
}

void OnLibraryMessage(int level, char* message) {
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    MessageState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Runs before the quiet test, so observers also see unprinted messages. The mutex is held here
    // and is not recursive: an observer must not call SetMessageObserver or create a
    // QuietMessages.
    if (state.observer) state.observer(level, text);
    std::string socketError = SocketErrorNameIn(text);
    if (!socketError.empty()) state.lastSocketError = socketError;
    if (state.quietDepth == 0 && level <= state.shownLevel)
        std::fprintf(stderr, "tirzel %s: %s\n", LevelName(level), text.c_str());
}

}  // namespace

void InstallLibraryMessages(int shownLevel) {
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().shownLevel = shownLevel;
    }
    TirzelHelper::User_VerbosityLevel = TZL_LEVEL_DETAIL;
    TirzelHelper::SetErrorMsgHandlerFunc(OnLibraryMessage);
}

void SetMessageObserver(MessageObserver observer) {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().observer = std::move(observer);
}

QuietMessages::QuietMessages() {
    std::lock_guard<std::mutex> lock(State().mutex);
    // A depth, not a flag, so printing resumes only when the last of several nested objects is
    // gone.
    ++State().quietDepth;
    State().lastSocketError.clear();
}

QuietMessages::~QuietMessages() {
    std::lock_guard<std::mutex> lock(State().mutex);
    --State().quietDepth;
}

std::string QuietMessages::LastSocketErrorName() const {
    std::lock_guard<std::mutex> lock(State().mutex);
    return State().lastSocketError;
}

}  // namespace tools
