/*
 * Reads and checks the address the web server is to listen on, and decides which host names a
 * request may carry. ParseHttpAddress turns the option's text into an address, and CheckHttpBind
 * then tries it out with a socket of its own, so that a failure can be explained with advice on
 * what to change. HostAllowed is independent of both and works on the host text alone.
 */
#include "http_address.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "exit_codes.h"

namespace view {
namespace {

tools::CheckResult Usage(const std::string& message) { return {tools::kExitUsage, message}; }

// Turns the system's error number into a message that names a way out, where possible as an option
// ready to type.
tools::CheckResult BindFailure(const HttpAddress& address, int error) {
    std::string where = address.host + ":" + std::to_string(address.port);
    switch (error) {
    case EADDRINUSE:
        return Usage("cannot listen on " + where + ": the port is taken; stop the program that uses it or choose "
                     "another port with --http " + address.host + ":" + std::to_string(address.port + 1));
    case EADDRNOTAVAIL:
        return Usage("cannot listen on " + where + ": " + address.host + " is not an address of this computer; "
                     "use --http 127.0.0.1:" + std::to_string(address.port) + " or one of: " +
                     tools::ThisComputersAddresses());
    case EACCES:
        return Usage("cannot listen on " + where + ": ports below 1024 need root; choose a port above 1023 with "
                     "--http " + address.host + ":8080");
    default:
        return Usage("cannot listen on " + where + ": " + std::strerror(error) + "; choose another with --http ADDR:PORT");
    }
}

// The web server binds with SO_REUSEPORT alone, so its closed connections
// linger in TIME_WAIT in a way that fails a plain bind for a minute.  The
// port is taken only when something accepts connections there.
bool SomethingListens(const HttpAddress& address) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Without a socket nothing can be probed, so the port keeps counting as taken.
    if (fd < 0) return true;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(address.port));
    // The all-interfaces address is no real destination; a listener on it can be reached through
    // loopback.
    tools::ParseDotted(address.AllInterfaces() ? "127.0.0.1" : address.host, &where.sin_addr);
    bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    ::close(fd);
    return accepted;
}

std::string Lowered(std::string text) {
    // Taking unsigned char matters: tolower is undefined for negative values, which plain char can
    // give for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Empty text is not a number, so a host such as "localhost:" is refused.
bool AllDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

// The port must be digits but is not compared with anything: "LocalHost:8080" is checked as
// "localhost". A bracketed IPv6 host such as "[::1]:80" fails, because the text after its first
// colon is not all digits.
bool HostAllowed(const std::string& host, const std::string& localAddress, const std::vector<std::string>& names) {
    std::size_t colon = host.find(':');
    if (colon != std::string::npos && !AllDigits(host.substr(colon + 1))) return false;
    std::string name = Lowered(host.substr(0, colon));
    if (name.empty()) return false;
    if (name == "localhost" || name == localAddress) return true;
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& allowed) { return Lowered(allowed) == name; });
}

tools::CheckResult ParseHttpAddress(const std::string& text, HttpAddress* address) {
    std::size_t colon = text.rfind(':');
    in_addr parsed{};
    if (colon == std::string::npos || !tools::ParseDotted(text.substr(0, colon), &parsed))
        return Usage("--http takes ADDR:PORT with a dotted IPv4 address, e.g. 127.0.0.1:8080 (got \"" + text + "\")");
    std::string portText = text.substr(colon + 1);
    char* end = nullptr;
    // strtol is skipped for empty text, leaving `end` null; the test below checks for that case
    // first, before it reads through `end`. A number too big for long comes back as the largest
    // one and fails the range check.
    long port = portText.empty() ? 0 : std::strtol(portText.c_str(), &end, 10);
    if (portText.empty() || *end != '\0' || port < 1 || port > 65535)
        return Usage("--http: the port must be a number from 1 to 65535 (got \"" + portText + "\")");
    // The result is written only after both parts have passed, so a refused text leaves the
    // caller's address as it was.
    address->host = text.substr(0, colon);
    address->port = static_cast<int>(port);
    return {};
}

tools::CheckResult CheckHttpBind(const HttpAddress& address) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {tools::kExitFailure, std::string("cannot make a socket: ") + std::strerror(errno)};
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);  // as the web server does
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(address.port));
    tools::ParseDotted(address.host, &where.sin_addr);
    int error = 0;
    // Listening is tried as well, since with SO_REUSEADDR a bind can succeed on a port where only
    // listen reports the conflict. The error number is saved before close can change it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, 1) != 0) error = errno;
    ::close(fd);
    // Lingering closed connections can cause this error too, so it counts only if something really
    // answers on the port.
    if (error == EADDRINUSE && !SomethingListens(address)) error = 0;
    return error ? BindFailure(address, error) : tools::CheckResult{};
}

}  // namespace view
