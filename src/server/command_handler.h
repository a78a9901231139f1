// Answering one datagram that arrived on the command port, apart from any
// socket, so that it can be unit-tested and fuzzed on its own.
#pragma once

#include "TirzelLib.h"

namespace tzl {

// The listener's packet buffers.  Only the thread that answers datagrams
// touches them; nothing in them is allocated.
struct CommandBuffers {
    sPacket commandReceivePacket;  // the request as decoded from the datagram
    sPacket responsePacket;        // built-in replies: ping reply, text commands, "unrecognised"
    sPacket handlerPacket;         // the request handler's out packet
};

// Answers one datagram of `count` bytes.  Only those bytes are read, however
// many the header claims.  Returns the packet to send back to the datagram's
// sender (one of `buffers`), or null when no reply is due: a datagram shorter
// than the 4-byte header, or a TZL_UNRECOGNIZED_REQUEST.  Data requests (model definitions, current frame)
// go to `handler`, which may be null.
const sPacket* AnswerDatagram(const char* bytes, int count, const unsigned char serverVersion[4],
                              TzlRequestHandler handler, CommandBuffers* buffers);

// A TZL_PINGREPLY carrying the server's name and version: the answer to a
// ping and the announcement to the group.
void BuildPingReply(sPacket* packet, const unsigned char serverVersion[4]);

// The reply that a text command gets, written into `reply`.  `text` holds
// `length` bytes and ends at its first NUL or at `length`.
void AnswerTextCommand(const char* text, int length, sPacket* reply);

}  // namespace tzl
