// Packet-level helpers shared by client and server: the sSender payload of
// pings, ping replies and announcements, and how much of a received
// datagram is trustworthy payload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TirzelLib.h"

namespace tzl {

constexpr int kHeaderBytes = 4;
constexpr int kSenderBytes = 132;

// Marks a packet that an encoder refused: TZL_UNRECOGNIZED_REQUEST with no
// payload.  Sent to the group, a client's data channel drops it; left as a
// request handler's reply, it ends the client's wait as unrecognised.  It
// can never pass for a frame or for model definitions.
void MarkRefused(sPacket* packet);

// Fills packet with id and an sSender payload (132 bytes): name NUL-padded
// to 128 bytes (cut at 127 characters) and the four version bytes.
void BuildSenderPacket(sPacket* packet, uint16_t id, const char* name, const unsigned char version[4]);

struct SenderInfo {
    char name[TZL_MAX_NAMELENGTH];  // always NUL-terminated, at most 127 characters
    unsigned char version[4];
};

// Reads an sSender from the first `available` payload bytes.  A name without
// a NUL within its 128 bytes is cut at 127 characters.  False when fewer
// than 132 bytes are there.
bool ReadSender(const char* payload, int available, SenderInfo* out);

// The 4-byte header of a received datagram, read from the bytes as they
// arrived, and how many payload bytes after it may be used.
struct PacketHeader {
    uint16_t id;             // iMessage
    uint16_t declaredBytes;  // nDataBytes as sent
    int usableBytes;         // declaredBytes, but never more than arrived after the header, nor more than 2000
};

// Reads the header of a datagram of `count` bytes at `bytes`; the payload
// starts at bytes + kHeaderBytes.  False when fewer than 4 bytes arrived.
bool DecodeHeader(const char* bytes, int count, PacketHeader* header);

// Payload bytes of a received datagram that may be used: nDataBytes, but
// never more than arrived after the header, nor more than 2000.  A datagram
// shorter than the header yields -1.
int UsablePayload(const sPacket& packet, int receivedBytes);

// Copies a payload text that may lack its NUL into a field of fieldSize
// bytes, cut at the payload's end or the field's end.
void CopyPayloadText(const char* payload, int available, char* field, size_t fieldSize);

}  // namespace tzl
