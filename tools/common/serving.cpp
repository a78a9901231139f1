/*
 * Holds the server side's shared state: the latest definitions and frame packets, which the
 * program stores and the request handler copies out under one mutex. The start-up helpers check
 * the address and port before a server exists, then send a text message until the data socket
 * takes it.
 */
#include "serving.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "exit_codes.h"

namespace tools {
namespace {

struct Answers {
    std::mutex mutex;
    sPacket model{};
    sPacket frame{};
    std::atomic<int> answered{0};
};

// Created on first use, which C++ makes thread-safe, so setters and handler may come in any order.
Answers& TheAnswers() {
    static Answers answers;
    return answers;
}

void CopyPacket(const sPacket& from, sPacket* to) {
    // Copies the 4 header bytes and the payload in use: 300 data bytes make 304.
    std::size_t bytes = 4u + (from.nDataBytes <= TZL_MAX_PAYLOAD ? from.nDataBytes : 0u);
    std::memcpy(to, &from, bytes);
}

void Unrecognized(sPacket* out) {
    out->iMessage = TZL_UNRECOGNIZED_REQUEST;
    out->nDataBytes = 0;
}

}  // namespace

CheckResult CheckServeOn(const std::string& local) {
    std::string dotted;
    CheckResult wellFormed = ResolveLocalAddress(local, &dotted);
    if (!wellFormed.Ok()) return wellFormed;
    CheckResult usable = CheckLocalAddressUsable(dotted);
    if (!usable.Ok()) return usable;
    return CheckCommandPortFree(dotted);
}

sPacket TextMessage(const std::string& text) {
    sPacket packet{};
    // Leaves room for the terminating zero, which the zeroed packet supplies and nDataBytes
    // counts: "hello" gives 6.
    std::size_t length = std::min(text.size(), sizeof packet.Data - 1);
    packet.iMessage = TZL_MESSAGESTRING;
    packet.nDataBytes = static_cast<unsigned short>(length + 1);
    std::memcpy(packet.Data, text.data(), length);
    return packet;
}

int WaitForDataSocket(TirzelServer& server, const std::string& text) {
    sPacket hello = TextMessage(text);
    // About a second in all: 200 tries, 5 ms apart. A negative result ends the wait as well.
    for (int attempt = 0; attempt < 200; ++attempt) {
        int result = server.SendPacket(&hello);
        if (result != 0) return result;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

void SetModelAnswer(const sPacket& packet) {
    std::lock_guard<std::mutex> lock(TheAnswers().mutex);
    CopyPacket(packet, &TheAnswers().model);
}

void SetFrameAnswer(const sPacket& packet) {
    std::lock_guard<std::mutex> lock(TheAnswers().mutex);
    CopyPacket(packet, &TheAnswers().frame);
}

int AnswerRequest(sPacket* in, sPacket* out) {
    Answers& answers = TheAnswers();
    std::lock_guard<std::mutex> lock(answers.mutex);
    const sPacket* answer = nullptr;
    if (in->iMessage == TZL_REQUEST_MODELDEF) answer = &answers.model;
    if (in->iMessage == TZL_REQUEST_FRAMEOFDATA) answer = &answers.frame;
    // A zero iMessage means that nothing has been stored yet.
    if (answer && answer->iMessage != 0)
        CopyPacket(*answer, out);
    else
        Unrecognized(out);
    ++answers.answered;
    return 1;  // out is the whole reply
}

int AnsweredRequests() { return TheAnswers().answered.load(); }

}  // namespace tools
