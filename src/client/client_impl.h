// The client's whole state and the operations behind TirzelClient.
//
// Threads: application threads (Initialize, Exit, requests, destruction),
// the CommandReplyReader (command socket), the FrameReader (data socket),
// the Pinger while the first ping is unanswered (counted among the readers:
// stopped and joined with them), and short-lived host-name lookups, which
// share only a HostLookup record.
// Who touches what:
//  - frame path (FrameReader): dataReceivePacket, dataFrame, the atomic
//    words hostAddress, bAutoConnected, dataHandler, dataStop; no lock per frame.
//  - server identity (names, version, where requests go): hostInfoMutex.
//  - the reply hand-off to a waiting request: the ReplyMailbox.
//  - requests: requestMutex, one request of this client at a time; each
//    calling thread has a slot of its own for what a request hands out,
//    kept until the client stops.
//  - socket slots against their interruption and closing: socketMutex.
//  - starting and stopping: lifeMutex guards `phase` and the flags beside
//    it; Initialize and Exit hold it only to change them, never while user
//    code runs, and every change wakes every thread that waits for one.
//    On an application thread Exit returns only when no reader of the
//    client runs any more; a reader never waits for a thread that may be
//    waiting for it.
//
// Lifetime: the state is counted.  The owner (TirzelClient), every member
// call in progress and every running reader thread hold it, and whoever
// lets go last deletes it.  So a client destroyed from its own frame
// handler or message callback lives on until that call has returned.  No
// lock is held while a handler or the message callback runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "TirzelLib.h"
#include "client/host_lookup.h"
#include "client/reply_mailbox.h"
#include "helpers/platform.h"
#include "protocol/packet.h"

namespace tzl {
struct RequesterSlot;
}  // namespace tzl

class ClientImpl {
public:
    ClientImpl();
    // Stops what still runs; only for a state nobody else holds.
    ~ClientImpl();
    ClientImpl(const ClientImpl&) = delete;
    ClientImpl& operator=(const ClientImpl&) = delete;

    // ---- Holding the state ----
    void Retain() { holds.fetch_add(1); }
    // Deletes the state when this was the last hold.
    void Release();
    // The owner lets go: stops the client and wakes a waiting request, then
    // releases the owner's hold.  From a reader thread of this client it
    // only asks the readers to stop; the last holder finishes the job.
    void Abandon();

    int Initialize(char* myAddress, char* serverAddress);
    int Exit();
    int SetDataHandlerFunc(TzlFrameHandler handler);
    int SetErrorMsgHandlerFunc(TzlMessageHandler handler);
    int SetVerbosityLevel(int level);
    // A frame handler with a context pointer, for callers that keep state
    // per client (the C interface).  It runs on the FrameReader after the
    // plain handler, only for frames that decoded completely, with the
    // moment the frame's datagram arrived (os::MonotonicNs clock).  Set it
    // before Initialize; null stops the calls.  releaseContext (may be null)
    // gets the context when the state is deleted, after every reader has ended.
    using FrameHook = void (*)(sFrameOfMocapData* frame, int64_t arrivalNs, void* context);
    void SetFrameHook(FrameHook hook, void* context, void (*releaseContext)(void* context));

    int GetHostInfo(HostInfo* info);
    sMocapModels* GetBodyDefs();
    int Request(const char* command, void** response, int* nResponseBytes);
    sFrameOfMocapData* GetCurrentFrame();
    // As GetBodyDefs and GetCurrentFrame, with Request's results saying why
    // no record came: no reply, an unrecognised request, another reply.
    // The record is set only with 0.
    int RequestBodyDefs(sMocapModels** models);
    int RequestCurrentFrame(sFrameOfMocapData** frame);

    // What became of the data socket that the FrameReader makes at start-up.
    enum class FrameChannel { Idle, Opening, Receiving, Denied, Failed };
    // Waits while the FrameReader is still making its socket (except on a
    // reader thread, which gets Opening then).  Idle while the client is
    // not running.
    FrameChannel AwaitFrameChannel();
    // The socket error (Windows Sockets numbering) that left the channel
    // Denied or Failed; 0 otherwise.
    int FrameChannelError() const { return frameChannelError.load(); }
    // The local interface the client runs on (network order), once started.
    uint32_t LocalAddress() const { return localIP; }

    // ---- The two "handle one datagram" steps of the readers ----
    // They take the received bytes directly so that they can be driven
    // without sockets.
    void HandleCommandDatagram(const char* bytes, int count, uint32_t fromAddress, uint16_t fromPort);
    void HandleDataDatagram(const char* bytes, int count, uint32_t fromAddress);

    // As Initialize leaves it: the server at `address` is known and this
    // client's ping is out, so that its first ping reply is accepted.
    void AwaitServer(uint32_t address);
    // Stores a looked-up name while the server is still at that address.
    void StoreHostName(uint32_t address, const char* name);
    // Whether a ping reply of the server was accepted since Initialize: the
    // server's name, version and the address requests go to are then known.
    bool ServerAnswered();

    // ---- Inspection ----
    tzl::ReplyMailbox& Mailbox() { return mailbox; }
    const sFrameOfMocapData& DataFrame() const { return dataFrame; }
    int AutoConnected() const { return bAutoConnected.load(); }
    tzl::os::Socket CommandSocket() const { return commandSocket.load(); }

private:
    enum class Phase { Stopped, Starting, Running, Stopping };
    // What an Exit does: nothing, stop the running client, or wait for the
    // readers of a client that a reader stopped from its own callback.
    enum class ExitStep { Refuse, Stop, JoinReaders };
    static void CommandReplyReader(void* client);
    static void FrameReader(void* client);
    static void Pinger(void* client);
    void RepeatPingUntilAnswered();
    void WakePinger();
    void RunCommandReader();
    void RunFrameReader();
    bool OnReaderThread() const;

    // Phase changes; each wakes every thread waiting in lifeChanged.
    void SetPhaseLocked(Phase next);
    bool MayWaitForPhaseChange() const;

    // Start-up
    int BeginStart();
    bool EndStart(bool started);
    void EndJoiningOldReaders();
    int StartUp(char* myAddress, char* serverAddress);
    int ChooseLocalAddress(char* myAddress, char dotted[16]);
    int ResolveServer(const char* serverAddress);
    void ConfigureCommandReceiveBuffer(tzl::os::Socket s);
    void ResetServerIdentity();
    int StartCommandChannel();
    void StartFrameReader();
    void SetFrameChannel(FrameChannel state);
    bool StartReader(tzl::os::Thread* thread, tzl::os::ThreadFunction function);
    void SendPing();
    int SendToHost(const sPacket& packet);
    void TracePortHelp();

    // Shutdown
    ExitStep BeginStop();
    void EndStop();
    bool ReadersLeftToJoin() const;
    void StopReaders();
    void AskReadersToStop();
    void JoinUnlessCurrent(tzl::os::Thread* thread);
    void JoinEndedReaders();
    bool PublishSocket(std::atomic<tzl::os::Socket>* slot, tzl::os::Socket s, const std::atomic<bool>& stop);
    void RetireSocket(std::atomic<tzl::os::Socket>* slot);

    // Server identity
    void CopyHostInfo(HostInfo* info);
    void ReportAutoConnect();
    void AcceptPingReply(const tzl::SenderInfo& sender, uint32_t fromAddress, uint16_t fromPort);
    void HandOffFrameReply(const char* payload, int usable);

    // Requests (callers hold requestMutex)
    tzl::RequesterSlot* SlotOfThisThread();
    bool Ask(int sends, int waitMs);
    bool SendAndWait(tzl::ReplyLedger::Duration wait);
    void PrepareEmptyRequest(uint16_t id);
    int TakeResponse(tzl::RequesterSlot* slot, void** response, int* nResponseBytes);
    int FailedReply(uint16_t expected);
    void FreeRequesterSlots();

    std::atomic<int> holds{1};

    std::mutex lifeMutex;
    std::condition_variable lifeChanged;
    Phase phase = Phase::Stopped;
    std::thread::id busyThread;  // the thread in Starting or Stopping
    bool joiningOldReaders = false;  // Initialize joins the readers of the last run
    bool abandoned = false;
    bool socketsStarted = false;
    FrameChannel frameChannel = FrameChannel::Idle;
    std::atomic<int> frameChannelError{0};

    std::atomic<TzlFrameHandler> dataHandler;
    std::atomic<FrameHook> frameHook{nullptr};
    std::atomic<void*> frameHookContext{nullptr};
    void (*frameHookRelease)(void* context) = nullptr;
    std::atomic<TzlMessageHandler> errorMsgHandler;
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
    bool awaitingPingReply = false;  // this client's ping is out, unanswered
    std::chrono::steady_clock::time_point pingSentAt;  // the last ping
    tzl::HostLookup* lookup;

    tzl::ReplyMailbox mailbox;

    std::mutex requestMutex;
    sPacket commandPacket = {};
    tzl::RequesterSlot* slots = nullptr;

    // Reader-owned receive buffers and the frame handed to dataHandler.
    sPacket commandReceivePacket = {};
    sPacket dataReceivePacket = {};
    int64_t dataArrivalNs = 0;  // when dataReceivePacket arrived
    sFrameOfMocapData dataFrame = {};

    uint16_t localCommandPort = 0;
    uint16_t serverCommandPort = TZL_COMMAND_PORT;
    uint16_t dataPort = TZL_DATA_PORT;
    uint32_t localIP = 0;
    uint32_t groupIP = 0;
    uint32_t serverIP = 0;

    // Socket slots; socketMutex orders their publishing, use for sending
    // and closing against Exit's interruption, so that a closed descriptor
    // is never interrupted or sent on.
    std::mutex socketMutex;
    std::atomic<tzl::os::Socket> commandSocket{tzl::os::kInvalidSocket};
    std::atomic<tzl::os::Socket> dataSocket{tzl::os::kInvalidSocket};
    std::atomic<bool> commandStop{false};
    std::atomic<bool> dataStop{false};

    // Written in Starting and read in Stopping, so never at once.  A reader
    // that stopped itself stays here until Initialize or the destructor joins it.
    tzl::os::Thread commandThread;
    tzl::os::Thread dataThread;
    // Sends the ping again until it is answered; started only when the
    // first ping is still unanswered at the end of Initialize.
    tzl::os::Thread pingThread;
    std::mutex pingMutex;
    std::condition_variable pingWake;
};

namespace tzl {

// The four bytes of a network-order address, first dotted number first.
struct AddressBytes {
    explicit AddressBytes(uint32_t address);
    int b[4];
};

}  // namespace tzl
