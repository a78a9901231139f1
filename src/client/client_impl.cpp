// Client object: its lifetime, start-up, shutdown and the server identity.
#include "client/client_impl.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "client/reader_loop.h"
#include "helpers/failure_reasons.h"
#include "helpers/trace.h"
#include "protocol/packet.h"

namespace {

constexpr int kAddressListCapacity = 10;
constexpr int kCommandReceiveBuffer = 1048576;
constexpr int kPauseBeforePingMs = 10;
constexpr int kPauseAfterPingMs = 100;
// An unanswered ping is sent again after these pauses, doubling up to the longest.
constexpr int kFirstPingRepeatMs = 200;
constexpr int kLongestPingRepeatMs = 2000;
constexpr unsigned char kClientVersion[4] = {1, 0, 0, 0};
constexpr int kAccessDenied = 10013;  // WSAEACCES: a privileged port without privilege

// Results of Initialize and Exit.
constexpr int kStarted = 0;
constexpr int kAlreadyInitialized = 1;
constexpr int kStartFailed = 3;
constexpr int kStopped = 0;
constexpr int kNotInitialized = -1;

// The client whose reader runs on this thread, if any.
thread_local const ClientImpl* readerOf = nullptr;

void IgnoreFrame(sFrameOfMocapData*) {}
void IgnoreMessage(int, char*) {}

void FormatAddress(uint32_t address, char dotted[16]) {
    tzl::AddressBytes a(address);
    std::snprintf(dotted, 16, "%d.%d.%d.%d", a.b[0], a.b[1], a.b[2], a.b[3]);
}

}  // namespace

namespace tzl {

AddressBytes::AddressBytes(uint32_t address) {
    unsigned char bytes[4];
    std::memcpy(bytes, &address, 4);
    for (int i = 0; i < 4; ++i) b[i] = bytes[i];
}

}  // namespace tzl

ClientImpl::ClientImpl()
    : dataHandler(&IgnoreFrame), errorMsgHandler(&IgnoreMessage), lookup(tzl::HostLookup::Create(this)) {
    groupIP = tzl::os::DottedToAddress(TZL_MULTICAST_GROUP);
}

ClientImpl::~ClientImpl() {
    Exit();
    JoinEndedReaders();
    if (lookup) lookup->Detach();
    TirzelHelper::FreeFrame(&dataFrame);
    FreeRequesterSlots();
    if (frameHookRelease) frameHookRelease(frameHookContext.load());
}

// ---- Holding the state ----

void ClientImpl::Release() {
    if (holds.fetch_sub(1) == 1) delete this;
}

void ClientImpl::Abandon() {
    {
        std::lock_guard<std::mutex> lock(lifeMutex);
        abandoned = true;
        lifeChanged.notify_all();
    }
    mailbox.Close();
    // A reader cannot wait for itself: it asks both readers to stop, and
    // whoever lets go of the state last joins the other one.
    if (OnReaderThread())
        AskReadersToStop();
    else
        Exit();
    Release();
}

bool ClientImpl::OnReaderThread() const { return readerOf == this; }

// ---- Phases ----

// Caller holds lifeMutex.
void ClientImpl::SetPhaseLocked(Phase next) {
    phase = next;
    bool busy = next == Phase::Starting || next == Phase::Stopping;
    busyThread = busy ? std::this_thread::get_id() : std::thread::id();
    lifeChanged.notify_all();
}

// Whether this thread may wait while another one starts or stops the
// client (caller holds lifeMutex).  Not the busy thread itself (its own
// trace), and not a reader that the busy thread may be joining: the
// stopper joins both readers, the starter those of the last run.
bool ClientImpl::MayWaitForPhaseChange() const {
    if (busyThread == std::this_thread::get_id()) return false;
    if (!OnReaderThread()) return true;
    return phase == Phase::Starting && !joiningOldReaders;
}

// ---- Start-up ----

int ClientImpl::Initialize(char* myAddress, char* serverAddress) {
    int begun = BeginStart();
    if (begun == kAlreadyInitialized) tzl::Tracef(TZL_LEVEL_WARNING, "Already Initialized");
    if (begun != kStarted) return begun;
    if (!serverAddress) {
        EndStart(false);
        return kStartFailed;
    }
    // Readers stopped from inside their own handler may still be ending.
    JoinEndedReaders();
    EndJoiningOldReaders();
    commandStop.store(false);
    dataStop.store(false);

    int started = tzl::os::StartSockets();
    if (started != 0) tzl::Tracef(TZL_LEVEL_ERROR, "WSAStartup failed with error %d\n", started);
    socketsStarted = started == 0;
    mailbox.Clear();
    mailbox.Open();
    bool ok = StartUp(myAddress, serverAddress) == 0;
    if (!ok) {
        mailbox.Close();
        if (socketsStarted) tzl::os::StopSockets();
        socketsStarted = false;
    }
    if (EndStart(ok)) {
        Exit();  // destroyed by a callback while starting: stop again
        return kStartFailed;
    }
    return ok ? kStarted : kStartFailed;
}

// Enters the Starting phase, or says why not.  Waits while another thread
// starts or stops the client, except where that thread may wait for this one.
int ClientImpl::BeginStart() {
    std::unique_lock<std::mutex> lock(lifeMutex);
    for (;;) {
        if (phase == Phase::Running) return kAlreadyInitialized;
        if (abandoned || OnReaderThread()) return kStartFailed;
        if (phase == Phase::Stopped) break;
        if (busyThread == std::this_thread::get_id()) return kStartFailed;
        lifeChanged.wait(lock);
    }
    // Set with the phase, so that no reader of the last run can see the
    // start without seeing that it may be joined.
    joiningOldReaders = true;
    SetPhaseLocked(Phase::Starting);
    return kStarted;
}

void ClientImpl::EndJoiningOldReaders() {
    std::lock_guard<std::mutex> lock(lifeMutex);
    joiningOldReaders = false;
    lifeChanged.notify_all();
}

// Leaves the Starting phase; true when the client was abandoned meanwhile.
bool ClientImpl::EndStart(bool started) {
    std::lock_guard<std::mutex> lock(lifeMutex);
    SetPhaseLocked(started ? Phase::Running : Phase::Stopped);
    return started && abandoned;
}

int ClientImpl::StartUp(char* myAddress, char* serverAddress) {
    char dotted[16];
    if (ChooseLocalAddress(myAddress, dotted) != 0) return -1;
    if (serverAddress[0] == '\0') std::memcpy(serverAddress, dotted, std::strlen(dotted) + 1);
    if (ResolveServer(serverAddress) != 0) return -1;
    AwaitServer(serverIP);
    TirzelHelper::FreeFrame(&dataFrame);
    if (StartCommandChannel() != 0) return -1;
    frameChannelError.store(0);
    SetFrameChannel(FrameChannel::Opening);
    StartFrameReader();
    tzl::os::SleepMs(kPauseBeforePingMs);
    SendPing();
    tzl::os::SleepMs(kPauseAfterPingMs);  // the CommandReplyReader takes the reply meanwhile
    if (!ServerAnswered() && !StartReader(&pingThread, &ClientImpl::Pinger))
        tzl::Tracef(TZL_LEVEL_ERROR, "Unable to start the Pinger: the ping is not sent again");
    return 0;
}

int ClientImpl::ChooseLocalAddress(char* myAddress, char dotted[16]) {
    unsigned long addresses[kAddressListCapacity];
    int count = TirzelHelper::GetAllOfMyAddresses(addresses, kAddressListCapacity);
    if (count <= 0) {
        tzl::Tracef(TZL_LEVEL_ERROR, count < 0 ? "Unable to find computer." : "No ethernet interfaces on this computer.");
        tzl::NoteFailure(0, "this computer's name resolves to no IPv4 address: give the local address to use");
        return -1;
    }
    bool useDefault = !myAddress || myAddress[0] == '\0';
    const char* announcement = "Initializing using my address: ";
    if (useDefault) {
        if (count >= 2)
            tzl::Tracef(TZL_LEVEL_WARNING, "More than one ethernet interface detected.  Using first one found.");
        localIP = static_cast<uint32_t>(addresses[0]);
        announcement = "Initializing using default ethernet address: ";
    } else {
        in_addr converted;
        if (TirzelHelper::ConvertToIPAddress(myAddress, &converted) != 0) {
            tzl::Tracef(TZL_LEVEL_ERROR, "Unable to find Nic Card Address \"%s\"", myAddress);
            tzl::NoteUnresolvedName("local address", myAddress);
            return -1;
        }
        localIP = converted.s_addr;
    }
    FormatAddress(localIP, dotted);
    tzl::Tracef(TZL_LEVEL_INFO, "%s%s", announcement, dotted);
    if (useDefault && myAddress) std::memcpy(myAddress, dotted, std::strlen(dotted) + 1);
    return 0;
}

int ClientImpl::ResolveServer(const char* serverAddress) {
    in_addr converted;
    if (TirzelHelper::ConvertToIPAddress(serverAddress, &converted) != 0) {
        tzl::Tracef(TZL_LEVEL_ERROR, "Unable to convert \"%s\" to IP Address for Host", serverAddress);
        tzl::NoteUnresolvedName("server name", serverAddress);
        return -1;
    }
    serverIP = converted.s_addr;
    return 0;
}

void ClientImpl::AwaitServer(uint32_t address) {
    std::lock_guard<std::mutex> lock(hostInfoMutex);
    std::memset(hostName, 0, sizeof hostName);
    std::memset(hostAppName, 0, sizeof hostAppName);
    std::memset(hostAppVersion, 0, sizeof hostAppVersion);
    bAutoConnected.store(0);
    hostAddress.store(address);
    serverSendAddress = address;
    serverSendPort = serverCommandPort;
    awaitingPingReply = true;
}

int ClientImpl::StartCommandChannel() {
    tzl::os::Socket s = TirzelHelper::Socket_CreateForBroadcasting(localIP, localCommandPort);
    if (s == tzl::os::kInvalidSocket) {
        tzl::NoteSocketFailure(tzl::os::LastSocketError(), localIP, localCommandPort);
        tzl::Tracef(TZL_LEVEL_ERROR, "Unable to initialize SDK Sockets.");
        return -1;
    }
    ConfigureCommandReceiveBuffer(s);
    commandSocket.store(s);
    if (!StartReader(&commandThread, &ClientImpl::CommandReplyReader)) {
        RetireSocket(&commandSocket);
        return -1;
    }
    return 0;
}

void ClientImpl::ConfigureCommandReceiveBuffer(tzl::os::Socket s) {
    tzl::os::SetIntOption(s, tzl::os::Option::ReceiveBuffer, kCommandReceiveBuffer);
    int granted = 0;
    if (tzl::os::GrantedReceiveBuffer(s, &granted) == 0 && granted != kCommandReceiveBuffer)
        tzl::Tracef(TZL_LEVEL_ERROR, "ReceiveBuffer size = %d", granted);
}

void ClientImpl::StartFrameReader() {
    // Like a data socket that cannot be made, this leaves the client
    // without frames while its command channel works.
    if (StartReader(&dataThread, &ClientImpl::FrameReader)) return;
    SetFrameChannel(FrameChannel::Failed);
    tzl::Tracef(TZL_LEVEL_ERROR, "Unable to initialize FrameReader");
}

void ClientImpl::SetFrameChannel(FrameChannel state) {
    std::lock_guard<std::mutex> lock(lifeMutex);
    frameChannel = state;
    lifeChanged.notify_all();
}

// The FrameReader settles the state right after trying to make its socket,
// whether or not the client is stopped meanwhile, so this wait is short.
// A reader never waits: the FrameReader itself may be asking, from a trace
// it makes while it is still making the socket.
ClientImpl::FrameChannel ClientImpl::AwaitFrameChannel() {
    std::unique_lock<std::mutex> lock(lifeMutex);
    if (!OnReaderThread()) lifeChanged.wait(lock, [this] { return frameChannel != FrameChannel::Opening; });
    return frameChannel;
}

// A running reader holds the state, so that it outlives a destruction
// from inside the reader's own callback.
bool ClientImpl::StartReader(tzl::os::Thread* thread, tzl::os::ThreadFunction function) {
    Retain();
    if (tzl::os::StartThread(thread, function, this)) return true;
    Release();
    return false;
}

void ClientImpl::SendPing() {
    sPacket ping;
    tzl::BuildSenderPacket(&ping, TZL_PING, "ClientTest", kClientVersion);
    {
        std::lock_guard<std::mutex> lock(hostInfoMutex);
        pingSentAt = std::chrono::steady_clock::now();
    }
    SendToHost(ping);
}

bool ClientImpl::ServerAnswered() {
    std::lock_guard<std::mutex> lock(hostInfoMutex);
    return !awaitingPingReply;
}

int ClientImpl::SendToHost(const sPacket& packet) {
    uint32_t address;
    uint16_t port;
    {
        std::lock_guard<std::mutex> lock(hostInfoMutex);
        address = serverSendAddress;
        port = serverSendPort;
    }
    std::lock_guard<std::mutex> lock(socketMutex);
    tzl::os::Socket s = commandSocket.load();
    if (s == tzl::os::kInvalidSocket) return 0;
    return tzl::os::SendTo(s, &packet, packet.nDataBytes + tzl::kHeaderBytes, address, port);
}

// ---- The reader threads ----

void ClientImpl::CommandReplyReader(void* client) {
    ClientImpl* self = static_cast<ClientImpl*>(client);
    readerOf = self;
    self->RunCommandReader();
    self->RetireSocket(&self->commandSocket);
    readerOf = nullptr;
    self->Release();  // may delete the state, when the client was destroyed from this thread
}

// Runs only while the first ping is unanswered; a reader in all but its
// socket, so that it is stopped and joined with the readers.
void ClientImpl::Pinger(void* client) {
    ClientImpl* self = static_cast<ClientImpl*>(client);
    readerOf = self;
    self->RepeatPingUntilAnswered();
    readerOf = nullptr;
    self->Release();
}

// A ping or its reply may be lost: the ping is sent again, less and less
// often, until the server answers or the client stops.  No lock is held
// while it sends, since a failed send is traced.
void ClientImpl::RepeatPingUntilAnswered() {
    int pauseMs = kFirstPingRepeatMs;
    std::unique_lock<std::mutex> lock(pingMutex);
    auto over = [this] { return commandStop.load() || ServerAnswered(); };
    while (!pingWake.wait_for(lock, std::chrono::milliseconds(pauseMs), over)) {
        lock.unlock();
        SendPing();
        lock.lock();
        pauseMs = std::min(2 * pauseMs, kLongestPingRepeatMs);
    }
}

void ClientImpl::WakePinger() {
    { std::lock_guard<std::mutex> lock(pingMutex); }
    pingWake.notify_all();
}

void ClientImpl::FrameReader(void* client) {
    ClientImpl* self = static_cast<ClientImpl*>(client);
    readerOf = self;
    self->RunFrameReader();
    readerOf = nullptr;
    self->Release();
}

void ClientImpl::RunFrameReader() {
    in_addr local, group;
    local.s_addr = localIP;
    group.s_addr = groupIP;
    tzl::os::Socket s = TirzelHelper::Socket_CreateLargeMultiCast(local, dataPort, group);
    if (s == tzl::os::kInvalidSocket) {
        frameChannelError.store(tzl::os::LastSocketError());
        bool denied = tzl::os::LastSocketError() == kAccessDenied;
        SetFrameChannel(denied ? FrameChannel::Denied : FrameChannel::Failed);
        if (denied) TracePortHelp();
        tzl::Tracef(TZL_LEVEL_ERROR, "Unable to initialize FrameReader");
        return;
    }
    SetFrameChannel(FrameChannel::Receiving);
    if (!PublishSocket(&dataSocket, s, dataStop)) return;  // Exit came first
    tzl::os::EnableReceiveStamps(s);
    tzl::ReceiveUntilStopped(
        s, &dataReceivePacket, dataStop,
        [this](int received, uint32_t from, uint16_t) {
            HandleDataDatagram(reinterpret_cast<const char*>(&dataReceivePacket), received, from);
        },
        &dataArrivalNs);
    RetireSocket(&dataSocket);
}

void ClientImpl::TracePortHelp() {
    tzl::Tracef(TZL_LEVEL_ERROR,
                "No frames can arrive: UDP port 1001 is privileged. Run as root, grant the program "
                "CAP_NET_BIND_SERVICE (setcap cap_net_bind_service=+ep <program>), or run it in a network "
                "namespace of its own (unshare -rn)");
}

void ClientImpl::RunCommandReader() {
    tzl::ReceiveUntilStopped(commandSocket.load(), &commandReceivePacket, commandStop,
                             [this](int received, uint32_t from, uint16_t fromPort) {
                                 HandleCommandDatagram(reinterpret_cast<const char*>(&commandReceivePacket),
                                                       received, from, fromPort);
                             });
}

// ---- Shutdown ----

int ClientImpl::Exit() {
    switch (BeginStop()) {
        case ExitStep::Refuse:
            return kNotInitialized;
        case ExitStep::JoinReaders:
            JoinEndedReaders();  // never on a reader thread here
            EndStop();
            return kNotInitialized;
        case ExitStep::Stop:
            break;
    }
    mailbox.Close();  // a waiting request returns its failure value
    StopReaders();
    {
        std::lock_guard<std::mutex> lock(requestMutex);
        FreeRequesterSlots();  // no request can succeed any more
    }
    if (socketsStarted) tzl::os::StopSockets();
    socketsStarted = false;
    EndStop();
    return kStopped;
}

// Enters the Stopping phase, or says why not.  An application thread waits
// while another thread starts or stops the client, and then for a reader
// that stopped the client from its own callback and still runs it, so that
// no handler of the client runs once its Exit has returned.
ClientImpl::ExitStep ClientImpl::BeginStop() {
    std::unique_lock<std::mutex> lock(lifeMutex);
    for (;;) {
        if (phase == Phase::Running) break;
        if (phase == Phase::Stopped) {
            if (OnReaderThread() || !ReadersLeftToJoin()) return ExitStep::Refuse;
            break;
        }
        if (!MayWaitForPhaseChange()) return ExitStep::Refuse;
        lifeChanged.wait(lock);
    }
    ExitStep step = phase == Phase::Running ? ExitStep::Stop : ExitStep::JoinReaders;
    SetPhaseLocked(Phase::Stopping);
    return step;
}

void ClientImpl::EndStop() {
    std::lock_guard<std::mutex> lock(lifeMutex);
    frameChannel = FrameChannel::Idle;
    SetPhaseLocked(Phase::Stopped);
}

// Caller holds lifeMutex in the Stopped phase, in which nobody changes the
// thread records.
bool ClientImpl::ReadersLeftToJoin() const {
    return commandThread.started || dataThread.started || pingThread.started;
}

void ClientImpl::AskReadersToStop() {
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        dataStop.store(true);
        commandStop.store(true);
        for (tzl::os::Socket s : {dataSocket.load(), commandSocket.load()})
            if (s != tzl::os::kInvalidSocket) tzl::os::InterruptReceive(s);
    }
    WakePinger();
}

// Each reader ends between two datagrams and closes its own socket.  One
// that runs the caller's handler ends once that returns; it is joined by
// the next Initialize or when the state is released.
void ClientImpl::StopReaders() {
    AskReadersToStop();
    for (tzl::os::Thread* thread : {&pingThread, &dataThread, &commandThread})
        if (!tzl::os::IsCurrentThread(*thread)) tzl::os::JoinThread(thread);
}

// A reader that releases the state last cannot join itself: nobody else
// holds the state, so nobody else can join it, and it lets itself end.
void ClientImpl::JoinEndedReaders() {
    for (tzl::os::Thread* thread : {&pingThread, &dataThread, &commandThread}) {
        if (tzl::os::IsCurrentThread(*thread))
            tzl::os::DetachThread(thread);
        else
            tzl::os::JoinThread(thread);
    }
}

bool ClientImpl::PublishSocket(std::atomic<tzl::os::Socket>* slot, tzl::os::Socket s,
                               const std::atomic<bool>& stop) {
    std::lock_guard<std::mutex> lock(socketMutex);
    if (stop.load()) {
        tzl::os::CloseSocket(s);
        return false;
    }
    slot->store(s);
    return true;
}

void ClientImpl::RetireSocket(std::atomic<tzl::os::Socket>* slot) {
    std::lock_guard<std::mutex> lock(socketMutex);
    tzl::os::Socket s = slot->exchange(tzl::os::kInvalidSocket);
    if (s != tzl::os::kInvalidSocket) tzl::os::CloseSocket(s);
}

// ---- Setters ----

int ClientImpl::SetDataHandlerFunc(TzlFrameHandler handler) {
    dataHandler.store(handler ? handler : &IgnoreFrame);
    return 0;
}

void ClientImpl::SetFrameHook(FrameHook hook, void* context, void (*releaseContext)(void* context)) {
    frameHookContext.store(context);
    frameHookRelease = releaseContext;
    frameHook.store(hook);
}

int ClientImpl::SetErrorMsgHandlerFunc(TzlMessageHandler handler) {
    errorMsgHandler.store(handler);
    return 0;
}

int ClientImpl::SetVerbosityLevel(int level) {
    verbosityLevel.store(level);
    return 0;
}

// ---- Server identity ----

void ClientImpl::CopyHostInfo(HostInfo* info) {
    std::memset(info, 0, sizeof *info);
    info->bAutoConnected = bAutoConnected.load();
    std::memcpy(info->hostName, hostName, sizeof info->hostName);
    info->hostAddress.s_addr = hostAddress.load();
    std::memcpy(info->hostAppName, hostAppName, sizeof info->hostAppName);
    std::memcpy(info->hostAppVersion, hostAppVersion, sizeof info->hostAppVersion);
}

void ClientImpl::ReportAutoConnect() {
    HostInfo seen;
    {
        std::lock_guard<std::mutex> lock(hostInfoMutex);
        int expected = 0;
        if (!bAutoConnected.compare_exchange_strong(expected, 1)) return;  // already reported
        CopyHostInfo(&seen);
    }
    tzl::AddressBytes a(seen.hostAddress.s_addr);
    tzl::Tracef(TZL_LEVEL_INFO, "AutoConnected to: %s Version %d.%d.%d at %d.%d.%d.%d (%s)", seen.hostAppName,
                seen.hostAppVersion[1], seen.hostAppVersion[2], seen.hostAppVersion[3], a.b[0], a.b[1], a.b[2],
                a.b[3], seen.hostName);
}

// Only the first ping reply after this client's own ping names the server
// and says where requests go; any later one answers no ping of this client.
void ClientImpl::AcceptPingReply(const tzl::SenderInfo& sender, uint32_t fromAddress, uint16_t fromPort) {
    bool accepted;
    std::chrono::steady_clock::duration roundTrip;
    {
        std::lock_guard<std::mutex> lock(hostInfoMutex);
        accepted = awaitingPingReply;
        if (accepted) {
            awaitingPingReply = false;
            serverSendAddress = fromAddress;
            serverSendPort = fromPort;
            std::memcpy(hostAppName, sender.name, sizeof hostAppName);
            std::memcpy(hostAppVersion, sender.version, sizeof hostAppVersion);
            hostAddress.store(fromAddress);
        }
        // From the last ping sent: a reply to an earlier one gives too short a
        // round trip, which only makes the first requests send again sooner.
        roundTrip = std::chrono::steady_clock::now() - pingSentAt;
    }
    if (!accepted) {
        tzl::Tracef(TZL_LEVEL_DETAIL, "Ping reply to no ping of this client - Ignoring.");
        return;
    }
    WakePinger();
    mailbox.AddRoundTrip(std::chrono::duration_cast<tzl::ReplyLedger::Duration>(roundTrip));
    char name[TZL_MAX_NAMELENGTH];
    if (lookup && lookup->Want(fromAddress, name)) StoreHostName(fromAddress, name);
    ReportAutoConnect();
}

void ClientImpl::StoreHostName(uint32_t address, const char* name) {
    std::lock_guard<std::mutex> lock(hostInfoMutex);
    if (hostAddress.load() != address) return;  // the server moved meanwhile
    std::memset(hostName, 0, sizeof hostName);
    tzl::CopyPayloadText(name, TZL_MAX_NAMELENGTH, hostName, sizeof hostName);
}
