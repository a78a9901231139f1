// Captures made by `tirzel-inspect record`: the capture reader the tools
// share, the library's own decoder for each frame datagram, and the tools'
// frame clock, so that a capture's frames have the same times here as in
// an export.
#include <memory>

#include <pybind11/stl.h>

#include "binding.h"
#include "frame_clock.h"
#include "pcap.h"

namespace tzlpy {
namespace {

enum class Decoded { kFrame, kNotAFrame, kDamaged };

// A decoder of the library, which keeps its arrays from one frame to the next.
class Decoder {
public:
    Decoder() {
        if (tzl_decoder_open(&decoder_) != TZL_OK) throw std::bad_alloc();
    }
    ~Decoder() { tzl_decoder_free(decoder_); }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Decodes one datagram (header and payload) when it carries a frame.
    // The decoder never traces: the caller reports the datagram in its own words.
    Decoded Decode(const char* bytes, std::size_t count, FrameData* out) {
        if (tzl_datagram_kind(bytes, count) != TZL_KIND_FRAME) return Decoded::kNotAFrame;
        const tzl_frame* view = nullptr;
        int result = tzl_decode_frame(decoder_, bytes, count, &view);
        if (result == TZL_E_NO_MEMORY) throw std::bad_alloc();
        if (result != TZL_OK) return Decoded::kDamaged;
        CopyFromView(*view, out);
        return Decoded::kFrame;
    }

private:
    tzl_decoder* decoder_ = nullptr;
};

void LogWarning(const std::string& text) {
    std::string line = text;
    TirzelHelper::TraceMessage(TZL_LEVEL_WARNING, &line[0]);
    DrainTraces();
}

// A bytes-like object's bytes, copied.
std::string BytesOf(const py::handle& value) {
    if (py::isinstance<py::str>(value) || !PyObject_CheckBuffer(value.ptr()))
        throw py::type_error("decode_frame takes a bytes-like object (bytes, bytearray, memoryview), not " +
                             py::type::of(value).attr("__name__").cast<std::string>());
    Py_buffer view;
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    std::string bytes(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
    PyBuffer_Release(&view);
    return bytes;
}

class PcapFrames {
public:
    explicit PcapFrames(const std::string& path) : openedAt_(MonotonicNow()) {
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
            NoteDefinitions(bytes, datagram.payload.size());
            Decoded result = decoder_.Decode(bytes, datagram.payload.size(), frame.get());
            if (result == Decoded::kDamaged)
                LogWarning(reader_.RecordText() + " of the capture: a damaged frame datagram is skipped");
            if (result != Decoded::kFrame) continue;
            Stamp(datagram, frame.get());
            return py::cast(Frame(frame));
        }
        DrainTraces();
        if (!error.empty()) throw py::value_error(error);
        return py::none();
    }

private:
    // A model-definitions datagram names the bodies of the frames after it.
    void NoteDefinitions(const char* bytes, std::size_t count) {
        if (tzl_datagram_kind(bytes, count) != TZL_KIND_MODELS) return;
        tzl_models* models = nullptr;
        if (tzl_decode_models(bytes, count, &models) != TZL_OK || !models) return;
        std::unique_ptr<tzl_models, void (*)(tzl_models*)> owned(models, &tzl_models_free);
        names_ = BodyNamesOf(*models);
    }

    // The capture's own time is the wall clock; on the monotonic clock the
    // frames keep their spacing, starting when the capture was opened.
    void Stamp(const tools::CapturedDatagram& datagram, FrameData* frame) {
        frame->capturedAt = static_cast<double>(datagram.seconds) + datagram.micros / 1e6;
        if (!haveFirst_) {
            firstCapturedAt_ = frame->capturedAt;
            haveFirst_ = true;
        }
        frame->receivedAt = openedAt_ + (frame->capturedAt - firstCapturedAt_);
        frame->names = names_;
    }

    tools::PcapReader reader_;
    Decoder decoder_;
    BodyNamesPtr names_;
    const double openedAt_;
    double firstCapturedAt_ = 0.0;
    bool haveFirst_ = false;
};

const char* StartName(tools::SegmentStart start) {
    switch (start) {
        case tools::SegmentStart::kBackwards: return "back";
        case tools::SegmentStart::kJumpAhead: return "ahead";
        default: return "capture";
    }
}

py::object SegmentOf(const py::object& type, const tools::ClockSegment& s, double secondsIn) {
    std::string where = s.start == tools::SegmentStart::kCapture ? "" : tools::BreakText(s, secondsIn);
    return type(s.begin, s.end, s.first, s.last, s.frames, s.Lost(), s.duplicates, s.tooLate, s.rate,
                StartName(s.start), s.numberBefore, where);
}

py::object FrameClockOf(const std::vector<int64_t>& numbers, const std::vector<double>& arrivals, double rate,
                        double maxJump) {
    if (numbers.size() != arrivals.size()) throw py::value_error("frame_clock: one arrival time per frame number");
    std::vector<tools::FrameStamp> stamps(numbers.size());
    for (std::size_t i = 0; i < stamps.size(); ++i) stamps[i] = {numbers[i], arrivals[i]};
    tools::ClockOptions options;
    options.rate = rate;
    options.maxJump = maxJump;
    tools::FrameClock clock = tools::ReadFrameClock(stamps, options);
    py::module_ package = py::module_::import("tirzel");
    py::list segments;
    for (const tools::ClockSegment& s : clock.segments)
        segments.append(SegmentOf(package.attr("ClockSegment"), s, stamps[s.begin].arrival - stamps[0].arrival));
    py::list kept;
    for (tools::StampUse use : clock.uses) kept.append(use == tools::StampUse::kRow);
    return package.attr("FrameClock")(segments, kept, clock.pace);
}

}  // namespace

void BindPcap(py::module_& m) {
    m.def("_frame_clock", &FrameClockOf, py::arg("numbers"), py::arg("arrivals"), py::arg("rate"),
          py::arg("max_jump"));
    py::class_<PcapFrames>(m, "_PcapFrames").def(py::init<const std::string&>()).def("next", &PcapFrames::Next);
    m.def(
        "decode_frame",
        [](const py::object& datagram) {
            std::string bytes = BytesOf(datagram);
            auto frame = std::make_shared<FrameData>();
            Decoded result = Decoder().Decode(bytes.data(), bytes.size(), frame.get());
            if (result == Decoded::kNotAFrame)
                throw py::value_error("the " + std::to_string(bytes.size()) + "-byte datagram is not a frame datagram");
            if (result == Decoded::kDamaged)
                throw py::value_error("the " + std::to_string(bytes.size()) +
                                      "-byte frame datagram is damaged: its counts do not match its length");
            return Frame(frame);
        },
        py::arg("datagram"),
        "Decodes one datagram as received (4-byte header and payload) with the library's decoder; any bytes-like "
        "object.  ValueError when it is not a whole frame.");
}

}  // namespace tzlpy
