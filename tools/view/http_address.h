// The address the viewer's web server listens on: "ADDR:PORT" with a dotted
// IPv4 address, and the check that it can be bound, naming the fix if not.
#pragma once

#include <string>
#include <vector>

#include "net_checks.h"

namespace view {

struct HttpAddress {
    std::string host = "127.0.0.1";
    int port = 8080;
    // Further names the page is opened by (--allow-host), beside the
    // address itself and localhost.
    std::vector<std::string> hostNames;
    // What to open in a browser on this computer (all interfaces include loopback).
    std::string Url() const {
        return "http://" + (AllInterfaces() ? std::string("127.0.0.1") : host) + ":" + std::to_string(port) + "/";
    }
    bool AllInterfaces() const { return host == "0.0.0.0"; }
};

// Reads "ADDR:PORT"; on failure the result says what is wrong.
tools::CheckResult ParseHttpAddress(const std::string& text, HttpAddress* address);
// Whether a request's Host header names this server: "localhost", one of
// `names` (either without regard to case), or the address the connection
// came in on, each with or without a port.  A page of another site that
// reaches the port by DNS rebinding still sends its own name, so it is
// refused.
bool HostAllowed(const std::string& host, const std::string& localAddress, const std::vector<std::string>& names);
// Binds a listening socket there and closes it again: a taken port or an
// address of another computer is reported with the fix.
tools::CheckResult CheckHttpBind(const HttpAddress& address);

}  // namespace view
