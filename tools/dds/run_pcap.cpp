// The bridge fed from a capture file: frames and model definitions are
// decoded with the library's own codec, with no socket, and published at
// the recorded pace (scaled by --speed).
#include <memory>

#include "internal/tirzel_codec.h"
#include "pcap.h"
#include "replaying.h"
#include "run.h"

namespace dds_bridge {
namespace {

// A capture plays at once: subscribers that are already running get a moment to be found.
constexpr double kDiscoverySeconds = 2.0;

// Totals for the closing messages. frames counts what was decoded and handed to the bridge,
// including frames whose write failed; those are counted again in Progress.
struct PcapCounts {
    long frames = 0;
    long definitions = 0;
    long undecodable = 0;
};

// Decodes one packet and publishes it if it is a frame or a set of model definitions; other
// message types are passed over without being counted. The caller supplies the frame record, which
// is reused from packet to packet.
void PublishPacket(const sPacket& packet, Bridge& bridge, Progress& progress, sFrameOfMocapData* frame,
                   PcapCounts* counts) {
    size_t bytes = static_cast<size_t>(tzl_codec::DatagramBytes(packet));
    if (packet.iMessage == TZL_FRAMEOFDATA) {
        if (tzl_codec::DecodeFrame(&packet, bytes, frame) != tzl_codec::Result::Ok) {
            ++counts->undecodable;
            return;
        }
        // The arrival time is the moment of playback, not the time recorded in the capture.
        if (!bridge.PublishFrame(*frame, WallClock::now())) progress.WriteFailed();
        ++counts->frames;
    } else if (packet.iMessage == TZL_MODELDEF) {
        sMocapModels* decoded = nullptr;
        tzl_codec::DecodeModels(&packet, bytes, &decoded);
        // Takes ownership at once, so the definitions are released on both ways out. The codec's
        // result is not looked at: a null pointer is what marks a failure.
        tzl_codec::ModelsPtr models(decoded);
        if (!models) {
            ++counts->undecodable;
            return;
        }
        bridge.PublishModels(*models);
        ++counts->definitions;
    }
}

}  // namespace

// Opens the capture before the wait for subscribers, so an unreadable file is reported without
// delay. Each usable datagram is then held until its recorded time comes, published and counted,
// until the file ends, reading fails or a signal asks to stop.
int RunPcap(const Options& options, Bridge& bridge, Progress& progress) {
    tools::PcapReader reader;
    std::string error;
    if (!reader.Open(options.pcap, &error)) return Fail(kExitFile, error);
    tzl_codec::FrameRecord record;
    PcapCounts counts;
    inspect::Pacer pacer(options.speed);
    tools::CapturedDatagram datagram;
    sPacket packet;
    Tell("publishing " + options.pcap + " to " + Destination(options.bridge, options.dds.domain));
    bridge.WaitForReaders(kDiscoverySeconds);
    while (!StopRequested() && reader.Next(&datagram, &error)) {
        // Datagrams that do not make a packet are dropped before the pacing and do not count as
        // undecodable.
        if (!inspect::ToPacket(datagram, &packet)) continue;
        pacer.WaitFor(inspect::Seconds(datagram));
        PublishPacket(packet, bridge, progress, record.get(), &counts);
        progress.Update();
    }
    bridge.Flush();
    progress.Finish();
    Say(TZL_LEVEL_INFO, "read " + std::to_string(counts.frames) + " frames and " + std::to_string(counts.definitions) +
                            " model definitions from " + options.pcap);
    if (counts.undecodable > 0)
        Say(TZL_LEVEL_WARNING, std::to_string(counts.undecodable) + " datagrams could not be decoded");
    // Next returns false at the end of the file as well as on a failure; only the error text tells
    // them apart. It is checked after the totals, so what was published before the failure is
    // still reported.
    if (!error.empty()) return Fail(kExitFile, options.pcap + ": " + error);
    // A run stopped by a signal before its first frame is not an error, hence the second
    // condition.
    if (counts.frames == 0 && !StopRequested())
        return Fail(kExitFile, options.pcap + " holds no frames of a TirzelLib stream");
    return kExitOk;
}

}  // namespace dds_bridge
