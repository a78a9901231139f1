// Process-wide diagnostics: one threshold, one callback, and the names of
// the Windows Sockets error codes that every socket failure is reported by.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "helpers/platform.h"
#include "helpers/socket_errors.h"
#include "helpers/trace.h"

// A message passes when its level is at most this: 2 lets the level 1 socket errors through and
// holds back level 4 detail.
int TirzelHelper::User_VerbosityLevel = 2;
TzlMessageHandler TirzelHelper::CB_ErrorMsgHandler = nullptr;

namespace {

struct SocketErrorName {
    int code;
    const char* name;
};

// Sorted by code: the names a socket error is reported with.
constexpr SocketErrorName kSocketErrorNames[] = {
#define TZL_SOCKET_ERROR_NAME(code, name, errno1, errno2) {code, #name},
    TZL_SOCKET_ERRORS(TZL_SOCKET_ERROR_NAME)
#undef TZL_SOCKET_ERROR_NAME
};
static_assert(sizeof kSocketErrorNames / sizeof kSocketErrorNames[0] == 58, "58 named codes");

const char* SocketErrorName(int code) {
    for (const auto& entry : kSocketErrorNames)
        if (entry.code == code) return entry.name;
    return "Unknown socket error";
}

}  // namespace

namespace tzl {
namespace {

// A depth, not a flag, so that nested QuietTraces work; being per thread, it leaves the traces of
// other threads alone.
thread_local int quietDepth = 0;

}  // namespace

QuietTraces::QuietTraces() { ++quietDepth; }
QuietTraces::~QuietTraces() { --quietDepth; }

bool TraceEnabled(int level) {
    return quietDepth == 0 && level <= LoadShared(TirzelHelper::User_VerbosityLevel);
}

void Tracef(int level, const char* format, ...) {
    // Tested before formatting, so a silenced trace costs little. Longer messages are cut to 255
    // characters.
    if (!TraceEnabled(level)) return;
    char message[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    TirzelHelper::TraceMessage(level, message);
}

}  // namespace tzl

int TirzelHelper::SetErrorMsgHandlerFunc(TzlMessageHandler handler) {
    tzl::StoreShared(CB_ErrorMsgHandler, handler);
    return 0;
}

// Tests the level again for callers that come here directly. The quiet depth is not looked at, so
// socket errors are reported even inside QuietTraces.
void TirzelHelper::TraceMessage(int level, char* message) {
    if (level > tzl::LoadShared(User_VerbosityLevel)) return;
    // Loaded once, so the pointer tested is the one called even if another thread replaces the
    // handler in between.
    TzlMessageHandler handler = tzl::LoadShared(CB_ErrorMsgHandler);
    if (handler) handler(level, message);
}

// The buffer must have room for the whole name and its NUL, as no size is passed.
void TirzelHelper::GetSocketError(int code, char* buffer) {
    if (!buffer) return;
    const char* name = SocketErrorName(code);
    std::memcpy(buffer, name, std::strlen(name) + 1);
}

int TirzelHelper::ProcessSocketError() {
    // Read first, before another system call can replace the thread's last error.
    int code = tzl::os::LastSocketError();
    char name[256];
    GetSocketError(code, name);
    char message[256];
    std::snprintf(message, sizeof message, "Socket error %d: %.64s", code, name);
    TraceMessage(1, message);
    return code;
}
