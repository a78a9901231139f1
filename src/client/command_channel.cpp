// The command channel: what the CommandReplyReader does with each datagram
// that reaches the client's command socket: the server's ping replies and
// the replies to requests.
#include "client/client_impl.h"
#include "client/reader_loop.h"
#include "helpers/trace.h"
#include "protocol/frame_codec.h"
#include "protocol/model_codec.h"
#include "protocol/packet.h"

namespace {

void TraceLateReply(bool handedOff) {
    if (!handedOff) tzl::Tracef(TZL_LEVEL_DETAIL, "Reply to an earlier request - Ignoring.");
}

void TracePing(const char* payload, int usable) {
    tzl::SenderInfo sender;
    if (!tzl::ReadSender(payload, usable, &sender)) return;
    tzl::Tracef(TZL_LEVEL_DETAIL, "TZL_PING: %s, Version %d.%d.%d", sender.name, sender.version[1],
                sender.version[2], sender.version[3]);
}

}  // namespace

void ClientImpl::HandleCommandDatagram(const char* bytes, int count, uint32_t fromAddress, uint16_t fromPort) {
    tzl::PacketHeader header;
    if (!tzl::DecodeHeader(bytes, count, &header)) return;  // no whole header
    const char* payload = bytes + tzl::kHeaderBytes;
    int usable = header.usableBytes;
    tzl::AddressBytes from(fromAddress);
    tzl::Tracef(TZL_LEVEL_DETAIL, "CommandReplyReader received from %d.%d.%d.%d: Command=%d, nDataBytes=%d",
                from.b[0], from.b[1], from.b[2], from.b[3], header.id, header.declaredBytes);
    uint32_t server = hostAddress.load();
    bool fromServer = server == 0 || server == fromAddress;
    tzl::SenderInfo sender;
    switch (header.id) {
        case TZL_PING:
            TracePing(payload, usable);
            break;
        case TZL_PINGREPLY:
            if (!fromServer)
                tzl::Tracef(TZL_LEVEL_DETAIL, "Another client's ping - Ignoring.");
            else if (tzl::ReadSender(payload, usable, &sender))  // else too short to name a server
                AcceptPingReply(sender, fromAddress, fromPort);
            break;
        case TZL_RESPONSE:
        case TZL_UNRECOGNIZED_REQUEST:
            if (fromServer) TraceLateReply(mailbox.HandOffReply(header.id, payload, usable));
            break;
        case TZL_MODELDEF:
            if (fromServer) TraceLateReply(mailbox.HandOffModels(tzl::ParsePacket_MocapModels(payload, usable)));
            break;
        case TZL_FRAMEOFDATA:
            if (fromServer) HandOffFrameReply(payload, usable);
            break;
        case TZL_MESSAGESTRING:
            tzl::TraceMessageString("COMMENT: ", payload, usable);
            break;
        default:
            break;
    }
}

// Decoded outside the mailbox's lock: a decoding error is traced, and the
// message callback must not run while a library lock is held.
void ClientImpl::HandOffFrameReply(const char* payload, int usable) {
    tzl::ParsePacket_FrameOfMocapData(payload, usable, mailbox.FrameToFill());
    TraceLateReply(mailbox.HandOffFrame());
}
