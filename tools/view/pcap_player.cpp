/*
 * Replays a capture in two stages: one full read that validates the file and measures it, then a
 * playing thread that reads it again for each pass and feeds the decoded frames at the recorded
 * pace. The totals from the first read are written before the thread starts and only read
 * afterwards, so they need no lock. Stopping goes through an atomic flag that the pass loop and
 * the pacer share, and a read failure is kept under a mutex for the main thread to poll.
 */
#include "pcap_player.h"

#include <memory>

#include "exit_codes.h"
#include "frame_json.h"
#include "internal/tirzel_codec.h"
#include "pcap.h"
#include "replaying.h"

namespace view {
namespace {

using nlohmann::json;

tools::CheckResult FileError(const std::string& message) { return {tools::kExitFile, message}; }

size_t PacketBytes(const sPacket& packet) { return static_cast<size_t>(tzl_codec::DatagramBytes(packet)); }

}  // namespace

// Frames recorded at 10.0, 10.5 and 12.0 s give frames = 3 and seconds = 2.0. On an error the
// summary may hold the counts up to the bad record.
tools::CheckResult CheckCapture(const std::string& file, CaptureSummary* summary) {
    tools::PcapReader reader;
    std::string error;
    if (!reader.Open(file, &error)) return FileError(error);
    tools::CapturedDatagram datagram;
    sPacket packet;
    *summary = CaptureSummary{};
    // -1 marks that no frame has been seen yet.
    double first = -1;
    // Next returns false both at the end of the file and on a damaged record; the error text tests
    // which it was after the loop.
    while (reader.Next(&datagram, &error)) {
        // Tested before the packet check, so other traffic in the capture is passed over instead
        // of failing it.
        if (!inspect::SentToGroup(datagram)) continue;
        if (!inspect::ToPacket(datagram, &packet))
            return FileError(file + ": " + reader.RecordText() + " is not a TirzelLib datagram: its " +
                             std::to_string(datagram.payload.size()) +
                             " bytes do not match the byte count in its header");
        if (packet.iMessage != TZL_FRAMEOFDATA) continue;
        if (first < 0) first = inspect::Seconds(datagram);
        summary->seconds = inspect::Seconds(datagram) - first;
        ++summary->frames;
    }
    if (!error.empty()) return FileError(file + ": " + error);
    if (summary->frames == 0)
        return FileError(file + " holds no TirzelLib frames sent to " TZL_MULTICAST_GROUP ":1001; record one with "
                                "tirzel-inspect record FILE");
    return {};
}

// Has the same keys as the description ServerWatch publishes, so a reader of the board handles one
// shape for both modes.
json ReplayInfo(const std::string& source, const json& models) {
    json server = {{"heard", false}, {"address", nullptr}, {"name", nullptr}, {"version", nullptr},
                   {"hostName", nullptr}};
    return {{"source", source}, {"replay", true},           {"server", server},
            {"upAxis", "Y"},    {"upAxisSource", "assumed"}, {"models", models}};
}

PcapPlayer::PcapPlayer(PlayOptions options, FrameFeed& feed, InfoBoard& board, std::string source)
    : options(std::move(options)), feed(feed), board(board), source(std::move(source)) {}

PcapPlayer::~PcapPlayer() { Stop(); }

tools::CheckResult PcapPlayer::Start() {
    tools::CheckResult check = Prepare();
    if (check.Ok()) Begin();
    return check;
}

tools::CheckResult PcapPlayer::Prepare() {
    tools::CheckResult check = CheckCapture(options.file, &capture);
    if (!check.Ok()) return check;
    board.Publish(ReplayInfo(source, nullptr));
    ShowPosition(1, 0, 0, false);
    return {};
}

// A second call does nothing while the thread has not been joined; assigning over a running
// std::thread would end the program.
void PcapPlayer::Begin() {
    if (!thread.joinable()) thread = std::thread(&PcapPlayer::Play, this);
}

// May be called again, as the destructor does after an explicit Stop: the flag stays set and a
// joined thread is skipped.
void PcapPlayer::Stop() {
    stopping = true;
    if (thread.joinable()) thread.join();
}

std::string PcapPlayer::Failure() const {
    std::lock_guard<std::mutex> lock(failureMutex);
    return failure;
}

void PcapPlayer::Play() {
    long pass = 1;
    // A failed pass ends the replay even when looping.
    while (PlayOnce(pass) && options.loop && !stopping) {
        ++pass;
        feed.StartReplayPass();  // the numbers start again: not a restart
    }
    finished = true;
}

// One pass over the file; false on a read failure.
bool PcapPlayer::PlayOnce(long pass) {
    tools::PcapReader reader;
    std::string error;
    inspect::Pacer pacer(options.speed, &stopping);
    tzl_codec::FrameRecord record;
    tools::CapturedDatagram datagram;
    sPacket packet;
    long played = 0;
    double first = -1;
    bool ok = reader.Open(options.file, &error);
    while (ok && !stopping && reader.Next(&datagram, &error)) {
        if (!inspect::ToPacket(datagram, &packet)) continue;
        // Definitions are taken whatever address they were sent to, so this comes before the group
        // test that frames must pass.
        if (packet.iMessage == TZL_MODELDEF) ShowModels(packet);
        if (packet.iMessage != TZL_FRAMEOFDATA || !inspect::SentToGroup(datagram)) continue;
        pacer.WaitFor(inspect::Seconds(datagram));
        // The wait may have ended because of Stop, and then the frame is not shown.
        if (stopping) break;
        // A frame that does not decode is left out and not counted, so `played` can stay below
        // capture.frames.
        if (tzl_codec::DecodeFrame(&packet, PacketBytes(packet), record.get()) != tzl_codec::Result::Ok) continue;
        if (first < 0) first = inspect::Seconds(datagram);
        ShowPosition(pass, ++played, inspect::Seconds(datagram) - first, false);
        feed.OnFrame(*record.get());
    }
    if (ok && error.empty()) {
        // Closes the pass at the full recorded length; it counts as ended unless another pass
        // follows.
        ShowPosition(pass, played, capture.seconds, !options.loop || stopping);
        return true;
    }
    std::lock_guard<std::mutex> lock(failureMutex);
    failure = options.file + ": " + error;
    return false;
}

void PcapPlayer::ShowModels(const sPacket& packet) {
    sMocapModels* decoded = nullptr;
    // Definitions that do not decode leave the earlier ones on the board.
    if (tzl_codec::DecodeModels(&packet, PacketBytes(packet), &decoded) != tzl_codec::Result::Ok) return;
    tzl_codec::ModelsPtr models(decoded);
    // A looping replay publishes the same definitions in each pass; the board ignores an equal
    // description, so its revision does not rise.
    board.Publish(ReplayInfo(source, inspect::ModelsToJson(*models)["models"]));
}

void PcapPlayer::ShowPosition(long pass, long frame, double seconds, bool ended) {
    feed.SetReplayPosition({{"pass", pass},
                            {"frame", frame},
                            {"frames", capture.frames},
                            {"seconds", seconds},
                            {"totalSeconds", capture.seconds},
                            {"speed", options.speed},
                            {"loop", options.loop},
                            {"ended", ended}});
}

}  // namespace view
