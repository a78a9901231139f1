// Process-wide diagnostics: one threshold, one callback, and the names of
// the Windows Sockets error codes that every socket failure is reported by.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "helpers/platform.h"
#include "helpers/trace.h"

int TirzelHelper::User_VerbosityLevel = 2;
TzlMessageHandler TirzelHelper::CB_ErrorMsgHandler = nullptr;

namespace {

struct SocketErrorName {
    int code;
    const char* name;
};

// Sorted by code: the names a socket error is reported with.
constexpr SocketErrorName kSocketErrorNames[] = {
    {10004, "WSAEINTR"}, {10009, "WSAEBADF"}, {10013, "WSAEACCES"}, {10014, "WSAEFAULT"},
    {10022, "WSAEINVAL"}, {10024, "WSAEMFILE"},
    {10035, "WSAEWOULDBLOCK"}, {10036, "WSAEINPROGRESS"}, {10037, "WSAEALREADY"},
    {10038, "WSAENOTSOCK"}, {10039, "WSAEDESTADDRREQ"}, {10040, "WSAEMSGSIZE"},
    {10041, "WSAEPROTOTYPE"}, {10042, "WSAENOPROTOOPT"}, {10043, "WSAEPROTONOSUPPORT"},
    {10044, "WSAESOCKTNOSUPPORT"}, {10045, "WSAEOPNOTSUPP"}, {10046, "WSAEPFNOSUPPORT"},
    {10047, "WSAEAFNOSUPPORT"}, {10048, "WSAEADDRINUSE"}, {10049, "WSAEADDRNOTAVAIL"},
    {10050, "WSAENETDOWN"}, {10051, "WSAENETUNREACH"}, {10052, "WSAENETRESET"},
    {10053, "WSAECONNABORTED"}, {10054, "WSAECONNRESET"}, {10055, "WSAENOBUFS"},
    {10056, "WSAEISCONN"}, {10057, "WSAENOTCONN"}, {10058, "WSAESHUTDOWN"},
    {10059, "WSAETOOMANYREFS"}, {10060, "WSAETIMEDOUT"}, {10061, "WSAECONNREFUSED"},
    {10062, "WSAELOOP"}, {10063, "WSAENAMETOOLONG"}, {10064, "WSAEHOSTDOWN"},
    {10065, "WSAEHOSTUNREACH"}, {10066, "WSAENOTEMPTY"}, {10067, "WSAEPROCLIM"},
    {10068, "WSAEUSERS"}, {10069, "WSAEDQUOT"}, {10070, "WSAESTALE"}, {10071, "WSAEREMOTE"},
    {10091, "WSASYSNOTREADY"}, {10092, "WSAVERNOTSUPPORTED"}, {10093, "WSANOTINITIALISED"},
    {10101, "WSAEDISCON"}, {10102, "WSAENOMORE"}, {10103, "WSAECANCELLED"},
    {10104, "WSAEINVALIDPROCTABLE"}, {10105, "WSAEINVALIDPROVIDER"},
    {10106, "WSAEPROVIDERFAILEDINIT"}, {10107, "WSASYSCALLFAILURE"},
    {10108, "WSASERVICE_NOT_FOUND"}, {10109, "WSATYPE_NOT_FOUND"}, {10110, "WSA_E_NO_MORE"},
    {10111, "WSA_E_CANCELLED"}, {10112, "WSAEREFUSED"},
};
static_assert(sizeof kSocketErrorNames / sizeof kSocketErrorNames[0] == 58, "58 named codes");

const char* SocketErrorName(int code) {
    for (const auto& entry : kSocketErrorNames)
        if (entry.code == code) return entry.name;
    return "Unknown socket error";
}

}  // namespace

namespace tzl {

bool TraceEnabled(int level) {
    return level <= LoadShared(TirzelHelper::User_VerbosityLevel);
}

void Tracef(int level, const char* format, ...) {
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

void TirzelHelper::TraceMessage(int level, char* message) {
    if (level > tzl::LoadShared(User_VerbosityLevel)) return;
    TzlMessageHandler handler = tzl::LoadShared(CB_ErrorMsgHandler);
    if (handler) handler(level, message);
}

void TirzelHelper::GetSocketError(int code, char* buffer) {
    if (!buffer) return;
    const char* name = SocketErrorName(code);
    std::memcpy(buffer, name, std::strlen(name) + 1);
}

int TirzelHelper::ProcessSocketError() {
    int code = tzl::os::LastSocketError();
    char name[256];
    GetSocketError(code, name);
    char message[256];
    std::snprintf(message, sizeof message, "Socket error %d: %.64s", code, name);
    TraceMessage(1, message);
    return code;
}
