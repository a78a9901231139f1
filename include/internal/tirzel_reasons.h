// Why a socket of this system could not be opened, in the words a user
// reads: the one wording that the library (tzl_last_error_text) and the
// tools (their start-up checks) both print, so that a taken port or an
// address that is not this computer's reads the same everywhere.  Each
// text names the address or port and the reason; the caller adds the fix
// that fits it (a library call or a command-line option).
#pragma once

#include <string>

namespace tzl_reasons {

inline std::string PortTaken(int port, const std::string& dotted) {
    return "UDP port " + std::to_string(port) + " on " + dotted + " is taken: another server runs there";
}

// addresses: this computer's, as a list to choose from.
inline std::string NotThisComputers(const std::string& dotted, const std::string& addresses) {
    return dotted + " is not an address of this computer; use one of: " + addresses + ", or 0.0.0.0 for all";
}

inline std::string PrivilegedPort(int port) {
    return "UDP port " + std::to_string(port) +
           " is privileged: run as root, grant the program CAP_NET_BIND_SERVICE (sudo setcap "
           "cap_net_bind_service=+ep <program>), or lower the limit (sudo sysctl net.ipv4.ip_unprivileged_port_start=" +
           std::to_string(port) + ")";
}

// how: how the user names the interface ("--local <its address>", "the local address").
inline std::string NoMulticastRoute(const std::string& group, int port, const std::string& how) {
    return "no multicast route. Name the interface with " + how +
           ", or add a route (sudo ip route add 224.0.0.0/4 dev <interface>), and let UDP to " + group + ":" +
           std::to_string(port) + " through the firewall";
}

}  // namespace tzl_reasons
