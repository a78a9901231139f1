// Win32 implementation of the platform layer: Windows Sockets 2.2, Win32
// threads and auto-reset events.  Socket error codes are Windows Sockets
// codes already and come straight from WSAGetLastError.
//
// Each socket has two events: one the socket sets when a datagram can be
// read (WSAEventSelect), and one InterruptReceive sets.  A receive waits for
// either, so a blocked reader is woken without its handle being freed: the
// handle stays the socket's until the owner has joined the reader and calls
// CloseSocket, and can never name a socket the application opened meanwhile.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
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

// The events of one socket: `readable` is set by the socket (and makes it
// non-blocking), `wake` by InterruptReceive, which also sets `interrupted`
// for good.  The record lives from OpenUdpSocket to CloseSocket.
struct SocketEvents {
    Socket socket;
    HANDLE readable;
    HANDLE wake;
    std::atomic<bool> interrupted{false};
};

struct SocketTable {
    SRWLOCK lock = SRWLOCK_INIT;
    std::vector<SocketEvents*> entries;
};

SocketTable& Sockets() {
    static SocketTable table;
    return table;
}

class Locked {
public:
    Locked() : table_(Sockets()) { AcquireSRWLockExclusive(&table_.lock); }
    ~Locked() { ReleaseSRWLockExclusive(&table_.lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    SocketTable* operator->() { return &table_; }

private:
    SocketTable& table_;
};

SocketEvents* FindEvents(Socket s) {
    Locked table;
    for (SocketEvents* e : table->entries)
        if (e->socket == s) return e;
    return nullptr;
}

bool Register(SocketEvents* events) {
    Locked table;
    try {
        table->entries.push_back(events);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

SocketEvents* Unregister(Socket s) {
    Locked table;
    for (auto it = table->entries.begin(); it != table->entries.end(); ++it)
        if ((*it)->socket == s) {
            SocketEvents* removed = *it;
            table->entries.erase(it);
            return removed;
        }
    return nullptr;
}

void ReleaseEvents(SocketEvents* events) {
    if (events->readable) CloseHandle(events->readable);
    if (events->wake) CloseHandle(events->wake);
    delete events;
}

// Gives up a socket that could not be set up, keeping the reason.
Socket Abandon(SOCKET native, SocketEvents* events, int reason) {
    closesocket(native);
    if (events) ReleaseEvents(events);
    WSASetLastError(reason);
    return kInvalidSocket;
}

using common::MakeAddress;
using common::OptionOf;

}  // namespace

int ToSocketErrorCode(int nativeError) {
    return nativeError >= kFirstSocketError && nativeError <= kLastSocketError ? nativeError : 0;
}

// Windows socket errors have no errno; callers report 0.
int ToErrnoValue(int) { return 0; }

// Windows stamps no datagram; ReceiveFrom stamps when it returns.
bool EnableReceiveStamps(Socket) { return false; }

int64_t MonotonicNs() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    int64_t ticks = static_cast<int64_t>(now.QuadPart);
    return ticks / frequency * 1000000000 + ticks % frequency * 1000000000 / frequency;
}

int StartSockets() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
}

void StopSockets() { WSACleanup(); }

int LastSocketError() { return WSAGetLastError(); }

// ---- UDP sockets ----

Socket OpenUdpSocket() {
    // Not inherited by child processes, as POSIX sockets are made close-on-exec.
    SOCKET native = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (native == INVALID_SOCKET) return kInvalidSocket;
    // A reply that hits a closed port must not fail the next receive.
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(native, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
    auto* events = new (std::nothrow) SocketEvents;
    if (!events) return Abandon(native, nullptr, WSAENOBUFS);
    events->socket = static_cast<Socket>(native);
    events->readable = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    events->wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!events->readable || !events->wake) return Abandon(native, events, WSAENOBUFS);
    if (WSAEventSelect(native, events->readable, FD_READ) != 0) return Abandon(native, events, WSAGetLastError());
    if (!Register(events)) return Abandon(native, events, WSAENOBUFS);
    return events->socket;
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
    for (;;) {
        int sent = sendto(Native(s), static_cast<const char*>(data), length, 0,
                          reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        if (sent != SOCKET_ERROR) return sent;
        if (WSAGetLastError() != WSAEWOULDBLOCK) return -1;
        // The socket is non-blocking for its receive event: wait for room
        // as a blocking send would.
        WSAPOLLFD writable{Native(s), POLLWRNORM, 0};
        if (WSAPoll(&writable, 1, -1) < 0) return -1;
    }
}

// Receives without blocking while datagrams are queued: one recvfrom each.
// Only when none is, the readiness event is cleared and the receive tried
// once more (a datagram that came in between is taken, a later one sets the
// event), and then the thread waits for a datagram or for its wake-up.
int ReceiveFrom(Socket s, void* buffer, int capacity, uint32_t* address, uint16_t* port, int64_t* arrivalNs) {
    SocketEvents* events = FindEvents(s);
    if (!events) {
        WSASetLastError(WSAENOTSOCK);
        return -1;
    }
    bool eventCleared = false;
    for (;;) {
        if (events->interrupted.load()) return 0;
        sockaddr_in sa;
        std::memset(&sa, 0, sizeof sa);
        int length = sizeof sa;
        int n = recvfrom(Native(s), static_cast<char*>(buffer), capacity, 0, reinterpret_cast<sockaddr*>(&sa),
                         &length);
        int error = n == SOCKET_ERROR ? WSAGetLastError() : 0;
        // An earlier send of ours hit a closed port: no failure of this
        // receive (should that report not have been switched off).
        if (error == WSAECONNRESET) continue;
        // A datagram longer than the buffer: the buffer holds its start, as
        // POSIX delivers it.
        if (error == WSAEMSGSIZE) n = capacity;
        if (n != SOCKET_ERROR) {
            if (address) *address = sa.sin_addr.s_addr;
            if (port) *port = ntohs(sa.sin_port);
            if (arrivalNs) *arrivalNs = MonotonicNs();
            return n;
        }
        if (error != WSAEWOULDBLOCK) return -1;
        if (!eventCleared) {
            ResetEvent(events->readable);
            eventCleared = true;
            continue;
        }
        HANDLE either[2] = {events->wake, events->readable};
        DWORD woken = WaitForMultipleObjects(2, either, FALSE, INFINITE);
        if (woken != WAIT_OBJECT_0 && woken != WAIT_OBJECT_0 + 1) {
            WSASetLastError(WSASYSCALLFAILURE);
            return -1;
        }
        eventCleared = false;
    }
}

void InterruptReceive(Socket s) {
    SocketEvents* events = FindEvents(s);
    if (!events) return;
    events->interrupted.store(true);
    SetEvent(events->wake);
}

int CloseSocket(Socket s) {
    SocketEvents* events = Unregister(s);
    int closed = closesocket(Native(s));
    if (events) {
        ErrorKeeper keep;
        ReleaseEvents(events);
    }
    return closed == 0 ? 0 : -1;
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

// Once the library has started a thread, its module is pinned for the rest
// of the process: a thread that nobody joins (a host-name lookup inside its
// resolver, a reader that let go of its own client) may still run the
// library's code after the last object is gone, and a FreeLibrary would
// unmap that code under it.
void KeepLibraryLoaded() {
    static const bool kept = [] {
        HMODULE module = nullptr;
        return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                  reinterpret_cast<LPCWSTR>(&KeepLibraryLoaded), &module) != 0;
    }();
    (void)kept;
}
}  // namespace

bool StartThread(Thread* thread, ThreadFunction function, void* argument) {
    KeepLibraryLoaded();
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

bool RaiseCurrentThreadPriority() {
    return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL) != 0;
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
