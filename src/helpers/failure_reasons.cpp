/*
 * Keeps the last failure noted on each thread as a sentence for the user and a number. The
 * functions for particular failures word their sentence from the socket code, address, port or
 * name, and all end in NoteFailure, which overwrites both values. LastFailureText and
 * LastFailureNumber read them back, so they must be called on the thread that noted the failure.
 * Socket codes come in with Windows Sockets numbers and are stored as the errno they translate to.
 */
#include "helpers/failure_reasons.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "TirzelLib.h"
#include "helpers/platform.h"
#include "internal/tirzel_reasons.h"

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <netdb.h>
#endif

namespace tzl {
namespace {

// Fixed storage, so that noting a failure never allocates or throws.
struct Failure {
    char text[768] = {};
    int number = 0;
};

// The text pointer handed out points in here: the next failure noted on the thread changes what it
// shows.
thread_local Failure lastFailure;

constexpr int kWsaAccessDenied = 10013;
constexpr int kWsaAddressInUse = 10048;
constexpr int kWsaAddressNotAvailable = 10049;

std::string Dotted(uint32_t address) {
    // Fits the longest dotted address, 15 characters, and its NUL.
    char text[16];
    TirzelHelper::IPAddress_LongToString(address, text);
    return text;
}

std::string ThisComputersAddresses() {
    unsigned long addresses[16];
    int count = TirzelHelper::GetAllOfMyAddresses(addresses, 16);
    if (count <= 0) return "none found";
    std::string list;
    // The separator goes before every address but the first, so one address stands alone and two
    // read "a, b".
    for (int i = 0; i < count; ++i) list += (i ? ", " : "") + Dotted(static_cast<uint32_t>(addresses[i]));
    return list;
}

// The system's own words for an errno, not a Windows Sockets name.
std::string SystemWords(int socketError) {
    // Zero means that no socket call failed, so the thread start is named instead.
    if (socketError == 0) return "its thread could not be started";
    int number = os::ToErrnoValue(socketError);
    if (number != 0) return std::strerror(number);
    return "socket error " + std::to_string(socketError);
}

}  // namespace

const char* LastFailureText() { return lastFailure.text; }
int LastFailureNumber() { return lastFailure.number; }

void NoteFailure(int number, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Cut to the buffer when too long. No argument may point into lastFailure.text, which is being
    // written here.
    std::vsnprintf(lastFailure.text, sizeof lastFailure.text, format, args);
    va_end(args);
    lastFailure.number = number;
}

void NoteSocketFailure(int socketError, uint32_t address, uint16_t port) {
    int number = os::ToErrnoValue(socketError);
    std::string where = Dotted(address);
    // Port 0 asks for no particular port, so the text speaks of a socket rather than of port 0.
    std::string what = port ? "UDP port " + std::to_string(port) + " on " + where : "a UDP socket on " + where;
    switch (socketError) {
        case kWsaAddressInUse:
            NoteFailure(number, "%s; stop it or open this one on another local address",
                        tzl_reasons::PortTaken(port, where).c_str());
            return;
        case kWsaAddressNotAvailable:
            NoteFailure(number, "%s", tzl_reasons::NotThisComputers(where, ThisComputersAddresses()).c_str());
            return;
        case kWsaAccessDenied:
            NoteFailure(number, "%s", tzl_reasons::PrivilegedPort(port).c_str());
            return;
        default:
            NoteFailure(number, "%s could not be opened: %s", what.c_str(), SystemWords(socketError).c_str());
    }
}

void NoteDataPortFailure(int socketError, uint32_t local) {
    int number = os::ToErrnoValue(socketError);
    // Handled first, because a refused port has nothing to do with the group or its route.
    if (socketError == kWsaAccessDenied) {
        NoteFailure(number, "no frames can arrive: %s", tzl_reasons::PrivilegedPort(TZL_DATA_PORT).c_str());
        return;
    }
    NoteFailure(number, "cannot join group %s on %s to receive frames (%s): %s", TZL_MULTICAST_GROUP,
                Dotted(local).c_str(), SystemWords(socketError).c_str(),
                tzl_reasons::NoMulticastRoute(TZL_MULTICAST_GROUP, TZL_DATA_PORT, "the local address").c_str());
}

void NoteUnresolvedName(const char* role, const char* name) {
    // The number here is the resolver's code, not an errno as for socket failures.
    NoteFailure(EAI_NONAME,
                "the %s \"%s\" does not resolve to an IPv4 address: check its spelling and this computer's name "
                "service, or give a dotted address (e.g. 127.0.0.1)",
                role, name ? name : "");
}

void NoteNotDotted(const char* text) {
    // Number 0, since no system call failed: the text itself was not accepted.
    NoteFailure(0,
                "the local address \"%s\" is not a dotted IPv4 address: give this computer's address as four "
                "dotted numbers (one of: %s), or 0.0.0.0 for all",
                text ? text : "(null)", ThisComputersAddresses().c_str());
}

}  // namespace tzl
