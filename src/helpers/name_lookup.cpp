// Address conversion and name lookups: the resolver calls are the same on
// POSIX and Windows Sockets, so both platforms build this one file.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include "helpers/platform.h"
#include "helpers/socket_common.h"

namespace tzl {
namespace os {

uint32_t DottedToAddress(const char* text) { return text ? inet_addr(text) : INADDR_NONE; }

bool ParseDottedQuad(const char* text, uint32_t* address) {
    if (!text) return false;
    in_addr parsed;
    if (inet_pton(AF_INET, text, &parsed) != 1) return false;
    *address = parsed.s_addr;
    return true;
}

int ResolveHost(const char* name, uint32_t* addresses, int capacity) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (!name || getaddrinfo(name, nullptr, &hints, &list) != 0 || !list) return -1;
    int count = 0;
    for (addrinfo* it = list; it && count < capacity; it = it->ai_next) {
        if (it->ai_family != AF_INET || it->ai_addrlen < sizeof(sockaddr_in)) continue;
        addresses[count++] = reinterpret_cast<const sockaddr_in*>(it->ai_addr)->sin_addr.s_addr;
    }
    freeaddrinfo(list);
    return count;
}

bool ReverseLookup(uint32_t address, char* name, size_t capacity) {
    sockaddr_in sa = common::MakeAddress(address, 0);
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return false;
    if (capacity == 0) return true;
    size_t length = std::strlen(host);
    if (length > capacity - 1) length = capacity - 1;
    std::memcpy(name, host, length);
    name[length] = '\0';
    return true;
}

}  // namespace os
}  // namespace tzl
