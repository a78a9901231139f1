// Host-name lookups of the server's address.  A lookup thread shares a
// small record with its client instead of the client itself, so that
// neither Exit nor the destructor waits for a resolver: the client detaches
// from the record, and the thread ends on its own and frees it.  At most one
// lookup of a client is in flight; a finished one is remembered, so that a
// lookup starts only when the server's address changed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "TirzelLib.h"

class ClientImpl;

namespace tzl {

// The reverse lookup the threads call; replaceable so that a hanging
// resolver can be played.  Not exported.
using ReverseLookupFunction = bool (*)(uint32_t address, char* name, size_t capacity);
extern std::atomic<ReverseLookupFunction> reverseLookup;
// Lookup threads of all clients that have not yet ended.
int LookupThreadsRunning();

class HostLookup {
public:
    // Null when it cannot be allocated (the client then has no host names).
    static HostLookup* Create(ClientImpl* client);
    // Called by the client's destructor: no lookup writes into it afterwards.
    void Detach();
    // Wants the name of address.  True, with the name copied out, when it is
    // known already; else a lookup thread runs (unless one is running: it
    // looks the address up next) and stores the name in the client.
    bool Want(uint32_t address, char name[TZL_MAX_NAMELENGTH]);

private:
    explicit HostLookup(ClientImpl* client) : client_(client) {}
    static void Run(void* record);
    bool StartThreadLocked();
    void Release();
    // Looks up `wanted_` until it stays unchanged; stores each name found.
    void LookUpWhileWanted();

    std::mutex mutex_;
    ClientImpl* client_;
    std::atomic<int> holders_{1};  // the client, and the thread while it runs
    uint32_t wanted_ = 0;
    bool running_ = false;
    bool known_ = false;
    uint32_t knownAddress_ = 0;
    char knownName_[TZL_MAX_NAMELENGTH] = {};
};

}  // namespace tzl
