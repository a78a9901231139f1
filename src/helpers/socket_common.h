// What the POSIX and Windows socket interfaces share: the IPv4 address
// record and the option numbers.  Included by the per-OS files only, after
// their own socket headers.
#pragma once

#include <cstring>

#include "helpers/platform.h"

namespace tzl {
namespace os {
namespace common {

inline sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = address;
    return sa;
}

inline bool OptionOf(Option option, int* level, int* name) {
    switch (option) {
        case Option::Broadcast: *level = SOL_SOCKET; *name = SO_BROADCAST; return true;
        case Option::ReuseAddress: *level = SOL_SOCKET; *name = SO_REUSEADDR; return true;
        case Option::ReceiveBuffer: *level = SOL_SOCKET; *name = SO_RCVBUF; return true;
        case Option::MulticastTtl: *level = IPPROTO_IP; *name = IP_MULTICAST_TTL; return true;
    }
    return false;
}

}  // namespace common
}  // namespace os
}  // namespace tzl
