// models, frame and request: one question to the server, one answer.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "client_session.h"
#include "commands.h"
#include "exit_codes.h"
#include "frame_json.h"
#include "library_messages.h"

namespace inspect {
namespace {

std::string HexBytes(const unsigned char* bytes, int count) {
    std::string hex;
    char pair[4];
    for (int i = 0; i < count; ++i) {
        std::snprintf(pair, sizeof pair, i ? " %02x" : "%02x", bytes[i]);
        hex += pair;
    }
    return hex;
}

// A 4-byte answer is a little-endian int or float, depending on the command.
void ReadFour(const unsigned char* bytes, int32_t* asInt, float* asFloat) {
    uint32_t word = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                    static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    std::memcpy(asInt, &word, 4);
    std::memcpy(asFloat, &word, 4);
}

void PrintResponse(const std::string& command, const unsigned char* bytes, int count, bool json) {
    int32_t asInt = 0;
    float asFloat = 0;
    if (count == 4) ReadFour(bytes, &asInt, &asFloat);
    if (json) {
        nlohmann::json out = {{"command", command}, {"bytes", count}, {"hex", HexBytes(bytes, count)}};
        if (count == 4) {
            out["int"] = asInt;
            out["float"] = asFloat;
        }
        std::printf("%s\n", JsonLine(out).c_str());
    } else if (count == 4) {
        std::printf("%s: int %d, float %g  (%s)\n", command.c_str(), asInt, asFloat, HexBytes(bytes, 4).c_str());
    } else {
        std::printf("%s: accepted, %d bytes%s%s\n", command.c_str(), count, count ? ": " : "",
                    HexBytes(bytes, count).c_str());
    }
}

// A null answer to a data request is either no reply or the server's
// "unrecognised" (a server without a request handler for it); only the
// library's detail trace of the reply tells them apart.
class UnrecognizedWatch {
public:
    UnrecognizedWatch() {
        const std::string reply = ": Command=" + std::to_string(TZL_UNRECOGNIZED_REQUEST) + ",";
        tools::SetMessageObserver([this, reply](int level, const std::string& text) {
            if (level == TZL_LEVEL_DETAIL && text.rfind("CommandReplyReader received from", 0) == 0 &&
                text.find(reply) != std::string::npos)
                seen = true;
        });
    }
    ~UnrecognizedWatch() { tools::SetMessageObserver(nullptr); }
    UnrecognizedWatch(const UnrecognizedWatch&) = delete;
    UnrecognizedWatch& operator=(const UnrecognizedWatch&) = delete;
    bool Seen() const { return seen; }

private:
    std::atomic<bool> seen{false};
};

int NoAnswer(ClientSession& session, const UnrecognizedWatch& watch, const std::string& what) {
    if (watch.Seen())
        return Failure(tools::kExitUnrecognized, "the server answered \"unrecognised\" to the " + what +
                                                     " request: it has no request handler for it");
    return Failure(tools::kExitNoServer,
                   session.ServerHeard() ? "the server sent no " + what : NoServerMessage(session));
}

}  // namespace

int RunModels(const CommonOptions& common, bool json) {
    UnrecognizedWatch watch;  // outlives the session and its threads
    ClientSession session;
    tools::CheckResult started = session.Start(common, false);
    if (!started.Ok()) return Failure(started);
    sMocapModels* models = session.Client().GetBodyDefs();
    if (!models) return NoAnswer(session, watch, "model definitions");
    if (json)
        std::printf("%s\n", JsonLine(ModelsToJson(*models)).c_str());
    else
        PrintModels(stdout, *models);
    TirzelHelper::FreeBodyDefs(models);  // the record is ours to release
    return tools::kExitOk;
}

int RunFrame(const CommonOptions& common, bool json) {
    UnrecognizedWatch watch;  // outlives the session and its threads
    ClientSession session;
    tools::CheckResult started = session.Start(common, false);
    if (!started.Ok()) return Failure(started);
    // The record belongs to the client and stays valid until its next reply.
    sFrameOfMocapData* frame = session.Client().GetCurrentFrame();
    if (!frame) return NoAnswer(session, watch, "current frame");
    if (json)
        std::printf("%s\n", JsonLine(FrameToJson(*frame)).c_str());
    else
        PrintFrame(stdout, *frame);
    return tools::kExitOk;
}

int RunRequest(const CommonOptions& common, const std::string& command, bool json) {
    ClientSession session;
    tools::CheckResult started = session.Start(common, false);
    if (!started.Ok()) return Failure(started);
    void* response = nullptr;
    int count = 0;
    int result = session.Client().Request(command.c_str(), &response, &count);
    switch (result) {
        case 0:
            // The bytes lie in the client's receive buffer: use them before the next request.
            PrintResponse(command, static_cast<const unsigned char*>(response), count, json);
            return tools::kExitOk;
        case 6:
            return Failure(tools::kExitUnrecognized, "the server does not recognise \"" + command + "\"");
        case 4:
            return Failure(tools::kExitNoServer, NoServerMessage(session));
        case 1:
            return Failure(tools::kExitFailure, "another reply ended the wait; try again");
        default:
            return Failure(tools::kExitUsage, "the command is too long (at most 1999 characters)");
    }
}

}  // namespace inspect
