// TirzelHelper's socket and address utilities, built on the platform layer.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "helpers/platform.h"
#include "helpers/trace.h"
#include "tirzel.h"  // the release's version numbers, shared with the C interface

bool TirzelHelper::bWinsockInitialized = false;

namespace {

constexpr int kLargeReceiveBuffer = 1048576;
constexpr int kMulticastTtl = 2;
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

unsigned int FailAndClose(tzl::os::Socket s) {
    TirzelHelper::ProcessSocketError();
    tzl::os::CloseSocket(s);
    return TZL_INVALID_SOCKET;
}

uint32_t AddressOf(unsigned long address) { return static_cast<uint32_t>(address); }

// Reads "%d.%d.%d.%d" as formatted input does: white space and a sign may
// precede each number, a dot must follow each of the first three directly,
// and anything after the fourth is ignored.
bool ScanFourNumbers(const char* text, long numbers[4]) {
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        while (std::isspace(static_cast<unsigned char>(*p))) ++p;
        bool negative = false;
        if (*p == '+' || *p == '-') negative = *p++ == '-';
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
        long value = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            if (value < 100000) value = value * 10 + (*p - '0');  // anything this big is out of range
            ++p;
        }
        numbers[i] = negative ? -value : value;
        if (i < 3 && *p++ != '.') return false;
    }
    return true;
}

}  // namespace

int TirzelHelper::TirzelVersion(unsigned char version[4]) {
    if (!version) return 0;
    version[0] = TZL_VERSION_MAJOR;
    version[1] = TZL_VERSION_MINOR;
    version[2] = TZL_VERSION_PATCH;
    version[3] = 0;
    return 0;
}

int TirzelHelper::InitializeWinsock() {
    if (tzl::LoadShared(bWinsockInitialized)) return 0;
    int result = tzl::os::StartSockets();
    if (result == 0) tzl::StoreShared(bWinsockInitialized, true);
    return result;
}

int TirzelHelper::ConvertToIPAddress(const char* name, in_addr* address) {
    if (!address) return -1;
    if (!name || !*name) {
        address->s_addr = kAllOnes;
        return 0;
    }
    uint32_t resolved = 0;
    if (std::isalpha(static_cast<unsigned char>(name[0]))) {
        if (tzl::os::ResolveHost(name, &resolved, 1) < 1) return -1;
    } else if (!tzl::os::ParseNumericAddress(name, &resolved)) {
        // A numeric address stands for itself: no reverse lookup, which would
        // reject servers without a DNS name and stall when no DNS answers.
        return -1;
    }
    address->s_addr = resolved;
    return 0;
}

int TirzelHelper::GetAllOfMyAddresses(unsigned long addresses[], int capacity) {
    char name[128];
    tzl::os::ComputerName(name, sizeof name);
    uint32_t found[64];
    int count = tzl::os::ResolveHost(name, found, 64);
    if (count < 0) return -1;
    if (!addresses || capacity <= 0) return 0;
    if (count > capacity) count = capacity;
    for (int i = 0; i < count; ++i) addresses[i] = found[i];
    return count;
}

int TirzelHelper::GetIPs(unsigned long* addresses, int capacity) {
    return GetAllOfMyAddresses(addresses, capacity);
}

int TirzelHelper::IPAddress_LongToString(unsigned long address, char* text) {
    if (!text) return 0;
    uint32_t a = AddressOf(address);
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&a);
    return std::snprintf(text, 16, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

int TirzelHelper::IPAddress_StringToLong(const char* text, unsigned long* address) {
    long n[4];
    if (!text || !ScanFourNumbers(text, n)) return -1;
    for (long v : n)
        if (v < 0 || v > 255) return -1;
    unsigned char bytes[4] = {static_cast<unsigned char>(n[0]), static_cast<unsigned char>(n[1]),
                              static_cast<unsigned char>(n[2]), static_cast<unsigned char>(n[3])};
    uint32_t packed;
    std::memcpy(&packed, bytes, 4);
    if (address) *address = packed;
    return static_cast<int>(packed);
}

unsigned int TirzelHelper::Socket_CreateForBroadcasting(unsigned long address, unsigned short port) {
    tzl::os::Socket s = tzl::os::OpenUdpSocket();
    if (s == tzl::os::kInvalidSocket) {
        ProcessSocketError();
        return TZL_INVALID_SOCKET;
    }
    if (tzl::os::BindSocket(s, AddressOf(address), port) != 0 ||
        tzl::os::SetIntOption(s, tzl::os::Option::Broadcast, 1) != 0)
        return FailAndClose(s);
    return s;
}

unsigned int TirzelHelper::Socket_CreateLargeMultiCast(in_addr local, int port, in_addr group) {
    tzl::os::Socket s = tzl::os::OpenUdpSocket();
    if (s == tzl::os::kInvalidSocket) {
        ProcessSocketError();
        return TZL_INVALID_SOCKET;
    }
    // Several receivers on one host share the data port; and a socket bound
    // to a unicast address would get no group datagrams, so bind where the
    // platform delivers the group and take the membership on the local interface.
    uint16_t hostPort = static_cast<uint16_t>(port & 0xFFFF);
    if (tzl::os::SetIntOption(s, tzl::os::Option::ReuseAddress, 1) != 0 ||
        tzl::os::BindSocket(s, tzl::os::MulticastBindAddress(group.s_addr), hostPort) != 0 ||
        tzl::os::JoinGroup(s, group.s_addr, local.s_addr) != 0)
        return FailAndClose(s);
    if (tzl::os::SetIntOption(s, tzl::os::Option::MulticastTtl, kMulticastTtl) != 0)
        ProcessSocketError();
    tzl::os::SetIntOption(s, tzl::os::Option::ReceiveBuffer, kLargeReceiveBuffer);
    int granted = 0;
    if (tzl::os::GrantedReceiveBuffer(s, &granted) == 0 && granted != kLargeReceiveBuffer)
        tzl::Tracef(2, "ReceiveBuffer size = %d", granted);
    return s;
}

int TirzelHelper::SendToAddress(unsigned int socket, unsigned short port, in_addr destination,
                                const char* data, int length) {
    if (socket == TZL_INVALID_SOCKET) return 0;
    int sent = tzl::os::SendTo(socket, data, length, destination.s_addr, port);
    if (sent < 0) {
        std::printf("\nServer: broadcast sendto() failed with error = %d.\n", tzl::os::LastSocketError());
        std::fflush(stdout);
        ProcessSocketError();
        return -1;
    }
    return sent;
}

int TirzelHelper::Broadcast(unsigned int socket, unsigned short port, const char* data, int length) {
    if (socket == TZL_INVALID_SOCKET) return 0;
    int sent = tzl::os::SendTo(socket, data, length, kAllOnes, port);
    if (sent < 0) {
        ProcessSocketError();
        return -1;
    }
    return sent;
}
