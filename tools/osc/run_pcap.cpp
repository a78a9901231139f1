// Forwarding a capture file: frames and model definitions are decoded with
// the library's own codec, with no socket, and sent at the recorded pace
// (scaled by --speed), once or in a loop.
#include "exit_codes.h"
#include "internal/tirzel_codec.h"
#include "pcap.h"
#include "replaying.h"
#include "run.h"

namespace osc {
namespace {

struct PcapCounts {
    long frames = 0;
    long undecodable = 0;
};

void ForwardPacket(const sPacket& packet, Forwarder& forwarder, sFrameOfMocapData* frame, PcapCounts* counts) {
    size_t bytes = static_cast<size_t>(tzl_codec::DatagramBytes(packet));
    if (packet.iMessage == TZL_FRAMEOFDATA) {
        if (tzl_codec::DecodeFrame(&packet, bytes, frame) != tzl_codec::Result::Ok) {
            ++counts->undecodable;
            return;
        }
        forwarder.Forward(*frame);
        ++counts->frames;
    } else if (packet.iMessage == TZL_MODELDEF) {
        sMocapModels* decoded = nullptr;
        tzl_codec::DecodeModels(&packet, bytes, &decoded);
        tzl_codec::ModelsPtr models(decoded);
        if (!models) {
            ++counts->undecodable;
            return;
        }
        forwarder.SetDefinitions(*models);
    }
}

// One pass over the capture; false on a read error (in *error).
bool PlayOnce(const Options& options, Forwarder& forwarder, Progress& progress, PcapCounts* counts,
              std::string* error) {
    tools::PcapReader reader;
    if (!reader.Open(options.pcap, error)) return false;
    tzl_codec::FrameRecord record;
    inspect::Pacer pacer(options.speed);
    tools::CapturedDatagram datagram;
    sPacket packet;
    while (!StopRequested() && reader.Next(&datagram, error)) {
        if (!inspect::ToPacket(datagram, &packet)) continue;
        pacer.WaitFor(inspect::Seconds(datagram));
        ForwardPacket(packet, forwarder, record.get(), counts);
        progress.Update();
    }
    return error->empty();
}

}  // namespace

int RunPcap(const Options& options, Forwarder& forwarder, Progress& progress) {
    std::string error;
    tools::PcapReader probe;
    if (!probe.Open(options.pcap, &error)) {
        Say(1, error);
        return tools::kExitFile;
    }
    Tell("forwarding " + options.pcap + " to " + Destination(options) +
         (options.loop ? "; looping, Ctrl-C stops" : ""));
    PcapCounts counts;
    long framesBefore = -1;
    // A pass that finds no frame ends the loop: the capture holds none.
    while (!StopRequested() && counts.frames > framesBefore) {
        framesBefore = counts.frames;
        forwarder.StartNewRun();
        if (!PlayOnce(options, forwarder, progress, &counts, &error)) break;
        if (!options.loop) break;
    }
    progress.Finish();
    if (counts.undecodable > 0) Say(2, std::to_string(counts.undecodable) + " datagrams could not be decoded");
    if (!error.empty()) {
        Say(1, options.pcap + ": " + error);
        return tools::kExitFile;
    }
    if (counts.frames == 0 && !StopRequested()) {
        Say(1, options.pcap + " holds no frames of a TirzelLib stream");
        return tools::kExitFile;
    }
    return tools::kExitOk;
}

}  // namespace osc
