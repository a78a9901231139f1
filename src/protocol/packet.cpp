/*
 * Builds and reads the parts of a packet that do not depend on its kind of payload: the header,
 * the sender record and the refused mark. Sizes claimed by a datagram are cut to what arrived and
 * to the payload limit, and names are copied through CopyPayloadText so that they end in a NUL.
 */
#include "protocol/packet.h"

#include <cstring>

#include "protocol/byte_io.h"

namespace tzl {

void MarkRefused(sPacket* packet) {
    packet->iMessage = TZL_UNRECOGNIZED_REQUEST;
    packet->nDataBytes = 0;
}

void BuildSenderPacket(sPacket* packet, uint16_t id, const char* name, const unsigned char version[4]) {
    // Zeroed in full because all of its bytes are sent, including those after the name.
    char field[TZL_MAX_NAMELENGTH] = {};
    if (name) CopyPayloadText(name, TZL_MAX_NAMELENGTH, field, sizeof field);
    ByteWriter w(packet->Data, sizeof packet->Data);
    w.PutBytes(field, sizeof field);
    w.PutBytes(version, 4);
    packet->iMessage = id;
    packet->nDataBytes = static_cast<unsigned short>(w.Size());
}

bool ReadSender(const char* payload, int available, SenderInfo* out) {
    std::memset(out, 0, sizeof *out);  // the name's bytes after its NUL are zeros
    ByteReader r(payload, available < 0 ? 0 : static_cast<size_t>(available));
    if (!r.Has(kSenderBytes)) return false;
    CopyPayloadText(payload, TZL_MAX_NAMELENGTH, out->name, sizeof out->name);
    r.Skip(TZL_MAX_NAMELENGTH);
    r.GetBytes(out->version, 4);
    return true;
}

bool DecodeHeader(const char* bytes, int count, PacketHeader* header) {
    if (!bytes || count < kHeaderBytes) return false;
    ByteReader r(bytes, static_cast<size_t>(count));
    r.GetU16(&header->id);
    r.GetU16(&header->declaredBytes);
    int usable = header->declaredBytes;
    // With 104 bytes received and 500 declared, 100 are usable.
    if (usable > count - kHeaderBytes) usable = count - kHeaderBytes;
    if (usable > TZL_MAX_PAYLOAD) usable = TZL_MAX_PAYLOAD;
    header->usableBytes = usable;
    return true;
}

int UsablePayload(const sPacket& packet, int receivedBytes) {
    PacketHeader header;
    if (!DecodeHeader(reinterpret_cast<const char*>(&packet), receivedBytes, &header)) return -1;
    return header.usableBytes;
}

void CopyPayloadText(const char* payload, int available, char* field, size_t fieldSize) {
    if (fieldSize == 0) return;
    size_t limit = available < 0 ? 0 : static_cast<size_t>(available);
    // Keeps the last byte of the field for the NUL.
    if (limit > fieldSize - 1) limit = fieldSize - 1;
    // With a limit of 0 the payload is not read at all, and the field becomes an empty text.
    const void* nul = limit ? std::memchr(payload, 0, limit) : nullptr;
    size_t n = nul ? static_cast<const char*>(nul) - payload : limit;
    if (n) std::memcpy(field, payload, n);
    field[n] = '\0';
}

}  // namespace tzl
