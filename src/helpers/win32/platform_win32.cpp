// Win32 implementation of the platform layer: Windows Sockets 2.2, Win32
// threads and auto-reset events.  Socket error codes are Windows Sockets
// codes already and come straight from WSAGetLastError.
//
// A thread blocked in recvfrom is woken by closing its socket, so
// InterruptReceive closes the socket and remembers the handle; the owner's
// later CloseSocket of that handle then does nothing.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "helpers/platform.h"
#include "helpers/socket_common.h"

namespace tzl {
namespace os {

namespace {

// Windows Sockets codes lie in this range; everything else is no socket error.
constexpr int kFirstSocketError = 10000;
constexpr int kLastSocketError = 11999;

SOCKET Native(Socket s) { return static_cast<SOCKET>(s); }

// Keeps the calling thread's socket error across the bookkeeping that follows a failed call.
class ErrorKeeper {
public:
    ErrorKeeper() : code_(WSAGetLastError()) {}
    ~ErrorKeeper() { WSASetLastError(code_); }
    ErrorKeeper(const ErrorKeeper&) = delete;
    ErrorKeeper& operator=(const ErrorKeeper&) = delete;

private:
    int code_;
};

// Handles closed by InterruptReceive whose owner has not called CloseSocket
// yet, and fresh sockets that were handed one of those values: they stay
// open (unused) so that a value never names two live sockets of ours.
struct InterruptedSockets {
    SRWLOCK lock = SRWLOCK_INIT;
    std::vector<Socket> closed;
    std::vector<Socket> parked;
};

InterruptedSockets& Interrupted() {
    static InterruptedSockets sockets;
    return sockets;
}

class Locked {
public:
    Locked() : sockets_(Interrupted()) { AcquireSRWLockExclusive(&sockets_.lock); }
    ~Locked() { ReleaseSRWLockExclusive(&sockets_.lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    InterruptedSockets* operator->() { return &sockets_; }

private:
    InterruptedSockets& sockets_;
};

bool Contains(const std::vector<Socket>& list, Socket s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

bool Remove(std::vector<Socket>* list, Socket s) {
    auto it = std::find(list->begin(), list->end(), s);
    if (it == list->end()) return false;
    list->erase(it);
    return true;
}

bool WasInterrupted(Socket s) {
    Locked sockets;
    return Contains(sockets->closed, s);
}

using common::MakeAddress;
using common::OptionOf;

}  // namespace

int ToSocketErrorCode(int nativeError) {
    return nativeError >= kFirstSocketError && nativeError <= kLastSocketError ? nativeError : 0;
}

int StartSockets() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
}

void StopSockets() { WSACleanup(); }

int LastSocketError() { return WSAGetLastError(); }

// ---- UDP sockets ----

Socket OpenUdpSocket() {
    for (;;) {
        SOCKET native = socket(AF_INET, SOCK_DGRAM, 0);
        if (native == INVALID_SOCKET) return kInvalidSocket;
        Socket s = static_cast<Socket>(native);
        Locked sockets;
        if (!Contains(sockets->closed, s)) return s;
        sockets->parked.push_back(s);  // released by the CloseSocket still owed for this value
    }
}

int BindSocket(Socket s, uint32_t address, uint16_t port) {
    sockaddr_in sa = MakeAddress(address, port);
    return bind(Native(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : -1;
}

int SetIntOption(Socket s, Option option, int value) {
    int level, name;
    if (!OptionOf(option, &level, &name)) return -1;
    if (option == Option::MulticastTtl) {
        // Windows takes the time-to-live as a DWORD.
        DWORD ttl = static_cast<DWORD>(value);
        return setsockopt(Native(s), level, name, reinterpret_cast<const char*>(&ttl), sizeof ttl) == 0 ? 0 : -1;
    }
    return setsockopt(Native(s), level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0 ? 0
                                                                                                       : -1;
}

int GetIntOption(Socket s, Option option, int* value) {
    int level, name;
    if (!OptionOf(option, &level, &name)) return -1;
    int length = sizeof *value;
    return getsockopt(Native(s), level, name, reinterpret_cast<char*>(value), &length) == 0 ? 0 : -1;
}

int GrantedReceiveBuffer(Socket s, int* bytes) {
    // Windows reports the size as it was set.
    return GetIntOption(s, Option::ReceiveBuffer, bytes);
}

int JoinGroup(Socket s, uint32_t group, uint32_t localInterface) {
    ip_mreq request;
    std::memset(&request, 0, sizeof request);
    request.imr_multiaddr.s_addr = group;
    request.imr_interface.s_addr = localInterface;
    return setsockopt(Native(s), IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&request),
                      sizeof request) == 0
               ? 0
               : -1;
}

int SetMulticastInterface(Socket s, uint32_t localInterface) {
    in_addr iface;
    iface.s_addr = localInterface;
    return setsockopt(Native(s), IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&iface),
                      sizeof iface) == 0
               ? 0
               : -1;
}

uint32_t MulticastBindAddress(uint32_t group) {
    // A socket bound to a unicast address (or to the group) receives no group
    // datagrams here; one bound to every interface does.
    (void)group;
    return INADDR_ANY;
}

int SendTo(Socket s, const void* data, int length, uint32_t address, uint16_t port) {
    sockaddr_in sa = MakeAddress(address, port);
    int sent = sendto(Native(s), static_cast<const char*>(data), length, 0,
                      reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    return sent == SOCKET_ERROR ? -1 : sent;
}

int ReceiveFrom(Socket s, void* buffer, int capacity, uint32_t* address, uint16_t* port) {
    if (WasInterrupted(s)) return 0;
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    int length = sizeof sa;
    int n = recvfrom(Native(s), static_cast<char*>(buffer), capacity, 0, reinterpret_cast<sockaddr*>(&sa),
                     &length);
    if (n == SOCKET_ERROR) {
        ErrorKeeper keep;
        return WasInterrupted(s) ? 0 : -1;
    }
    if (address) *address = sa.sin_addr.s_addr;
    if (port) *port = ntohs(sa.sin_port);
    return n;
}

void InterruptReceive(Socket s) {
    if (s == kInvalidSocket) return;
    Locked sockets;
    if (Contains(sockets->closed, s)) return;
    // Recorded before the close so that the woken receive sees it.
    sockets->closed.push_back(s);
    closesocket(Native(s));
}

int CloseSocket(Socket s) {
    {
        Locked sockets;
        if (Remove(&sockets->closed, s)) {
            if (Remove(&sockets->parked, s)) closesocket(Native(s));
            return 0;
        }
    }
    return closesocket(Native(s)) == 0 ? 0 : -1;
}

// ---- Names and addresses ----

void ComputerName(char* name, size_t capacity) {
    if (capacity == 0) return;
    DWORD size = static_cast<DWORD>(std::min<size_t>(capacity, MAXDWORD));
    if (!GetComputerNameA(name, &size)) name[0] = '\0';
    name[capacity - 1] = '\0';
}

// ---- Threads ----

namespace {
struct ThreadStart {
    ThreadFunction function;
    void* argument;
};

DWORD WINAPI RunThread(LPVOID raw) {
    ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    start.function(start.argument);
    return 0;
}

HANDLE HandleOf(const Thread& thread) { return reinterpret_cast<HANDLE>(thread.native); }
}  // namespace

bool StartThread(Thread* thread, ThreadFunction function, void* argument) {
    auto* start = new (std::nothrow) ThreadStart{function, argument};
    if (!start) {
        thread->started = false;
        return false;
    }
    HANDLE handle = CreateThread(nullptr, 0, RunThread, start, 0, nullptr);
    if (!handle) {
        delete start;
        thread->started = false;
        return false;
    }
    thread->native = reinterpret_cast<uintptr_t>(handle);
    thread->started = true;
    return true;
}

void JoinThread(Thread* thread) {
    if (!thread->started) return;
    WaitForSingleObject(HandleOf(*thread), INFINITE);
    CloseHandle(HandleOf(*thread));
    thread->started = false;
    thread->native = 0;
}

void DetachThread(Thread* thread) {
    if (!thread->started) return;
    CloseHandle(HandleOf(*thread));
    thread->started = false;
    thread->native = 0;
}

bool IsCurrentThread(const Thread& thread) {
    return thread.started && GetThreadId(HandleOf(thread)) == GetCurrentThreadId();
}

void RaisePriority(Thread* thread) {
    if (thread->started) SetThreadPriority(HandleOf(*thread), THREAD_PRIORITY_ABOVE_NORMAL);
}

void SleepMs(int milliseconds) { Sleep(static_cast<DWORD>(std::max(0, milliseconds))); }

// ---- Event ----

// Unnamed, auto-reset, initially clear: every client has its own.
struct Event::State {
    HANDLE handle;
};

Event::Event() : state_(new State{CreateEventA(nullptr, FALSE, FALSE, nullptr)}) {}

Event::~Event() {
    if (state_->handle) CloseHandle(state_->handle);
    delete state_;
}

void Event::Set() { SetEvent(state_->handle); }

void Event::Reset() { ResetEvent(state_->handle); }

bool Event::Wait(int milliseconds) {
    return WaitForSingleObject(state_->handle, static_cast<DWORD>(std::max(0, milliseconds))) == WAIT_OBJECT_0;
}

}  // namespace os
}  // namespace tzl
