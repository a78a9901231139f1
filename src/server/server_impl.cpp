#include "server/server_impl.h"

#include <cstring>

#include "helpers/failure_reasons.h"
#include "helpers/trace.h"
#include "protocol/packet.h"

namespace os = tzl::os;

namespace {

// Set on each CommandListener and DataSender thread to its server, so that
// the server knows when it is called on a thread of its own: one that it
// cannot wait for from there.
thread_local const ServerImpl* listenerServer = nullptr;
thread_local const ServerImpl* senderServer = nullptr;

// Pause after a receive that failed again, so that a lasting error cannot
// make the listener spin.
constexpr int kReceiveRetryMs = 10;

// The group is converted once: every frame is sent to it.
in_addr GroupAddress() {
    static const in_addr group = [] {
        in_addr converted;
        converted.s_addr = os::DottedToAddress(TZL_MULTICAST_GROUP);
        return converted;
    }();
    return group;
}

// Converts dotted text.  "255.255.255.255" converts although the helper
// reports -1 for it: only an untouched output means failure.
bool ParseLocalAddress(const char* text, in_addr* address) {
    unsigned long converted = 0;
    if (TirzelHelper::IPAddress_StringToLong(text, &converted) == -1 && converted == 0) return false;
    address->s_addr = static_cast<uint32_t>(converted);
    return true;
}

// True when a socket can be bound to the address: it is one of this host's.
// When that cannot be tried, the answer is yes, so that a doubtful datagram
// is left unanswered rather than answered to ourselves.
bool IsLocalAddress(uint32_t address) {
    os::Socket probe = os::OpenUdpSocket();
    if (probe == os::kInvalidSocket) return true;
    bool local = os::BindSocket(probe, address, 0) == 0;
    os::CloseSocket(probe);
    return local;
}

void CloseSocketSlot(std::atomic<os::Socket>* slot) {
    os::Socket s = slot->exchange(os::kInvalidSocket);
    if (s != os::kInvalidSocket) os::CloseSocket(s);
}

// Joins a thread of the server; the thread itself, deleting the server as
// its last holder, lets itself end instead.
void JoinOrLetGo(os::Thread* thread, bool isCurrent) {
    if (isCurrent)
        os::DetachThread(thread);
    else
        os::JoinThread(thread);
}

}  // namespace

ServerImpl::ServerImpl() {
    localIP.s_addr = os::DottedToAddress("0.0.0.0");
    std::memset(&requesterSockAddr, 0, sizeof requesterSockAddr);
}

ServerImpl::~ServerImpl() {
    StopThreads();
    CloseSockets();
}

void ServerImpl::Release(ServerImpl* server) {
    if (!server) return;
    if (server->OnOwnThread())
        server->Abandon();
    else
        server->StopThreads();
    server->Release();
}

void ServerImpl::Release() {
    if (holds.fetch_sub(1) == 1) delete this;
}

bool ServerImpl::OnOwnThread() const { return listenerServer == this || senderServer == this; }

// The owner lets go on one of the server's own threads, which cannot wait
// for itself: an Initialize still running on another thread starts no
// threads any more, and the listener leaves its loop after the datagram in
// hand.
void ServerImpl::Abandon() {
    {
        std::lock_guard<std::mutex> lock(lifeMutex);
        abandoned = true;
    }
    AskListenerToStop();
}

int ServerImpl::Initialize(const char* localAddress) {
    if (OnOwnThread()) {
        tzl::Tracef(TZL_LEVEL_ERROR,
                    "Initialize refused: called from inside the request handler or the message callback on a "
                    "thread of the server");
        return TZL_ERR_IN_REQUEST_HANDLER;
    }
    int started = TirzelHelper::InitializeWinsock();
    if (started != 0) return started;
    in_addr address;
    if (!ParseLocalAddress(localAddress, &address)) {
        tzl::Tracef(TZL_LEVEL_ERROR, "Initialize: local address \"%s\" is not a dotted IPv4 address",
                    localAddress ? localAddress : "(null)");
        tzl::NoteNotDotted(localAddress);
        return -1;
    }
    StopThreads();
    CloseSockets();
    localIP = address;
    StartThreads();
    return 0;
}

int ServerImpl::SendPacket(const sPacket* packet) {
    if (!packet) {
        tzl::Tracef(TZL_LEVEL_ERROR, "SendPacket: no packet given");
        return -1;
    }
    if (packet->nDataBytes > TZL_MAX_PAYLOAD) {
        tzl::Tracef(TZL_LEVEL_ERROR, "SendPacket: nDataBytes %u exceeds the %d-byte payload",
                    static_cast<unsigned>(packet->nDataBytes), TZL_MAX_PAYLOAD);
        return -1;
    }
    return TirzelHelper::SendToAddress(dataSocket.load(), static_cast<unsigned short>(dataPort), GroupAddress(),
                                       reinterpret_cast<const char*>(packet), packet->nDataBytes + tzl::kHeaderBytes);
}

void ServerImpl::SetRequestHandlerFunc(TzlRequestHandler handler) { requestHandler.store(handler); }

void ServerImpl::SetRequestHook(RequestHook hook, void* context) {
    requestHookContext.store(context);
    requestHook.store(hook);
}

// The plain handler that stands for the hook: the listener thread knows its server.
int ServerImpl::CallRequestHook(sPacket* in, sPacket* out) {
    const ServerImpl* server = listenerServer;
    RequestHook hook = server ? server->requestHook.load() : nullptr;
    return hook ? hook(in, out, server->requestHookContext.load()) : 0;
}

// ---- Starting and stopping ----

void ServerImpl::StartThreads() {
    {
        std::lock_guard<std::mutex> lock(lifeMutex);
        if (abandoned) return;  // destroyed from one of its threads meanwhile
        stopRequested.store(false);
    }
    listenerReceiving.store(false);
    listenerThreadActive.store(true);
    senderGaveUp.store(false);
    listenerError.store(0);
    senderError.store(0);
    bool listening = StartThread(&listenerThread, &ServerImpl::CommandListener);
    if (!listening) {
        listenerThreadActive.store(false);
        tzl::Tracef(TZL_LEVEL_ERROR, "Initialize: the command listener thread could not be started");
    }
    bool sending = StartThread(&senderThread, &ServerImpl::DataSender);
    if (!sending) {
        senderGaveUp.store(true);
        tzl::Tracef(TZL_LEVEL_ERROR, "Initialize: the data sender thread could not be started");
    }
}

// A running thread holds the state, so that it outlives a destruction from
// inside the thread's own callbacks.
bool ServerImpl::StartThread(os::Thread* thread, os::ThreadFunction function) {
    Retain();
    if (os::StartThread(thread, function, this)) return true;
    Release();
    return false;
}

void ServerImpl::AskListenerToStop() {
    stopRequested.store(true);
    if (listenerReceiving.load()) os::InterruptReceive(commandSocket.load());
}

void ServerImpl::StopThreads() {
    AskListenerToStop();
    JoinOrLetGo(&senderThread, senderServer == this);  // ends by itself after the announcement
    JoinOrLetGo(&listenerThread, listenerServer == this);
    listenerThreadActive.store(false);
}

void ServerImpl::CloseSockets() {
    CloseSocketSlot(&dataSocket);
    CloseSocketSlot(&commandSocket);
}

// ---- CommandListener ----

void ServerImpl::CommandListener(void* server) {
    ServerImpl* self = static_cast<ServerImpl*>(server);
    listenerServer = self;
    self->RunCommandListener();
    self->Release();  // frees the server when it was destroyed from one of its threads
    listenerServer = nullptr;
}

// Both threads raise their own priority first: the system may refuse it
// (POSIX without privilege), and the thread then runs at the normal one.
void ServerImpl::RunCommandListener() {
    os::RaiseCurrentThreadPriority();
    os::Socket socket = TirzelHelper::Socket_CreateForBroadcasting(localIP.s_addr, TZL_COMMAND_PORT);
    if (socket == os::kInvalidSocket) {
        listenerError.store(os::LastSocketError());
        listenerThreadActive.store(false);
        return;
    }
    commandSocket.store(socket);
    ServeDatagrams(socket);
}

void ServerImpl::ServeDatagrams(os::Socket socket) {
    bool failing = false;
    for (;;) {
        listenerReceiving.store(true);
        if (stopRequested.load()) return;
        uint32_t fromAddress = 0;
        uint16_t fromPort = 0;
        int count = os::ReceiveFrom(socket, commandDatagram, sizeof commandDatagram, &fromAddress, &fromPort);
        listenerReceiving.store(false);
        if (stopRequested.load()) return;
        if (count < 0) {
            // Nothing new arrived: answer nothing.  The first failure of a
            // run is reported and retried at once; only a failure that
            // persists pauses the listener, so that it cannot spin, while a
            // single one costs no time.
            if (failing)
                os::SleepMs(kReceiveRetryMs);
            else
                TirzelHelper::ProcessSocketError();
            failing = true;
            continue;
        }
        failing = false;
        if (IsOwnCommandSocket(fromAddress, fromPort)) continue;
        requesterSockAddr.sin_family = AF_INET;
        requesterSockAddr.sin_addr.s_addr = fromAddress;
        requesterSockAddr.sin_port = htons(fromPort);
        AnswerDatagram(socket, count);
    }
}

// A datagram from the listener's own address and port can only be forged
// (or a reply of ours that came back); answering it would make the listener
// answer itself for ever.
bool ServerImpl::IsOwnCommandSocket(uint32_t address, uint16_t port) const {
    if (port != TZL_COMMAND_PORT) return false;
    if (localIP.s_addr != INADDR_ANY) return address == localIP.s_addr;
    return IsLocalAddress(address);
}

// Sends at most one reply; a reply that cannot be sent is not reported.
void ServerImpl::AnswerDatagram(os::Socket socket, int count) {
    TzlRequestHandler handler = requestHook.load() ? &ServerImpl::CallRequestHook : requestHandler.load();
    const sPacket* reply = tzl::AnswerDatagram(commandDatagram, count, serverVersion, handler, &commandBuffers);
    if (!reply) return;
    os::SendTo(socket, reply, reply->nDataBytes + tzl::kHeaderBytes, requesterSockAddr.sin_addr.s_addr,
               ntohs(requesterSockAddr.sin_port));
}

// ---- DataSender ----

void ServerImpl::DataSender(void* server) {
    ServerImpl* self = static_cast<ServerImpl*>(server);
    senderServer = self;
    self->RunDataSender();
    self->Release();
    senderServer = nullptr;
}

// The socket is published to SendPacket only once its multicast interface
// and hop limit are set and the announcement is out, so the announcement is
// the first datagram it sends.
void ServerImpl::RunDataSender() {
    os::RaiseCurrentThreadPriority();
    os::Socket socket = TirzelHelper::Socket_CreateForBroadcasting(localIP.s_addr, 0);
    if (socket == os::kInvalidSocket) {  // the address is not this computer's, say; the error is traced
        senderError.store(os::LastSocketError());
        senderGaveUp.store(true);
        return;
    }
    if (os::SetMulticastInterface(socket, localIP.s_addr) != 0) TirzelHelper::ProcessSocketError();
    if (os::SetIntOption(socket, os::Option::MulticastTtl, TZL_MULTICAST_TTL) != 0)
        TirzelHelper::ProcessSocketError();
    tzl::BuildPingReply(&dataPacket, serverVersion);
    TirzelHelper::SendToAddress(socket, static_cast<unsigned short>(dataPort), GroupAddress(),
                                reinterpret_cast<const char*>(&dataPacket), dataPacket.nDataBytes + tzl::kHeaderBytes);
    dataSocket.store(socket);
}
