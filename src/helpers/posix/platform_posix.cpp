// POSIX implementation of the platform layer: BSD sockets, pthreads and a
// condition-variable event.  errno is mapped onto the Windows Sockets
// numbering so that reports read the same on every platform.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <new>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "helpers/platform.h"
#include "helpers/socket_common.h"
#include "helpers/socket_errors.h"

namespace tzl {
namespace os {

namespace {

struct ErrnoMapping {
    int native;
    int wsa;
};

// errno to Windows Sockets codes, from the one table of socket errors.
// Places without an errno hold 0, which no failed call reports.
constexpr ErrnoMapping kErrnoToWsa[] = {
#define TZL_ERRNO_MAPPING(code, name, errno1, errno2) {errno1, code}, {errno2, code},
    TZL_SOCKET_ERRORS(TZL_ERRNO_MAPPING)
#undef TZL_ERRNO_MAPPING
};

thread_local int lastSocketError = 0;

// Records errno of a failed call and passes the failure value through.
int Failed() {
    lastSocketError = ToSocketErrorCode(errno);
    return -1;
}

int Fd(Socket s) { return static_cast<int>(s); }

using common::MakeAddress;
using common::OptionOf;

}  // namespace

int ToSocketErrorCode(int nativeError) {
    if (nativeError == 0) return 0;
    for (const auto& m : kErrnoToWsa)
        if (m.native == nativeError) return m.wsa;
    return kUnmappedSocketError;
}

int ToErrnoValue(int socketError) {
    for (const auto& m : kErrnoToWsa)
        if (m.wsa == socketError && m.native != 0) return m.native;
    return 0;
}

int StartSockets() { return 0; }
void StopSockets() {}
int LastSocketError() { return lastSocketError; }

Socket OpenUdpSocket() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Failed();
        return kInvalidSocket;
    }
    return static_cast<Socket>(fd);
}

int BindSocket(Socket s, uint32_t address, uint16_t port) {
    sockaddr_in sa = MakeAddress(address, port);
    if (bind(Fd(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Failed();
    return 0;
}

int SetIntOption(Socket s, Option option, int value) {
    int level, name;
    if (!OptionOf(option, &level, &name)) return -1;
#if defined(SO_RCVBUFFORCE)
    // A privileged process gets the whole buffer past the system's cap;
    // everyone else gets what SO_RCVBUF grants.
    if (option == Option::ReceiveBuffer &&
        setsockopt(Fd(s), SOL_SOCKET, SO_RCVBUFFORCE, &value, sizeof value) == 0)
        return 0;
#endif
    if (setsockopt(Fd(s), level, name, &value, sizeof value) != 0) return Failed();
    return 0;
}

int GetIntOption(Socket s, Option option, int* value) {
    int level, name;
    if (!OptionOf(option, &level, &name)) return -1;
    socklen_t length = sizeof *value;
    if (getsockopt(Fd(s), level, name, value, &length) != 0) return Failed();
    return 0;
}

int GrantedReceiveBuffer(Socket s, int* bytes) {
    int reported = 0;
    if (GetIntOption(s, Option::ReceiveBuffer, &reported) != 0) return -1;
#if defined(__linux__)
    reported /= 2;  // Linux doubles the size for its bookkeeping and reports that
#endif
    *bytes = reported;
    return 0;
}

int JoinGroup(Socket s, uint32_t group, uint32_t localInterface) {
    ip_mreq request;
    std::memset(&request, 0, sizeof request);
    request.imr_multiaddr.s_addr = group;
    request.imr_interface.s_addr = localInterface;
    if (setsockopt(Fd(s), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0)
        return Failed();
    return 0;
}

int SetMulticastInterface(Socket s, uint32_t localInterface) {
    in_addr iface;
    iface.s_addr = localInterface;
    if (setsockopt(Fd(s), IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) != 0) return Failed();
    return 0;
}

uint32_t MulticastBindAddress(uint32_t group) {
    // Bound to the group, the socket gets that group's datagrams and no others.
    return group;
}

int SendTo(Socket s, const void* data, int length, uint32_t address, uint16_t port) {
    sockaddr_in sa = MakeAddress(address, port);
    ssize_t sent;
    do {  // a signal is no reason to drop the datagram
        sent = sendto(Fd(s), data, static_cast<size_t>(length), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa),
                      sizeof sa);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return Failed();
    return static_cast<int>(sent);
}

namespace {

int64_t Nanoseconds(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

int64_t ClockNs(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return Nanoseconds(t);
}

// The kernel stamps on the real-time clock; the stamp moves onto the
// monotonic one by their distance now, and never lies in the future.
int64_t ArrivalFromControl(msghdr* message) {
    int64_t now = ClockNs(CLOCK_MONOTONIC);
#if defined(SO_TIMESTAMPNS)
    for (cmsghdr* c = CMSG_FIRSTHDR(message); c; c = CMSG_NXTHDR(message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec stamp;
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        int64_t arrival = Nanoseconds(stamp) - ClockNs(CLOCK_REALTIME) + now;
        return arrival < now ? arrival : now;
    }
#else
    (void)message;
#endif
    return now;
}

}  // namespace

int ReceiveFrom(Socket s, void* buffer, int capacity, uint32_t* address, uint16_t* port, int64_t* arrivalNs) {
    sockaddr_in sa;
    alignas(cmsghdr) char control[64];
    iovec part = {buffer, static_cast<size_t>(capacity)};
    msghdr message;
    ssize_t n;
    do {  // a signal that interrupts the wait is no socket error: wait on
        std::memset(&sa, 0, sizeof sa);
        std::memset(&message, 0, sizeof message);
        message.msg_name = &sa;
        message.msg_namelen = sizeof sa;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = arrivalNs ? control : nullptr;
        message.msg_controllen = arrivalNs ? sizeof control : 0;
        n = recvmsg(Fd(s), &message, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Failed();
    if (address) *address = sa.sin_addr.s_addr;
    if (port) *port = ntohs(sa.sin_port);
    if (arrivalNs) *arrivalNs = ArrivalFromControl(&message);
    return static_cast<int>(n);
}

bool EnableReceiveStamps(Socket s) {
#if defined(SO_TIMESTAMPNS)
    int on = 1;
    return setsockopt(Fd(s), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
#else
    (void)s;
    return false;
#endif
}

int64_t MonotonicNs() { return ClockNs(CLOCK_MONOTONIC); }

void InterruptReceive(Socket s) {
    // On an unconnected UDP socket shutdown() reports ENOTCONN but still
    // wakes the blocked receive and makes every later one return at once.
    shutdown(Fd(s), SHUT_RDWR);
}

int CloseSocket(Socket s) {
    if (close(Fd(s)) != 0) return Failed();
    return 0;
}

void ComputerName(char* name, size_t capacity) {
    if (capacity == 0) return;
    if (gethostname(name, capacity) != 0) name[0] = '\0';
    name[capacity - 1] = '\0';
}

// ---- Threads ----

namespace {
struct ThreadStart {
    ThreadFunction function;
    void* argument;
};

void* RunThread(void* raw) {
    ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    start.function(start.argument);
    return nullptr;
}

// Once the library has started a thread, it stays loaded for the rest of
// the process: a thread that nobody joins (a host-name lookup inside its
// resolver, a reader that let go of its own client) may still run the
// library's code after the last object is gone, and a dlclose would unmap
// that code under it.  A library linked into the program itself is left as
// it is.
void KeepLibraryLoaded() {
    static const bool kept = [] {
        Dl_info info;
        if (dladdr(reinterpret_cast<void*>(&KeepLibraryLoaded), &info) == 0 || !info.dli_fname) return false;
        return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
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
    pthread_t id;
    if (pthread_create(&id, nullptr, RunThread, start) != 0) {
        delete start;
        thread->started = false;
        return false;
    }
    thread->native = static_cast<uintptr_t>(id);
    thread->started = true;
    return true;
}

void JoinThread(Thread* thread) {
    if (!thread->started) return;
    pthread_join(static_cast<pthread_t>(thread->native), nullptr);
    thread->started = false;
    thread->native = 0;
}

void DetachThread(Thread* thread) {
    if (!thread->started) return;
    pthread_detach(static_cast<pthread_t>(thread->native));
    thread->started = false;
    thread->native = 0;
}

bool IsCurrentThread(const Thread& thread) {
    return thread.started && pthread_equal(pthread_self(), static_cast<pthread_t>(thread.native));
}

bool RaiseCurrentThreadPriority() {
#if defined(__linux__)
    // Linux keeps a nice value per thread; above normal is a few steps below
    // the process's.  Lowering it needs CAP_SYS_NICE (or an RLIMIT_NICE that
    // allows it): without, the call fails and the thread keeps its priority.
    constexpr int kAboveNormalSteps = 5;
    pid_t thread = static_cast<pid_t>(syscall(SYS_gettid));
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
    if (nice == -1 && errno != 0) return false;
    return setpriority(PRIO_PROCESS, static_cast<id_t>(thread), nice - kAboveNormalSteps) == 0;
#else
    return false;  // SCHED_OTHER has no above-normal level elsewhere
#endif
}

void SleepMs(int milliseconds) {
    timespec t{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// ---- Event ----

struct Event::State {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool signalled = false;
};

Event::Event() : state_(new State) {
    pthread_mutex_init(&state_->mutex, nullptr);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&state_->cond, &attributes);
    pthread_condattr_destroy(&attributes);
}

Event::~Event() {
    pthread_cond_destroy(&state_->cond);
    pthread_mutex_destroy(&state_->mutex);
    delete state_;
}

void Event::Set() {
    pthread_mutex_lock(&state_->mutex);
    state_->signalled = true;
    pthread_cond_signal(&state_->cond);
    pthread_mutex_unlock(&state_->mutex);
}

void Event::Reset() {
    pthread_mutex_lock(&state_->mutex);
    state_->signalled = false;
    pthread_mutex_unlock(&state_->mutex);
}

bool Event::Wait(int milliseconds) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&state_->mutex);
    while (!state_->signalled) {
        if (pthread_cond_timedwait(&state_->cond, &state_->mutex, &deadline) == ETIMEDOUT) break;
    }
    bool signalled = state_->signalled;
    state_->signalled = false;
    pthread_mutex_unlock(&state_->mutex);
    return signalled;
}

}  // namespace os
}  // namespace tzl
