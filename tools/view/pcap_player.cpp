#include "pcap_player.h"

#include <unistd.h>

#include <chrono>

#include "exit_codes.h"
#include "library_messages.h"
#include "pcap.h"
#include "replaying.h"
#include "serving.h"

namespace view {
namespace {

tools::CheckResult FileError(const std::string& message) { return {tools::kExitFile, message}; }

constexpr auto kProbeEvery = std::chrono::milliseconds(20);
constexpr auto kListenerWait = std::chrono::seconds(5);  // then it plays to whoever listens

}  // namespace

tools::CheckResult CheckCapture(const std::string& file, long* frames) {
    tools::PcapReader reader;
    std::string error;
    if (!reader.Open(file, &error)) return FileError(error);
    tools::CapturedDatagram datagram;
    sPacket packet;
    *frames = 0;
    while (reader.Next(&datagram, &error)) {
        if (!inspect::SentToGroup(datagram)) continue;
        if (!inspect::ToPacket(datagram, &packet))
            return FileError(file + ": " + reader.RecordText() + " is not a TirzelLib datagram: its " +
                             std::to_string(datagram.payload.size()) +
                             " bytes do not match the byte count in its header");
        if (packet.iMessage == TZL_FRAMEOFDATA) ++*frames;
    }
    if (!error.empty()) return FileError(file + ": " + error);
    if (*frames == 0)
        return FileError(file + " holds no TirzelLib frames sent to " TZL_MULTICAST_GROUP ":1001; record one with "
                                "tirzel-inspect record FILE");
    return {};
}

PcapPlayer::~PcapPlayer() { Stop(); }

tools::CheckResult PcapPlayer::Start(const std::string& localAddress) {
    tools::CheckResult check = tools::ResolveLocalAddress(localAddress, &local);
    if (check.Ok()) check = tools::CheckServeOn(local);
    if (!check.Ok()) return check;
    server.SetRequestHandlerFunc(tools::AnswerRequest);
    if (int code = server.Initialize(local.c_str()))
        return {tools::kExitFailure, "the replaying server did not start (error " + std::to_string(code) + ")"};
    started = true;
    if (tools::WaitForDataSocket(server, "tirzel-view replaying " + options.file) <= 0)
        return {tools::kExitNetwork, "cannot multicast to 225.1.1.1:1001: " + tools::NoMulticastRouteHelp(local)};
    return {};
}

void PcapPlayer::Begin() {
    if (started && !thread.joinable()) thread = std::thread(&PcapPlayer::Play, this);
}

void PcapPlayer::Stop() {
    stopping = true;
    if (thread.joinable()) thread.join();
    if (started) server.SetRequestHandlerFunc(nullptr);
}

std::string PcapPlayer::Failure() const {
    std::lock_guard<std::mutex> lock(failureMutex);
    return failure;
}

void PcapPlayer::Play() {
    AwaitListener();
    while (PlayOnce() && options.loop && !stopping) {
    }
    finished = true;
}

void PcapPlayer::AwaitListener() {
    std::string probe = "tirzel-view " + std::to_string(::getpid()) + " starts its replay";
    tools::SetMessageObserver([this, probe](int, const std::string& text) {
        if (text.find(probe) != std::string::npos) listenerHeard = true;
    });
    sPacket packet = tools::TextMessage(probe);
    auto deadline = std::chrono::steady_clock::now() + kListenerWait;
    while (!listenerHeard && !stopping && std::chrono::steady_clock::now() < deadline) {
        server.SendPacket(&packet);
        std::this_thread::sleep_for(kProbeEvery);
    }
    tools::SetMessageObserver(nullptr);
}

bool PcapPlayer::PlayOnce() {
    tools::PcapReader reader;
    std::string error;
    inspect::Pacer pacer(options.speed, &stopping);
    inspect::ReplayCounts counts;
    tools::CapturedDatagram datagram;
    bool ok = reader.Open(options.file, &error);
    while (ok && !stopping && reader.Next(&datagram, &error)) {
        if (!inspect::ReplayOne(server, datagram, pacer, &counts))
            error = "cannot multicast to 225.1.1.1:1001: " + tools::NoMulticastRouteHelp(local);
        ok = error.empty();
    }
    if (error.empty()) return true;
    std::lock_guard<std::mutex> lock(failureMutex);
    failure = options.file + ": " + error;
    return false;
}

}  // namespace view
