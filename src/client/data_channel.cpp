// The data channel: what the FrameReader does with each multicast datagram.
// A frame is decoded in place and handed to the application's handler; in
// steady state this allocates nothing and takes no lock.
#include "client/client_impl.h"
#include "client/reader_loop.h"
#include "helpers/trace.h"
#include "protocol/frame_codec.h"
#include "protocol/packet.h"

void ClientImpl::HandleDataDatagram(const char* bytes, int count, uint32_t fromAddress) {
    tzl::AddressBytes from(fromAddress);
    if (fromAddress != hostAddress.load()) {
        tzl::Tracef(TZL_LEVEL_DETAIL, "Client ignoring packet from %d.%d.%d.%d", from.b[0], from.b[1], from.b[2],
                    from.b[3]);
        return;
    }
    // Any datagram of the server connects, even one too short for a header.
    if (!bAutoConnected.load()) ReportAutoConnect();
    tzl::PacketHeader header;
    if (!tzl::DecodeHeader(bytes, count, &header)) return;
    const char* payload = bytes + tzl::kHeaderBytes;
    tzl::Tracef(TZL_LEVEL_DETAIL, "Client handling packet from %d.%d.%d.%d: Command=%d, nDataBytes=%d", from.b[0],
                from.b[1], from.b[2], from.b[3], header.id, header.declaredBytes);
    switch (header.id) {
        case TZL_FRAMEOFDATA: {
            // The handler sees the frame also when decoding stopped early:
            // the record then holds what was decoded so far.
            int used = tzl::ParsePacket_FrameOfMocapData(payload, header.usableBytes, &dataFrame);
            dataHandler.load()(&dataFrame);
            FrameHook hook = frameHook.load();
            if (hook && used > tzl::kDecodeNothingGiven) hook(&dataFrame, dataArrivalNs, frameHookContext.load());
            break;
        }
        case TZL_MESSAGESTRING:
            tzl::TraceMessageString("TZL_MESSAGESTRING: ", payload, header.usableBytes);
            break;
        default:
            break;
    }
}
