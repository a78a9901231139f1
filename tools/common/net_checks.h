// Checks a tool makes before it starts a client or a server, so that a bad
// address, a taken port or a missing privilege ends with a message that
// names the fix instead of a silent thread failure.
#pragma once

#include <string>

#include <TirzelLib.h>

namespace tools {

// Every tool uses one rule for its addresses: --local defaults to this
// address (loopback: a server and its clients on this computer work with no
// option at all), and --server defaults to the --local address.  Across a
// network, name this computer's interface with --local and the server with
// --server.
constexpr char kDefaultLocalAddress[] = "127.0.0.1";

struct CheckResult {
    int exitCode = 0;
    std::string message;
    bool Ok() const { return exitCode == 0; }
};

// A local address is dotted IPv4 text; "" picks this computer's first address.
// On success *dotted holds the address that will be used.
CheckResult ResolveLocalAddress(const std::string& text, std::string* dotted);
// A server is dotted IPv4 text or a host name; "" means this computer.
CheckResult CheckServerAddress(const std::string& text);

// The address belongs to this computer (a socket can be bound to it).
CheckResult CheckLocalAddressUsable(const std::string& dotted);
// Nothing else answers on the command port of that address.
CheckResult CheckCommandPortFree(const std::string& dotted);
// This process may receive the group's datagrams on the data port there.
CheckResult CheckDataPortOpen(const std::string& dotted);

std::string ThisComputersAddresses();
std::string PrivilegedPortHelp();
std::string NoMulticastRouteHelp(const std::string& local);
std::string NoServerHelp(const std::string& server);

// Converts dotted text into a network-order address; false if malformed.
bool ParseDotted(const std::string& text, in_addr* address);
void CloseSocket(unsigned int socket);

}  // namespace tools
