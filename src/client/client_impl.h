// The client's whole state and the operations behind TirzelClient.
//
// Threads: the application's thread (Initialize, Exit, requests), the
// CommandReplyReader (command socket), the FrameReader (data socket) and
// short-lived host-name lookups.  Who touches what:
//  - frame path (FrameReader): dataReceivePacket, dataFrame, the atomic words
//    hostAddress, bAutoConnected, dataHandler, dataStop; no lock per frame.
//  - server identity (names, version, where requests go): hostInfoMutex.
//  - reply hand-off from the CommandReplyReader to a waiting request:
//    replyMutex, then commandEvent.
//  - socket slots against their interruption by Exit: socketMutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "TirzelLib.h"
#include "helpers/platform.h"

#include "protocol/packet.h"

class ClientImpl;

namespace tzl {

// One host-name lookup thread; `done` lets the reader reclaim it once ended.
struct LookupTask {
    ClientImpl* client = nullptr;
    uint32_t address = 0;
    os::Thread thread;
    std::atomic<bool> done{false};
};

// What a signalling reply left for the request that it releases.
struct ReplyHandoff {
    uint16_t id = 0;
    uint16_t nBytes = 0;
    char data[TZL_MAX_PAYLOAD] = {};
};

}  // namespace tzl

class ClientImpl {
public:
    ClientImpl();
    ~ClientImpl();
    ClientImpl(const ClientImpl&) = delete;
    ClientImpl& operator=(const ClientImpl&) = delete;

    int Initialize(char* myAddress, char* serverAddress);
    int Exit();
    int SetDataHandlerFunc(TzlFrameHandler handler);
    int SetErrorMsgHandlerFunc(TzlMessageHandler handler);
    int SetVerbosityLevel(int level);

    int GetHostInfo(HostInfo* info);
    sMocapModels* GetBodyDefs();
    int Request(const char* command, void** response, int* nResponseBytes);
    sFrameOfMocapData* GetCurrentFrame();

    // ---- Used by the reader threads ----
    int SendToHost(const sPacket& packet);
    // Sets bAutoConnected and traces the AutoConnected line, once per Initialize.
    void ReportAutoConnect();
    // Takes a ping reply from the server as the server's identity.
    void AcceptPingReply(const tzl::SenderInfo& sender, uint32_t fromAddress, uint16_t fromPort);
    void StartLookup(uint32_t address);
    void StoreHostName(const char* name);
    // Stores what a reply carries for the waiting request and signals it.
    void HandOffReply(uint16_t id, const char* payload, int nBytes);
    void HandOffModels(sMocapModels* models);
    void HandOffFrame(const char* payload, int nBytes);
    void SignalReply();
    // Socket slots: a reader publishes its socket unless Exit already asked
    // it to stop, and retires it when it ends.
    bool PublishDataSocket(tzl::os::Socket s);
    void RetireDataSocket();

    // ---- State ----
    std::atomic<TzlFrameHandler> dataHandler;
    std::atomic<TzlMessageHandler> errorMsgHandler;
    std::atomic<int> bInitialized{0};
    std::atomic<int> verbosityLevel{2};

    // Server identity.  hostAddress and bAutoConnected are read per datagram
    // without a lock; every change to them is made under hostInfoMutex too,
    // so that a copy taken under it is consistent.
    std::mutex hostInfoMutex;
    std::atomic<uint32_t> hostAddress{0};
    std::atomic<int> bAutoConnected{0};
    char hostName[TZL_MAX_NAMELENGTH] = {};
    char hostAppName[TZL_MAX_NAMELENGTH] = {};
    unsigned char hostAppVersion[4] = {};
    uint32_t serverSendAddress = 0;  // where the ping and requests go
    uint16_t serverSendPort = TZL_COMMAND_PORT;

    // Reply hand-off, written by the CommandReplyReader under replyMutex.
    std::mutex replyMutex;
    tzl::ReplyHandoff reply;
    sMocapModels* modelDefs = nullptr;  // decoded, not yet handed out
    sFrameOfMocapData commandFrame = {};
    std::unique_ptr<tzl::os::Event> commandEvent;

    // Requester side: only the application's thread touches these.
    sPacket commandPacket = {};
    char responseData[TZL_MAX_PAYLOAD] = {};
    sFrameOfMocapData currentFrame = {};

    // Reader-owned receive buffers and the frame handed to dataHandler.
    sPacket commandReceivePacket = {};
    sPacket dataReceivePacket = {};
    sFrameOfMocapData dataFrame = {};

    uint16_t localCommandPort = 0;
    uint16_t serverCommandPort = TZL_COMMAND_PORT;
    uint16_t dataPort = TZL_DATA_PORT;
    uint32_t localIP = 0;
    uint32_t groupIP = 0;
    uint32_t serverIP = 0;

    // Socket slots; socketMutex orders their creation and closing against
    // Exit's interruption, so a closed descriptor is never interrupted.
    std::mutex socketMutex;
    std::atomic<tzl::os::Socket> commandSocket{tzl::os::kInvalidSocket};
    std::atomic<tzl::os::Socket> dataSocket{tzl::os::kInvalidSocket};
    std::atomic<bool> commandStop{false};
    std::atomic<bool> dataStop{false};

    tzl::os::Thread commandThread;
    tzl::os::Thread dataThread;
    std::mutex lookupMutex;
    std::vector<std::unique_ptr<tzl::LookupTask>> lookups;
    bool socketsStarted = false;

private:
    int StartUp(char* myAddress, char* serverAddress);
    int ChooseLocalAddress(char* myAddress, char dotted[16]);
    int ResolveServer(const char* serverAddress);
    void ConfigureCommandReceiveBuffer(tzl::os::Socket s);
    void CloseCommandSocket();
    void ResetServerIdentity();
    void ClearFrames();
    int StartCommandChannel();
    void StartFrameReader();
    void SendPing();
    void StopCommandReader();
    void StopFrameReader();
    void JoinEndedFrameReader();
    void JoinAllLookups();
    void ReclaimEndedLookups();
    void CopyHostInfo(HostInfo* info);
    // Sends commandPacket after dropping any earlier signal; true when a
    // reply signalled within the time.
    bool SendAndWait(int milliseconds);
    void PrepareEmptyRequest(uint16_t id);
    sMocapModels* TakeModels();
    int TakeResponse(void** response, int* nResponseBytes);
};

namespace tzl {

// The reader threads and their "handle one datagram" steps, which take the
// received bytes directly so that they can be driven without sockets.
void CommandReplyReader(void* client);
void FrameReader(void* client);
void LookupHostName(void* task);
void HandleCommandDatagram(ClientImpl& client, const char* bytes, int count, uint32_t fromAddress,
                           uint16_t fromPort);
void HandleDataDatagram(ClientImpl& client, const char* bytes, int count, uint32_t fromAddress);

// The four bytes of a network-order address, first dotted number first.
struct AddressBytes {
    explicit AddressBytes(uint32_t address);
    int b[4];
};

}  // namespace tzl
