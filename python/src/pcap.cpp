// Captures made by `tirzel-inspect record`: the capture reader the tools
// share, and the library's own frame decoder for each frame datagram.
// The public header has no decoder (a client decodes what it receives), so
// the module carries a static copy of the library and calls the decoder
// the client uses.
#include "binding.h"
#include "pcap.h"
#include "protocol/frame_codec.h"
#include "protocol/packet.h"

namespace tzlpy {
namespace {

// Decodes one datagram (header and payload) when it carries a frame; false otherwise.
bool DecodeDatagram(const char* bytes, int count, DecodedRecord* decoded, FrameData* out) {
    tzl::PacketHeader header;
    if (!tzl::DecodeHeader(bytes, count, &header) || header.id != TZL_FRAMEOFDATA) return false;
    int consumed = tzl::ParsePacket_FrameOfMocapData(bytes + tzl::kHeaderBytes, header.usableBytes, decoded->record.get());
    constexpr int kDecodeFailed = 1, kNoRecord = 2;
    if (consumed == kDecodeFailed || consumed == kNoRecord) return false;
    CopyFromRecord(*decoded->record, out);
    return true;
}

class PcapFrames {
public:
    explicit PcapFrames(const std::string& path) {
        std::string error;
        if (!reader_.Open(path, &error)) throw py::value_error(error);
    }

    // The next frame of the capture, or None at its end.
    py::object Next() {
        tools::CapturedDatagram datagram;
        std::string error;
        while (reader_.Next(&datagram, &error)) {
            auto frame = std::make_shared<FrameData>();
            const auto* bytes = reinterpret_cast<const char*>(datagram.payload.data());
            if (!DecodeDatagram(bytes, static_cast<int>(datagram.payload.size()), &decoded_, frame.get())) continue;
            frame->receivedAt = static_cast<double>(datagram.seconds) + datagram.micros / 1e6;
            return py::cast(Frame(frame));
        }
        DrainTraces();
        if (!error.empty()) throw py::value_error(error);
        return py::none();
    }

private:
    tools::PcapReader reader_;
    DecodedRecord decoded_;
};

}  // namespace

void BindPcap(py::module_& m) {
    py::class_<PcapFrames>(m, "_PcapFrames").def(py::init<const std::string&>()).def("next", &PcapFrames::Next);
    m.def(
        "decode_frame",
        [](py::bytes datagram) {
            std::string bytes = datagram;
            auto frame = std::make_shared<FrameData>();
            DecodedRecord decoded;
            bool ok = DecodeDatagram(bytes.data(), static_cast<int>(bytes.size()), &decoded, frame.get());
            DrainTraces();
            if (!ok) throw py::value_error("the datagram is not a whole TirzelLib frame");
            return Frame(frame);
        },
        py::arg("datagram"),
        "Decodes one datagram as received (4-byte header and payload) with the library's decoder.");
}

}  // namespace tzlpy
