#include "server/command_handler.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "helpers/trace.h"
#include "protocol/byte_io.h"
#include "protocol/packet.h"

namespace tzl {
namespace {

constexpr char kServerName[] = "Tirzel.dll";
// A command name holds at most 255 characters; a longer one matches nothing.
constexpr size_t kMaxCommandName = 255;

enum class ResultKind { None, Int, Float };

struct BuiltInCommand {
    const char* name;
    ResultKind kind;
    int32_t intValue;
    float floatValue;
};

// The first entry whose name matches (ignoring ASCII case) decides the reply.
// No command changes any state: each only chooses what to answer.
constexpr BuiltInCommand kCommands[] = {
    {"LiveMode", ResultKind::None, 0, 0.0f},
    {"Pause", ResultKind::None, 0, 0.0f},
    {"ResetIDs", ResultKind::None, 0, 0.0f},
    {"SetOutputName", ResultKind::None, 0, 0.0f},
    {"GetContextFrameRate", ResultKind::Float, 0, 60.0f},
    {"GetUpAxis", ResultKind::Int, 1, 0.0f},
    {"GetConversionToMillimeters", ResultKind::Float, 0, 1.0f},
    {"StartRecording", ResultKind::None, 0, 0.0f},
    {"StopRecording", ResultKind::None, 0, 0.0f},
    {"GetFrameOfData", ResultKind::None, 0, 0.0f},
};

void SetEmpty(sPacket* packet, uint16_t id) {
    packet->iMessage = id;
    packet->nDataBytes = 0;
}

bool IsTrailingBlank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
// A line feed or carriage return at the start is part of the name.
bool IsLeadingBlank(char c) { return c == ' ' || c == '\t'; }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsTrailingBlank(s.back())) s.remove_suffix(1);
    while (!s.empty() && IsLeadingBlank(s.front())) s.remove_prefix(1);
    return s;
}

// The command's name: the text before its first '=', trimmed.  The text
// ends at its first NUL or at `length`.  False when the name is too long.
bool CommandName(const char* text, int length, std::string_view* name) {
    size_t size = length > 0 ? static_cast<size_t>(length) : 0;
    const void* nul = size ? std::memchr(text, '\0', size) : nullptr;
    if (nul) size = static_cast<size_t>(static_cast<const char*>(nul) - text);
    const void* equals = size ? std::memchr(text, '=', size) : nullptr;
    if (equals) size = static_cast<size_t>(static_cast<const char*>(equals) - text);
    if (size > kMaxCommandName) return false;
    *name = Trim(std::string_view(text, size));
    return true;
}

const BuiltInCommand* FindCommand(const char* text, int length) {
    std::string_view name;
    if (!CommandName(text, length, &name)) return nullptr;
    for (const BuiltInCommand& command : kCommands)
        if (EqualsIgnoringCase(name, command.name)) return &command;
    return nullptr;
}

void WriteCommandResult(const BuiltInCommand& command, sPacket* reply) {
    ByteWriter w(reply->Data, sizeof reply->Data);
    if (command.kind == ResultKind::Int) w.PutI32(command.intValue);
    if (command.kind == ResultKind::Float) w.PutFloat(command.floatValue);
    reply->iMessage = TZL_RESPONSE;
    reply->nDataBytes = static_cast<unsigned short>(w.Size());
}

// Decodes the header and the payload bytes that actually arrived; a header
// that claims more leaves nDataBytes at what is there.
bool DecodeRequest(const char* bytes, int count, sPacket* request) {
    PacketHeader header;
    if (!DecodeHeader(bytes, count, &header)) return false;
    size_t usable = static_cast<size_t>(header.usableBytes);
    if (usable) std::memcpy(request->Data, bytes + kHeaderBytes, usable);
    request->iMessage = header.id;
    request->nDataBytes = static_cast<unsigned short>(usable);
    return true;
}

// `out` starts as "unrecognised", so a handler that leaves it alone, or no
// handler at all, still yields exactly one answer.  Whatever the handler
// returns, `out` is the whole reply.
const sPacket* RunRequestHandler(TzlRequestHandler handler, sPacket* request, sPacket* out) {
    SetEmpty(out, TZL_UNRECOGNIZED_REQUEST);
    if (handler) handler(request, out);
    if (out->nDataBytes > TZL_MAX_PAYLOAD) {
        // Sending it would read past the packet record.
        Tracef(TZL_LEVEL_ERROR, "Request handler reply claims %u payload bytes (at most %d); answered as unrecognised",
               static_cast<unsigned>(out->nDataBytes), TZL_MAX_PAYLOAD);
        SetEmpty(out, TZL_UNRECOGNIZED_REQUEST);
    }
    return out;
}

}  // namespace

void BuildPingReply(sPacket* packet, const unsigned char serverVersion[4]) {
    BuildSenderPacket(packet, TZL_PINGREPLY, kServerName, serverVersion);
}

void AnswerTextCommand(const char* text, int length, sPacket* reply) {
    const BuiltInCommand* command = FindCommand(text, length);
    if (command)
        WriteCommandResult(*command, reply);
    else
        SetEmpty(reply, TZL_UNRECOGNIZED_REQUEST);
}

const sPacket* AnswerDatagram(const char* bytes, int count, const unsigned char serverVersion[4],
                              TzlRequestHandler handler, CommandBuffers* buffers) {
    sPacket* request = &buffers->commandReceivePacket;
    sPacket* response = &buffers->responsePacket;
    if (!DecodeRequest(bytes, count, request)) return nullptr;
    switch (request->iMessage) {
        case TZL_PING:
            BuildPingReply(response, serverVersion);
            return response;
        case TZL_REQUEST:
            AnswerTextCommand(request->Data, request->nDataBytes, response);
            return response;
        case TZL_REQUEST_MODELDEF:
        case TZL_REQUEST_FRAMEOFDATA:
            return RunRequestHandler(handler, request, &buffers->handlerPacket);
        case TZL_UNRECOGNIZED_REQUEST:
            // It is itself an answer: answering it again would let two
            // command sockets (or one, with a forged source) answer each
            // other for ever.
            return nullptr;
        default:
            SetEmpty(response, TZL_UNRECOGNIZED_REQUEST);
            return response;
    }
}

}  // namespace tzl
