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

#include <cstdlib>
#include <cstring>

#include "helpers/platform.h"
#include "helpers/socket_common.h"

namespace tzl {
namespace os {

uint32_t DottedToAddress(const char* text) { return text ? inet_addr(text) : INADDR_NONE; }

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// One part: a C-style number (0x hex, 0 octal, else decimal) of at most 32 bits.
bool ParsePart(const char** text, uint32_t* value) {
    // strtoull would itself skip white space and take a sign, so a part must start with a digit.
    if (!IsDigit(**text)) return false;
    char* end = nullptr;
    unsigned long long parsed = std::strtoull(*text, &end, 0);
    // A number too big for strtoull comes back as its largest value, so it fails here too.
    if (parsed > 0xFFFFFFFFull) return false;
    *value = static_cast<uint32_t>(parsed);
    *text = end;
    return true;
}

}  // namespace

bool ParseNumericAddress(const char* text, uint32_t* address) {
    if (!text) return false;
    uint32_t parts[4];
    int count = 0;
    const char* p = text;
    for (;;) {
        if (!ParsePart(&p, &parts[count])) return false;
        ++count;
        if (*p != '.') break;
        // A dot promises another part: refusing it after the fourth keeps count within parts, and
        // each part before the last must fit one byte.
        if (count == 4 || parts[count - 1] > 0xFF) return false;
        ++p;
    }
    if (*p != '\0' && !IsSpace(*p)) return false;
    // The last part fills the bytes that the others left.
    static const uint32_t kLastPartMax[] = {0xFFFFFFFFu, 0xFFFFFFu, 0xFFFFu, 0xFFu};
    uint32_t last = parts[count - 1];
    if (last > kLastPartMax[count - 1]) return false;
    uint32_t host = last;
    // "10.1.515" has count 3, so 515 (0x0203) may use 16 bits; 10 shifts by 24 and 1 by 16, giving
    // 10.1.2.3.
    for (int i = 0; i < count - 1; ++i) host |= parts[i] << (24 - 8 * i);
    *address = htonl(host);
    return true;
}

int ResolveHost(const char* name, uint32_t* addresses, int capacity) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    // Naming one socket type keeps the resolver from listing an address once per type.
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
    // NI_NAMEREQD makes an address without a name fail instead of returning its digits as text.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return false;
    // With no room the answer is still true, and capacity - 1 below cannot wrap; a longer name is
    // cut to fit.
    if (capacity == 0) return true;
    size_t length = std::strlen(host);
    if (length > capacity - 1) length = capacity - 1;
    std::memcpy(name, host, length);
    name[length] = '\0';
    return true;
}

}  // namespace os
}  // namespace tzl
