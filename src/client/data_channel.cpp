// The data channel: the FrameReader thread receives the server's multicast
// frames, decodes each in place and hands it to the application's handler.
// In steady state it allocates nothing and takes no lock.
#include "client/client_impl.h"
#include "client/reader_loop.h"
#include "helpers/trace.h"
#include "protocol/frame_codec.h"
#include "protocol/packet.h"

namespace tzl {

void HandleDataDatagram(ClientImpl& client, const char* bytes, int count, uint32_t fromAddress) {
    sPacket& packet = client.dataReceivePacket;
    count = TakeDatagram(&packet, bytes, count);
    AddressBytes from(fromAddress);
    if (fromAddress != client.hostAddress.load()) {
        Tracef(TZL_LEVEL_DETAIL, "Client ignoring packet from %d.%d.%d.%d", from.b[0], from.b[1], from.b[2],
               from.b[3]);
        return;
    }
    if (!client.bAutoConnected.load()) client.ReportAutoConnect();
    int usable = UsablePayload(packet, count);
    if (usable < 0) return;  // no whole header
    Tracef(TZL_LEVEL_DETAIL, "Client handling packet from %d.%d.%d.%d: Command=%d, nDataBytes=%d", from.b[0],
           from.b[1], from.b[2], from.b[3], packet.iMessage, packet.nDataBytes);
    switch (packet.iMessage) {
        case TZL_FRAMEOFDATA:
            // The handler sees the frame also when decoding stopped early:
            // the record then holds what was decoded so far.
            ParsePacket_FrameOfMocapData(packet.Data, usable, &client.dataFrame);
            client.dataHandler.load()(&client.dataFrame);
            break;
        case TZL_MESSAGESTRING:
            TraceMessageString("TZL_MESSAGESTRING: ", packet.Data, usable);
            break;
        default:
            break;
    }
}

void FrameReader(void* argument) {
    ClientImpl& client = *static_cast<ClientImpl*>(argument);
    in_addr local, group;
    local.s_addr = client.localIP;
    group.s_addr = client.groupIP;
    os::Socket s = TirzelHelper::Socket_CreateLargeMultiCast(local, client.dataPort, group);
    if (s == os::kInvalidSocket) {
        Tracef(TZL_LEVEL_ERROR, "Unable to initialize FrameReader");
        return;
    }
    if (!client.PublishDataSocket(s)) return;  // Exit came first
    TirzelHelper::FreeFrame(&client.dataFrame);
    ReceiveUntilStopped(s, &client.dataReceivePacket, client.dataStop,
                        [&client](int received, uint32_t fromAddress, uint16_t) {
                            HandleDataDatagram(client, reinterpret_cast<const char*>(&client.dataReceivePacket),
                                               received, fromAddress);
                        });
    client.RetireDataSocket();
}

}  // namespace tzl
