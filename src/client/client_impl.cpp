// Client object: construction, start-up, shutdown and the server identity.
#include "client/client_impl.h"

#include <cstdio>
#include <cstring>

#include "helpers/trace.h"
#include "protocol/packet.h"

namespace {

constexpr int kAddressListCapacity = 10;
constexpr int kCommandReceiveBuffer = 1048576;
constexpr int kPauseBeforePingMs = 10;
constexpr int kPauseAfterPingMs = 100;
constexpr unsigned char kClientVersion[4] = {1, 0, 0, 0};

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

ClientImpl::ClientImpl() : dataHandler(&IgnoreFrame), errorMsgHandler(&IgnoreMessage) {
    groupIP = tzl::os::DottedToAddress(TZL_MULTICAST_GROUP);
}

ClientImpl::~ClientImpl() {
    if (bInitialized.load()) Exit();
    JoinEndedFrameReader();
    JoinAllLookups();
    TirzelHelper::FreeFrame(&dataFrame);
    TirzelHelper::FreeFrame(&commandFrame);
    TirzelHelper::FreeFrame(&currentFrame);
    TirzelHelper::FreeBodyDefs(modelDefs);  // decoded but never handed out
}

// ---- Start-up ----

int ClientImpl::Initialize(char* myAddress, char* serverAddress) {
    if (bInitialized.load()) {
        tzl::Tracef(TZL_LEVEL_WARNING, "Already Initialized");
        return 1;
    }
    if (!serverAddress) return 3;
    // After Exit from inside the frame handler that FrameReader is still
    // running the handler; it cannot be waited for from its own thread.
    if (tzl::os::IsCurrentThread(dataThread)) return 3;
    JoinEndedFrameReader();

    int started = tzl::os::StartSockets();
    if (started != 0) tzl::Tracef(TZL_LEVEL_ERROR, "WSAStartup failed with error %d\n", started);
    socketsStarted = started == 0;

    if (StartUp(myAddress, serverAddress) != 0) {
        if (socketsStarted) tzl::os::StopSockets();
        socketsStarted = false;
        return 3;
    }
    bInitialized.store(1);
    return 0;
}

int ClientImpl::StartUp(char* myAddress, char* serverAddress) {
    char dotted[16];
    if (ChooseLocalAddress(myAddress, dotted) != 0) return -1;
    if (serverAddress[0] == '\0') std::memcpy(serverAddress, dotted, std::strlen(dotted) + 1);
    if (ResolveServer(serverAddress) != 0) return -1;
    ResetServerIdentity();
    ClearFrames();
    if (!commandEvent) commandEvent.reset(new tzl::os::Event);
    if (StartCommandChannel() != 0) return -1;
    StartFrameReader();
    tzl::os::SleepMs(kPauseBeforePingMs);
    SendPing();
    tzl::os::SleepMs(kPauseAfterPingMs);  // the CommandReplyReader takes the reply meanwhile
    return 0;
}

int ClientImpl::ChooseLocalAddress(char* myAddress, char dotted[16]) {
    unsigned long addresses[kAddressListCapacity];
    int count = TirzelHelper::GetAllOfMyAddresses(addresses, kAddressListCapacity);
    if (count < 0) {
        tzl::Tracef(TZL_LEVEL_ERROR, "Unable to find computer.");
        return -1;
    }
    if (count == 0) {
        tzl::Tracef(TZL_LEVEL_ERROR, "No ethernet interfaces on this computer.");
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
        return -1;
    }
    serverIP = converted.s_addr;
    return 0;
}

void ClientImpl::ResetServerIdentity() {
    std::lock_guard<std::mutex> lock(hostInfoMutex);
    hostName[0] = '\0';
    hostAppName[0] = '\0';
    std::memset(hostAppVersion, 0, sizeof hostAppVersion);
    bAutoConnected.store(0);
    hostAddress.store(serverIP);
    serverSendAddress = serverIP;
    serverSendPort = serverCommandPort;
}

void ClientImpl::ClearFrames() {
    {
        std::lock_guard<std::mutex> lock(replyMutex);
        TirzelHelper::FreeFrame(&commandFrame);
        reply.id = 0;
        reply.nBytes = 0;
    }
    TirzelHelper::FreeFrame(&dataFrame);
}

int ClientImpl::StartCommandChannel() {
    if (commandSocket.load() == tzl::os::kInvalidSocket) {
        tzl::os::Socket s = TirzelHelper::Socket_CreateForBroadcasting(localIP, localCommandPort);
        if (s == tzl::os::kInvalidSocket) {
            tzl::Tracef(TZL_LEVEL_ERROR, "Unable to initialize SDK Sockets.");
            return -1;
        }
        ConfigureCommandReceiveBuffer(s);
        std::lock_guard<std::mutex> lock(socketMutex);
        commandSocket.store(s);
    }
    commandStop.store(false);
    if (!tzl::os::StartThread(&commandThread, tzl::CommandReplyReader, this)) {
        CloseCommandSocket();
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
    dataStop.store(false);
    // Like a data socket that cannot be made, this leaves the client
    // without frames while its command channel works.
    if (!tzl::os::StartThread(&dataThread, tzl::FrameReader, this))
        tzl::Tracef(TZL_LEVEL_ERROR, "Unable to initialize FrameReader");
}

void ClientImpl::SendPing() {
    tzl::BuildSenderPacket(&commandPacket, TZL_PING, "ClientTest", kClientVersion);
    SendToHost(commandPacket);
}

int ClientImpl::SendToHost(const sPacket& packet) {
    tzl::os::Socket s = commandSocket.load();
    if (s == tzl::os::kInvalidSocket) return 0;
    uint32_t address;
    uint16_t port;
    {
        std::lock_guard<std::mutex> lock(hostInfoMutex);
        address = serverSendAddress;
        port = serverSendPort;
    }
    return tzl::os::SendTo(s, &packet, packet.nDataBytes + tzl::kHeaderBytes, address, port);
}

// ---- Shutdown ----

int ClientImpl::Exit() {
    if (!bInitialized.load()) return -1;
    StopFrameReader();
    StopCommandReader();
    if (socketsStarted) tzl::os::StopSockets();
    socketsStarted = false;
    bInitialized.store(0);
    return 0;
}

void ClientImpl::StopFrameReader() {
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        dataStop.store(true);
        tzl::os::Socket s = dataSocket.load();
        if (s != tzl::os::kInvalidSocket) tzl::os::InterruptReceive(s);
    }
    // Called from the frame handler, the FrameReader ends (and closes its
    // socket) once the handler returns; it is joined by the next
    // Initialize or by the destructor.
    if (!tzl::os::IsCurrentThread(dataThread)) tzl::os::JoinThread(&dataThread);
}

void ClientImpl::StopCommandReader() {
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        commandStop.store(true);
        tzl::os::Socket s = commandSocket.load();
        if (s != tzl::os::kInvalidSocket) tzl::os::InterruptReceive(s);
    }
    tzl::os::JoinThread(&commandThread);
    CloseCommandSocket();
}

void ClientImpl::CloseCommandSocket() {
    std::lock_guard<std::mutex> lock(socketMutex);
    tzl::os::Socket s = commandSocket.exchange(tzl::os::kInvalidSocket);
    if (s != tzl::os::kInvalidSocket) tzl::os::CloseSocket(s);
}

void ClientImpl::JoinEndedFrameReader() {
    if (!tzl::os::IsCurrentThread(dataThread)) tzl::os::JoinThread(&dataThread);
}

bool ClientImpl::PublishDataSocket(tzl::os::Socket s) {
    std::lock_guard<std::mutex> lock(socketMutex);
    if (dataStop.load()) {
        tzl::os::CloseSocket(s);
        return false;
    }
    dataSocket.store(s);
    return true;
}

void ClientImpl::RetireDataSocket() {
    std::lock_guard<std::mutex> lock(socketMutex);
    tzl::os::Socket s = dataSocket.exchange(tzl::os::kInvalidSocket);
    if (s != tzl::os::kInvalidSocket) tzl::os::CloseSocket(s);
}

// ---- Setters ----

int ClientImpl::SetDataHandlerFunc(TzlFrameHandler handler) {
    dataHandler.store(handler ? handler : &IgnoreFrame);
    return 0;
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

void ClientImpl::AcceptPingReply(const tzl::SenderInfo& sender, uint32_t fromAddress, uint16_t fromPort) {
    {
        std::lock_guard<std::mutex> lock(hostInfoMutex);
        serverSendAddress = fromAddress;
        serverSendPort = fromPort;
        std::memcpy(hostAppName, sender.name, sizeof hostAppName);
        std::memcpy(hostAppVersion, sender.version, sizeof hostAppVersion);
        hostAddress.store(fromAddress);
    }
    StartLookup(fromAddress);
    ReportAutoConnect();
}

void ClientImpl::StoreHostName(const char* name) {
    std::lock_guard<std::mutex> lock(hostInfoMutex);
    tzl::CopyPayloadText(name, TZL_MAX_NAMELENGTH, hostName, sizeof hostName);
}

// ---- Host-name lookups ----

void ClientImpl::StartLookup(uint32_t address) {
    std::lock_guard<std::mutex> lock(lookupMutex);
    ReclaimEndedLookups();
    std::unique_ptr<tzl::LookupTask> task(new tzl::LookupTask);
    task->client = this;
    task->address = address;
    if (tzl::os::StartThread(&task->thread, tzl::LookupHostName, task.get())) lookups.push_back(std::move(task));
}

// Caller holds lookupMutex.
void ClientImpl::ReclaimEndedLookups() {
    for (auto it = lookups.begin(); it != lookups.end();) {
        if ((*it)->done.load()) {
            tzl::os::JoinThread(&(*it)->thread);
            it = lookups.erase(it);
        } else {
            ++it;
        }
    }
}

void ClientImpl::JoinAllLookups() {
    std::lock_guard<std::mutex> lock(lookupMutex);
    for (auto& task : lookups) tzl::os::JoinThread(&task->thread);
    lookups.clear();
}
