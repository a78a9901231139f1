// The one internal interface to the operating system.  posix/ and win32/
// implement it; CMake compiles the files of the platform being built.
// Addresses are IPv4 in network byte order, ports in host order.  Every
// socket call that fails leaves its reason for LastSocketError().
#pragma once

#include <cstddef>
#include <cstdint>

namespace tzl {
namespace os {

using Socket = unsigned int;
constexpr Socket kInvalidSocket = ~0u;

// ---- Sockets layer ----
int StartSockets();  // 0, or the layer's own error code
void StopSockets();  // balances one successful StartSockets
// Windows Sockets number (10004 and up) of the calling thread's last failed socket call.
int LastSocketError();
// Maps a native error number onto the Windows Sockets numbering: 0 for 0;
// on POSIX an errno outside the table gives WSASYSCALLFAILURE, never 0.
int ToSocketErrorCode(int nativeError);
// The errno that a Windows Sockets number stands for on this system, for
// callers that report errno: on POSIX the first errno the table maps onto
// it, 0 where it has none and on Windows.
int ToErrnoValue(int socketError);

// ---- UDP sockets ----
enum class Option { Broadcast, ReuseAddress, ReceiveBuffer, MulticastTtl };

Socket OpenUdpSocket();
int BindSocket(Socket s, uint32_t address, uint16_t port);  // 0 or -1
int SetIntOption(Socket s, Option option, int value);       // 0 or -1
int GetIntOption(Socket s, Option option, int* value);      // 0 or -1
// The socket's receive buffer as the application sees it (Linux reports
// twice the size it grants; this returns the granted size).
int GrantedReceiveBuffer(Socket s, int* bytes);
int JoinGroup(Socket s, uint32_t group, uint32_t localInterface);  // 0 or -1
int SetMulticastInterface(Socket s, uint32_t localInterface);      // 0 or -1
// The address a socket that receives a multicast group binds to: the group
// itself where that filters out other groups, every interface where a socket
// bound to the group would receive nothing.
uint32_t MulticastBindAddress(uint32_t group);
int SendTo(Socket s, const void* data, int length, uint32_t address, uint16_t port);  // bytes or -1
// Blocks until a datagram arrives; bytes (0 for an empty datagram or after
// InterruptReceive) or -1.  address/port receive the sender.  A longer
// datagram than capacity gives its first capacity bytes; a signal (EINTR) or
// a report of an earlier send to a closed port is no failure: it waits on.
// arrivalNs, when given, receives when the datagram arrived on the
// MonotonicNs clock: the kernel's stamp on a socket with EnableReceiveStamps
// where the system has one, else the moment the receive returned.
int ReceiveFrom(Socket s, void* buffer, int capacity, uint32_t* address, uint16_t* port,
                int64_t* arrivalNs = nullptr);
// Asks the kernel to stamp each datagram as it arrives; false where the
// system cannot (ReceiveFrom then stamps when it returns).
bool EnableReceiveStamps(Socket s);
// Wakes a thread blocked in ReceiveFrom on s; later receives return at once.
// The socket stays open, its handle and port still its own: close it with
// CloseSocket once no thread uses it.
void InterruptReceive(Socket s);
int CloseSocket(Socket s);  // 0 or -1

// ---- Names and addresses ----
// Dotted text to address, as inet_addr: all bits set when the text is no address.
uint32_t DottedToAddress(const char* text);
// Numeric address text as inet_aton reads it, on every platform: one to four
// parts separated by dots, each decimal, octal (leading 0) or hexadecimal
// (0x); the last part fills the remaining bytes ("127.1" is 127.0.0.1).  The
// text ends at its NUL or at white space (what fgets leaves, for one), after
// which anything is ignored.  False, leaving *address alone, for anything else.
bool ParseNumericAddress(const char* text, uint32_t* address);
// IPv4 addresses of a host name in the resolver's order; count, or -1.
int ResolveHost(const char* name, uint32_t* addresses, int capacity);
// Official name of an address; false when none is found.
bool ReverseLookup(uint32_t address, char* name, size_t capacity);
void ComputerName(char* name, size_t capacity);

// ---- Threads, events, time ----
using ThreadFunction = void (*)(void* argument);

struct Thread {
    uintptr_t native = 0;
    bool started = false;
};

// False, starting nothing, when the thread cannot be made (no memory included).
bool StartThread(Thread* thread, ThreadFunction function, void* argument);
void JoinThread(Thread* thread);  // waits for the end; a thread never started is a no-op
// Lets the thread end on its own: its resources go when it returns, and no
// one joins it.  The way for a thread to let go of itself.
void DetachThread(Thread* thread);
bool IsCurrentThread(const Thread& thread);
// Raises the calling thread to above-normal priority where the system allows
// it; false when it does not (the thread keeps its priority).
bool RaiseCurrentThreadPriority();
void SleepMs(int milliseconds);
// Nanoseconds on a clock that never steps back (CLOCK_MONOTONIC, or the
// performance counter on Windows); its zero is arbitrary.
int64_t MonotonicNs();

// Auto-reset event: Set releases one Wait and then clears itself.
class Event {
public:
    Event();
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    void Set();
    void Reset();
    bool Wait(int milliseconds);  // true when signalled within the time

private:
    struct State;
    State* state_;
};

}  // namespace os
}  // namespace tzl
