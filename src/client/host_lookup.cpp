// Host-name lookup threads that never hold up the client's teardown.
#include "client/host_lookup.h"

#include <cstring>
#include <new>

#include "client/client_impl.h"
#include "helpers/platform.h"
#include "helpers/trace.h"

namespace tzl {

// Turns a server address into a host name on a detached thread. Want answers from the remembered
// name or starts Run, whose loop delivers each name through StoreHostName. Both sides meet under
// mutex_, which is released while the resolver works; holders_ lets whichever of client and thread
// finishes last delete the record.
std::atomic<ReverseLookupFunction> reverseLookup{&os::ReverseLookup};

namespace {
std::atomic<int> lookupThreads{0};
}  // namespace

int LookupThreadsRunning() { return lookupThreads.load(); }

HostLookup* HostLookup::Create(ClientImpl* client) { return new (std::nothrow) HostLookup(client); }

void HostLookup::Detach() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The thread stores names with mutex_ held, so taking it here also waits out a store in
        // progress.
        client_ = nullptr;
    }
    Release();
}

void HostLookup::Release() {
    if (holders_.fetch_sub(1) == 1) delete this;
}

bool HostLookup::Want(uint32_t address, char name[TZL_MAX_NAMELENGTH]) {
    bool started;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wanted_ = address;
        if (running_) return false;  // the running thread looks the new address up next
        if (known_ && knownAddress_ == address) {
            std::memcpy(name, knownName_, TZL_MAX_NAMELENGTH);
            return true;
        }
        started = StartThreadLocked();
    }
    if (!started) Tracef(TZL_LEVEL_ERROR, "Unable to get HostHost name information");
    return false;
}

// Caller holds mutex_.
bool HostLookup::StartThreadLocked() {
    os::Thread thread;
    // Counted before the start, because the new thread may run to its end before StartThread
    // returns.
    holders_.fetch_add(1);
    lookupThreads.fetch_add(1);
    running_ = true;
    if (os::StartThread(&thread, &HostLookup::Run, this)) {
        os::DetachThread(&thread);
        return true;
    }
    running_ = false;
    lookupThreads.fetch_sub(1);
    holders_.fetch_sub(1);  // the client still holds the record
    return false;
}

void HostLookup::Run(void* record) {
    static_cast<HostLookup*>(record)->LookUpWhileWanted();
    static_cast<HostLookup*>(record)->Release();
    // The record may be gone by now; only the global counter is touched.
    lookupThreads.fetch_sub(1);
}

void HostLookup::LookUpWhileWanted() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        uint32_t address = wanted_;
        lock.unlock();
        char name[TZL_MAX_NAMELENGTH] = {};
        bool found = reverseLookup.load()(address, name, sizeof name);
        // Traced with no lock held: the message handler may destroy the client.
        if (!found) Tracef(TZL_LEVEL_ERROR, "Unable to get HostHost name information");
        lock.lock();
        if (found) {
            known_ = true;
            knownAddress_ = address;
            std::memcpy(knownName_, name, sizeof knownName_);
            if (client_) client_->StoreHostName(address, name);
        }
        // If wanted_ moved from A to B during the lookup of A, the loop goes round for B. A failed
        // lookup is not retried here.
        if (wanted_ == address || !client_) break;
    }
    // Cleared under the same lock as the check above, so Want cannot leave an address to a thread
    // that is ending.
    running_ = false;
}

}  // namespace tzl
