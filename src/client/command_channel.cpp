// The command channel: the CommandReplyReader thread, which takes the
// server's ping replies and the replies to requests, and the host-name
// lookups started by each accepted ping reply.
#include <cstring>

#include "client/client_impl.h"
#include "client/reader_loop.h"
#include "helpers/trace.h"
#include "protocol/frame_codec.h"
#include "protocol/model_codec.h"
#include "protocol/packet.h"

namespace tzl {

namespace {

void TracePing(const sPacket& packet, int usable) {
    SenderInfo sender;
    if (!ReadSender(packet.Data, usable, &sender)) return;
    Tracef(TZL_LEVEL_DETAIL, "TZL_PING: %s, Version %d.%d.%d", sender.name, sender.version[1], sender.version[2],
           sender.version[3]);
}

void TakePingReply(ClientImpl& client, const sPacket& packet, int usable, uint32_t fromAddress,
                   uint16_t fromPort) {
    SenderInfo sender;
    if (!ReadSender(packet.Data, usable, &sender)) return;  // too short to name a server
    client.AcceptPingReply(sender, fromAddress, fromPort);
}

}  // namespace

void HandleCommandDatagram(ClientImpl& client, const char* bytes, int count, uint32_t fromAddress,
                           uint16_t fromPort) {
    sPacket& packet = client.commandReceivePacket;
    count = TakeDatagram(&packet, bytes, count);
    int usable = UsablePayload(packet, count);
    if (usable < 0) return;  // no whole header
    AddressBytes from(fromAddress);
    Tracef(TZL_LEVEL_DETAIL, "CommandReplyReader received from %d.%d.%d.%d: Command=%d, nDataBytes=%d", from.b[0],
           from.b[1], from.b[2], from.b[3], packet.iMessage, packet.nDataBytes);
    uint32_t server = client.hostAddress.load();
    bool fromServer = server == 0 || server == fromAddress;
    switch (packet.iMessage) {
        case TZL_PING:
            TracePing(packet, usable);
            break;
        case TZL_PINGREPLY:
            if (fromServer)
                TakePingReply(client, packet, usable, fromAddress, fromPort);
            else
                Tracef(TZL_LEVEL_DETAIL, "Another client's ping - Ignoring.");
            break;
        case TZL_RESPONSE:
        case TZL_UNRECOGNIZED_REQUEST:
            if (fromServer) client.HandOffReply(packet.iMessage, packet.Data, usable);
            break;
        case TZL_MODELDEF:
            if (fromServer) client.HandOffModels(ParsePacket_MocapModels(packet.Data, usable));
            break;
        case TZL_FRAMEOFDATA:
            if (fromServer) client.HandOffFrame(packet.Data, usable);
            break;
        case TZL_MESSAGESTRING:
            TraceMessageString("COMMENT: ", packet.Data, usable);
            break;
        default:
            break;
    }
}

void CommandReplyReader(void* argument) {
    ClientImpl& client = *static_cast<ClientImpl*>(argument);
    ReceiveUntilStopped(client.commandSocket.load(), &client.commandReceivePacket, client.commandStop,
                        [&client](int received, uint32_t fromAddress, uint16_t fromPort) {
                            HandleCommandDatagram(client, reinterpret_cast<const char*>(&client.commandReceivePacket),
                                                  received, fromAddress, fromPort);
                        });
}

void LookupHostName(void* argument) {
    LookupTask& task = *static_cast<LookupTask*>(argument);
    char name[TZL_MAX_NAMELENGTH] = {};
    if (os::ReverseLookup(task.address, name, sizeof name))
        task.client->StoreHostName(name);
    else
        Tracef(TZL_LEVEL_ERROR, "Unable to get HostHost name information");
    task.done.store(true);
}

}  // namespace tzl

// ---- Hand-off to the waiting request ----

void ClientImpl::HandOffReply(uint16_t id, const char* payload, int nBytes) {
    {
        std::lock_guard<std::mutex> lock(replyMutex);
        reply.id = id;
        reply.nBytes = static_cast<uint16_t>(nBytes);
        if (nBytes > 0) std::memcpy(reply.data, payload, static_cast<size_t>(nBytes));
    }
    SignalReply();
}

void ClientImpl::HandOffModels(sMocapModels* models) {
    sMocapModels* neverHandedOut;
    {
        std::lock_guard<std::mutex> lock(replyMutex);
        neverHandedOut = modelDefs;
        modelDefs = models;
        reply.id = TZL_MODELDEF;
        reply.nBytes = 0;
    }
    TirzelHelper::FreeBodyDefs(neverHandedOut);
    SignalReply();
}

void ClientImpl::HandOffFrame(const char* payload, int nBytes) {
    {
        std::lock_guard<std::mutex> lock(replyMutex);
        tzl::ParsePacket_FrameOfMocapData(payload, nBytes, &commandFrame);  // it traces its own errors
        reply.id = TZL_FRAMEOFDATA;
        reply.nBytes = 0;
    }
    SignalReply();
}

void ClientImpl::SignalReply() {
    if (commandEvent) commandEvent->Set();
}
