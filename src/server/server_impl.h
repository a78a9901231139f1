// The server's whole state and the operations behind TirzelServer.
//
// Threads and what they touch:
//  - the application's thread: Initialize, SendPacket, SetRequestHandlerFunc,
//    the destructor; it alone starts, stops and joins the two threads and
//    closes the sockets, always after both threads have ended.  The one
//    exception: a server released from inside its own request handler (on
//    the CommandListener) is handed to the listener, which frees it once the
//    handler has returned (Release).
//  - the CommandListener: commandSocket (made by it), commandDatagram,
//    commandBuffers, requesterSockAddr.
//  - the DataSender: dataSocket (made by it), dataPacket.  It announces the
//    server to the group once and then ends; dataSocket stays open for
//    SendPacket until the next Initialize or the destructor.
// Words read by one thread while another writes them are atomic.
#pragma once

#include <atomic>

#include "TirzelLib.h"
#include "helpers/platform.h"
#include "server/command_handler.h"

class ServerImpl {
public:
    ServerImpl();
    // Stops both threads and closes both sockets.
    ~ServerImpl();
    // Destroys the server.  Called from inside its own request handler, it
    // stops the data sender, lets the listener thread go and hands the
    // server to it: the listener sends the handler's reply, leaves its loop,
    // closes its socket and frees the server.  Nothing waits for itself.
    static void Release(ServerImpl* server);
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
    // the data socket is ready for SendPacket.
    bool Listening() const { return commandSocket.load() != tzl::os::kInvalidSocket; }
    bool ListenerGaveUp() const { return !listenerThreadActive.load(); }
    bool DataSocketReady() const { return dataSocket.load() != tzl::os::kInvalidSocket; }

private:
    static void CommandListener(void* server);
    static void DataSender(void* server);
    static int CallRequestHook(sPacket* in, sPacket* out);
    void RunCommandListener();
    void ServeDatagrams(tzl::os::Socket socket);
    bool IsOwnCommandSocket(uint32_t address, uint16_t port) const;
    void AnswerDatagram(tzl::os::Socket socket, int count);
    void RunDataSender();
    void StartThreads();
    void StopThreads();
    void HandToListener();
    void CloseSockets();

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
    // Set by Release on the listener thread itself: the listener frees the
    // server when its loop ends.  Only that thread reads or writes it.
    bool releasedByHandler = false;
};
