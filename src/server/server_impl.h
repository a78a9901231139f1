// The server's whole state and the operations behind TirzelServer.
//
// Threads and what they touch:
//  - the application's thread: Initialize, SendPacket, SetRequestHandlerFunc,
//    the destructor; it alone starts the two threads, and it stops and
//    joins them and closes the sockets, always after both threads have
//    ended.
//  - the CommandListener: commandSocket (made by it), commandDatagram,
//    commandBuffers, requesterSockAddr.
//  - the DataSender: dataSocket (made by it), dataPacket.  It announces the
//    server to the group once and then ends; dataSocket stays open for
//    SendPacket until the next Initialize or the destructor.
// Words read by one thread while another writes them are atomic.
//
// Lifetime: the state is counted.  The owner (TirzelServer), every member
// call in progress and each running thread hold it, and whoever lets go
// last deletes it.  So a server destroyed from the request handler or the
// message callback on one of its own threads, which cannot wait for itself,
// only asks its threads to stop and lets go: the last of them to end joins
// the other, closes the sockets and frees the state.  Nothing is written
// into a freed server, and no thread joins itself.
#pragma once

#include <atomic>
#include <mutex>

#include "TirzelLib.h"
#include "helpers/platform.h"
#include "server/command_handler.h"

class ServerImpl {
public:
    ServerImpl();
    // Stops both threads and closes both sockets; only for a state nobody
    // else holds.  On one of its own threads it lets that thread end on its
    // own instead of joining it.
    ~ServerImpl();
    // The owner destroys the server.  On any other thread it stops both
    // threads (waiting for a request handler in progress) and lets go.  On
    // one of the server's own threads it asks them to stop and lets go: a
    // listener in its request handler still sends the handler's reply, and
    // the last thread to end frees the server.
    static void Release(ServerImpl* server);
    // ---- Holding the state ----
    void Retain() { holds.fetch_add(1); }
    // Deletes the state when this was the last hold.
    void Release();
    ServerImpl(const ServerImpl&) = delete;
    ServerImpl& operator=(const ServerImpl&) = delete;

    int Initialize(const char* localAddress);
    int SendPacket(const sPacket* packet);
    void SetRequestHandlerFunc(TzlRequestHandler handler);
    // A request handler with a context pointer, for callers that keep state
    // per server (the C interface).  When set it answers instead of the
    // plain handler, on the CommandListener.  Set it before Initialize;
    // null returns the requests to the plain handler.
    using RequestHook = int (*)(sPacket* in, sPacket* out, void* context);
    void SetRequestHook(RequestHook hook, void* context);

    // Start-up progress, for callers that wait until the server can serve:
    // the listener has bound its port; the listener gave up (or never ran);
    // the data socket is ready for SendPacket; the data sender could not
    // make it (or never ran).
    bool Listening() const { return commandSocket.load() != tzl::os::kInvalidSocket; }
    bool ListenerGaveUp() const { return !listenerThreadActive.load(); }
    bool DataSocketReady() const { return dataSocket.load() != tzl::os::kInvalidSocket; }
    bool SenderGaveUp() const { return senderGaveUp.load(); }
    // Why the listener or the sender gave up: the socket error (Windows
    // Sockets numbering) of the socket it could not make, 0 when none.
    int ListenerError() const { return listenerError.load(); }
    int SenderError() const { return senderError.load(); }
    uint32_t LocalAddress() const { return localIP.s_addr; }

private:
    static void CommandListener(void* server);
    static void DataSender(void* server);
    static int CallRequestHook(sPacket* in, sPacket* out);
    void RunCommandListener();
    void ServeDatagrams(tzl::os::Socket socket);
    bool IsOwnCommandSocket(uint32_t address, uint16_t port) const;
    void AnswerDatagram(tzl::os::Socket socket, int count);
    void RunDataSender();
    bool OnOwnThread() const;
    void Abandon();
    void StartThreads();
    bool StartThread(tzl::os::Thread* thread, tzl::os::ThreadFunction function);
    void AskListenerToStop();
    void StopThreads();
    void CloseSockets();

    std::atomic<int> holds{1};
    // Set when the owner let go on one of the server's own threads, so that
    // an Initialize still running on another thread starts nothing more.
    std::mutex lifeMutex;
    bool abandoned = false;

    tzl::os::Thread listenerThread;
    // Cleared by the CommandListener when it cannot make its socket and gives up.
    std::atomic<bool> listenerThreadActive{false};
    tzl::os::Thread senderThread;
    std::atomic<tzl::os::Socket> commandSocket{tzl::os::kInvalidSocket};
    in_addr localIP;
    char commandDatagram[TZL_MAX_PACKETSIZE];
    tzl::CommandBuffers commandBuffers;
    sPacket dataPacket;
    int dataPort = TZL_DATA_PORT;
    std::atomic<tzl::os::Socket> dataSocket{tzl::os::kInvalidSocket};
    std::atomic<bool> senderGaveUp{false};
    std::atomic<int> listenerError{0};
    std::atomic<int> senderError{0};
    unsigned char serverVersion[4] = {1, 1, 0, 0};
    std::atomic<TzlRequestHandler> requestHandler{nullptr};
    std::atomic<RequestHook> requestHook{nullptr};
    std::atomic<void*> requestHookContext{nullptr};
    sockaddr_in requesterSockAddr;

    // Stopping the CommandListener only between datagrams: the stopper sets
    // stopRequested and wakes the receive only while listenerReceiving says
    // the listener waits for a datagram; a listener busy with one sees the
    // request when it finishes.
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> listenerReceiving{false};
};
