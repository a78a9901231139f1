// Starts Windows Sockets before any test runs, as every application must
// before its first socket call; the library's own start-up stays balanced.
#include <winsock2.h>

#include <cstdio>
#include <cstdlib>

namespace {

const bool socketsStarted = [] {
    WSADATA data;
    int result = WSAStartup(MAKEWORD(2, 2), &data);
    if (result != 0) {
        std::fprintf(stderr, "WSAStartup failed: %d\n", result);
        std::exit(1);
    }
    return true;
}();

}  // namespace
