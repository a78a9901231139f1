/*
 * Checks addresses and ports before a tool starts its networking, and turns each failure into an
 * exit code with a message for the user. The socket checks open a real socket through the library
 * and close it at once, so an answer holds for the moment of the check. ResolveLocalAddress comes
 * first: it yields the dotted text that the socket checks parse without looking at the result.
 */
#include "net_checks.h"

#include <algorithm>

#include "exit_codes.h"
#include "internal/tirzel_reasons.h"
#include "library_messages.h"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <unistd.h>
#endif

namespace tools {
namespace {

CheckResult Fail(int exitCode, std::string message) {
    return CheckResult{exitCode, std::move(message)};
}

std::string Dotted(unsigned long address) {
    char text[16];
    TirzelHelper::IPAddress_LongToString(address, text);
    return text;
}

}  // namespace

// Insists on digits and exactly three dots before asking the library, so a short form such as
// "127.1" is refused. A null address means the caller wants only the verdict.
bool ParseDotted(const std::string& text, in_addr* address) {
    unsigned long value = 0;
    if (text.find_first_not_of("0123456789.") != std::string::npos) return false;
    if (std::count(text.begin(), text.end(), '.') != 3) return false;
    // The broadcast address has all 32 bits set, the same pattern as -1, so its text is let
    // through even when the call returns -1.
    if (TirzelHelper::IPAddress_StringToLong(text.c_str(), &value) == -1 &&
        text != "255.255.255.255")
        return false;
    if (address) address->s_addr = static_cast<in_addr_t>(value);
    return true;
}

// Windows socket handles are not file descriptors, so they need closesocket.
void CloseSocket(unsigned int socket) {
#if defined(_WIN32)
    closesocket(socket);
#else
    close(static_cast<int>(socket));
#endif
}

std::string ThisComputersAddresses() {
    unsigned long addresses[16];
    int count = TirzelHelper::GetAllOfMyAddresses(addresses, 16);
    if (count <= 0) return "none found";
    std::string list;
    for (int i = 0; i < count; ++i) list += (i ? ", " : "") + Dotted(addresses[i]);
    return list;
}

// Text given by the user is passed on as typed once it parses. On failure *dotted is left
// unchanged.
CheckResult ResolveLocalAddress(const std::string& text, std::string* dotted) {
    if (!text.empty()) {
        if (!ParseDotted(text, nullptr))
            return Fail(kExitUsage, "bad local address \"" + text +
                                        "\": give this computer's IPv4 address as four dotted numbers, e.g. 127.0.0.1");
        *dotted = text;
        return {};
    }
    unsigned long first = 0;
    if (TirzelHelper::GetAllOfMyAddresses(&first, 1) < 1)
        return Fail(kExitNetwork, "this computer's name resolves to no IPv4 address: pass --local <address>");
    *dotted = Dotted(first);
    return {};
}

CheckResult CheckServerAddress(const std::string& text) {
    if (text.empty()) return {};
    in_addr address{};
    // Text of digits and dots alone must be a full dotted address, so "10.0.0" is refused and not
    // tried as a host name. Anything else, such as "localhost", goes to the library's lookup,
    // where a nonzero result means failure.
    bool looksDotted = text.find_first_not_of("0123456789.") == std::string::npos;
    if (looksDotted ? !ParseDotted(text, &address) : TirzelHelper::ConvertToIPAddress(text.c_str(), &address) != 0)
        return Fail(kExitUsage, "bad server address \"" + text +
                                    "\": give the server's IPv4 address (e.g. 127.0.0.1) or a host name that resolves");
    return {};
}

CheckResult CheckLocalAddressUsable(const std::string& dotted) {
    in_addr address{};
    ParseDotted(dotted, &address);
    QuietMessages quiet;
    // Port 0 lets the system choose a free port, so a port in use cannot cause the failure and the
    // message can blame the address.
    unsigned int socket = TirzelHelper::Socket_CreateForBroadcasting(address.s_addr, 0);
    if (socket != TZL_INVALID_SOCKET) {
        CloseSocket(socket);
        return {};
    }
    return Fail(kExitNetwork, tzl_reasons::NotThisComputers(dotted, ThisComputersAddresses()));
}

CheckResult CheckCommandPortFree(const std::string& dotted) {
    in_addr address{};
    ParseDotted(dotted, &address);
    // Must exist before the socket is tried: its constructor clears the previous socket error and
    // stops the library's own message from being printed.
    QuietMessages quiet;
    unsigned int socket = TirzelHelper::Socket_CreateForBroadcasting(address.s_addr, TZL_COMMAND_PORT);
    if (socket != TZL_INVALID_SOCKET) {
        CloseSocket(socket);
        return {};
    }
    std::string error = quiet.LastSocketErrorName();
    if (error == "WSAEADDRINUSE")
        return Fail(kExitNetwork, tzl_reasons::PortTaken(TZL_COMMAND_PORT, dotted) +
                                      "; stop it or use another --local address");
    // The port number is written out here and in NoServerHelp, apart from TZL_COMMAND_PORT, so a
    // change of port has to reach all three.
    return Fail(kExitNetwork, "cannot open UDP port 1510 on " + dotted + " (" + error + ")");
}

CheckResult CheckDataPortOpen(const std::string& dotted) {
    in_addr local{}, group{};
    ParseDotted(dotted, &local);
    ParseDotted(TZL_MULTICAST_GROUP, &group);
    QuietMessages quiet;
    // Goes through the group join as well as the port, so a missing multicast route shows up here
    // too.
    unsigned int socket = TirzelHelper::Socket_CreateLargeMultiCast(local, TZL_DATA_PORT, group);
    if (socket != TZL_INVALID_SOCKET) {
        CloseSocket(socket);
        return {};
    }
    std::string error = quiet.LastSocketErrorName();
    // A refused privilege gets its own exit code and advice; other errors are reported by name
    // with the routing help.
    if (error == "WSAEACCES") return Fail(kExitPermission, "cannot receive: " + PrivilegedPortHelp());
    return Fail(kExitNetwork, "cannot join group 225.1.1.1 on " + dotted + " (" + error + "): " +
                                  NoMulticastRouteHelp(dotted));
}

std::string PrivilegedPortHelp() { return tzl_reasons::PrivilegedPort(TZL_DATA_PORT); }

std::string NoMulticastRouteHelp(const std::string& local) {
    return tzl_reasons::NoMulticastRoute(TZL_MULTICAST_GROUP, TZL_DATA_PORT, "--local <its address> (now " + local + ")");
}

std::string NoServerHelp(const std::string& server) {
    return "no server answered at " + (server.empty() ? std::string("this computer") : server) +
           " (UDP port 1510). Check that the server runs, that --server names it, that --local is "
           "an interface on its network, and that the firewall lets UDP 1510 through";
}

}  // namespace tools
