// export: a capture's frames as a table for analysis programs, CSV with
// every body's pose and every marker, or TRC, the tab-separated marker file
// that biomechanics programs read.  The whole capture is read before a byte
// is written, so a damaged one leaves no partial output behind.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/stat.h>

#include <internal/tirzel_codec.h>

#include "commands.h"
#include "exit_codes.h"
#include "export_table.h"
#include "pcap.h"
#include "replaying.h"

namespace inspect {
namespace {

struct Capture {
    std::vector<FrameSample> frames;
    ModelNames names;
    long malformedFrames = 0;
};

void ReadModels(const CapturedDatagram& datagram, Capture* capture) {
    sMocapModels* decoded = nullptr;
    const std::vector<unsigned char>& bytes = datagram.payload;
    if (tzl_codec::DecodeModels(bytes.data(), bytes.size(), &decoded) != tzl_codec::Result::Ok) return;
    tzl_codec::ModelsPtr models(decoded);
    capture->names.Read(*models);
}

// The frames sent to the group, as a listening client gets them when the
// capture is replayed, and the first model definitions stored in it.
bool ReadCapture(const std::string& path, Capture* capture, std::string* error) {
    tools::PcapReader reader;
    if (!reader.Open(path, error)) return false;
    tzl_codec::FrameRecord frame;
    CapturedDatagram datagram;
    sPacket packet;
    bool haveModels = false;
    while (reader.Next(&datagram, error)) {
        if (!ToPacket(datagram, &packet)) continue;
        if (packet.iMessage == TZL_MODELDEF && !haveModels) {
            ReadModels(datagram, capture);
            haveModels = true;
        } else if (packet.iMessage == TZL_FRAMEOFDATA && SentToGroup(datagram)) {
            const std::vector<unsigned char>& bytes = datagram.payload;
            if (tzl_codec::DecodeFrame(bytes.data(), bytes.size(), frame.get()) == tzl_codec::Result::Ok)
                capture->frames.push_back(SampleOf(*frame.get(), Seconds(datagram)));
            else
                ++capture->malformedFrames;
        }
    }
    if (!error->empty()) *error = path + ": " + *error;
    return error->empty();
}

std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// TRC columns are separated by tabs and rows by line ends: neither may be in a name.
std::string TrcField(std::string text) {
    for (char& c : text)
        if (c == '\t' || c == '\r' || c == '\n') c = '_';
    return text;
}

void PutLine(FILE* out, const std::vector<std::string>& cells, char separator) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i) std::fputc(separator, out);
        std::fputs(cells[i].c_str(), out);
    }
    std::fputc('\n', out);
}

std::string TimeText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", seconds);
    return text;
}

void Append(std::vector<std::string>* cells, const std::vector<std::string>& more) {
    cells->insert(cells->end(), more.begin(), more.end());
}

void WriteCsv(FILE* out, const Capture& capture, const ExportTable& table) {
    std::vector<std::string> header = {"frame", "time"};
    for (const std::string& body : table.BodyLabels())
        for (const char* axis : {"x", "y", "z", "qx", "qy", "qz", "qw"}) header.push_back(CsvField(body + "." + axis));
    for (const std::string& marker : table.MarkerLabels())
        for (const char* axis : {"x", "y", "z"}) header.push_back(CsvField(marker + "." + axis));
    PutLine(out, header, ',');
    double start = capture.frames.front().seconds;
    for (const FrameSample& frame : capture.frames) {
        Row row = table.RowOf(frame);
        std::vector<std::string> cells = {std::to_string(frame.number), TimeText(frame.seconds - start)};
        Append(&cells, row.bodies);
        Append(&cells, row.markers);
        PutLine(out, cells, ',');
    }
}

void WriteTrcHeader(FILE* out, const ExportOptions& options, const ExportTable& table, std::size_t frames,
                    double rate) {
    std::string name = options.out.empty() ? "stdout" : options.out.substr(options.out.find_last_of('/') + 1);
    std::string count = std::to_string(frames), rateText = NumberText(static_cast<float>(rate));
    PutLine(out, {"PathFileType", "4", "(X/Y/Z)", TrcField(name)}, '\t');
    PutLine(out, {"DataRate", "CameraRate", "NumFrames", "NumMarkers", "Units", "OrigDataRate", "OrigDataStartFrame",
                  "OrigNumFrames"}, '\t');
    PutLine(out, {rateText, rateText, count, std::to_string(table.MarkerLabels().size()), options.units, rateText,
                  "1", count}, '\t');
    std::vector<std::string> names = {"Frame#", "Time"}, axes = {"", ""};
    for (std::size_t i = 0; i < table.MarkerLabels().size(); ++i) {
        Append(&names, {TrcField(table.MarkerLabels()[i]), "", ""});
        std::string n = std::to_string(i + 1);
        Append(&axes, {"X" + n, "Y" + n, "Z" + n});
    }
    PutLine(out, names, '\t');
    PutLine(out, axes, '\t');
    std::fputc('\n', out);
}

void WriteTrc(FILE* out, const ExportOptions& options, const Capture& capture, const ExportTable& table,
              double rate) {
    WriteTrcHeader(out, options, table, capture.frames.size(), rate);
    double start = capture.frames.front().seconds;
    long rowNumber = 0;
    for (const FrameSample& frame : capture.frames) {
        std::vector<std::string> cells = {std::to_string(++rowNumber), TimeText(frame.seconds - start)};
        Append(&cells, table.RowOf(frame).markers);
        PutLine(out, cells, '\t');
    }
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat first {}, second {};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

bool IsRegularFile(const std::string& path) {
    struct stat status {};
    return !path.empty() && stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

int Write(const ExportOptions& options, const Capture& capture, double rate) {
    ExportTable table(capture.frames, capture.names, MetresPer(options.streamUnits) / MetresPer(options.units));
    FILE* out = options.out.empty() ? stdout : std::fopen(options.out.c_str(), "w");
    if (!out) return Failure(tools::kExitFile, "cannot write " + options.out + ": " + std::strerror(errno));
    if (options.format == "csv")
        WriteCsv(out, capture, table);
    else
        WriteTrc(out, options, capture, table, rate);
    bool written = std::fflush(out) == 0 && !std::ferror(out);
    int savedErrno = errno;
    if (out != stdout) written = std::fclose(out) == 0 && written;
    if (written) return tools::kExitOk;
    // A half-written table is removed; a device or a pipe named with --out is not ours to remove.
    if (IsRegularFile(options.out)) std::remove(options.out.c_str());
    return Failure(tools::kExitFile, "cannot write " + (options.out.empty() ? std::string("the table") : options.out) +
                                         ": " + std::strerror(savedErrno));
}

}  // namespace

int RunExport(const ExportOptions& given) {
    ExportOptions options = given;
    if (options.units.empty()) options.units = options.streamUnits;
    if (!options.out.empty() && SameFile(options.out, options.file))
        return Failure(tools::kExitUsage, "--out names the capture itself: choose another file");
    Capture capture;
    std::string error;
    if (!ReadCapture(options.file, &capture, &error)) return Failure(tools::kExitFile, error);
    if (capture.frames.empty())
        return Failure(tools::kExitFile, options.file + " holds no frames of a TirzelLib stream");
    double rate = options.rate > 0 ? options.rate : FittedRate(capture.frames);
    if (options.format == "trc" && rate <= 0)
        return Failure(tools::kExitUsage, "cannot tell the frame rate from the frame numbers and times of " +
                                              options.file + ": give it with --rate");
    if (capture.malformedFrames > 0)
        Note("left out " + std::to_string(capture.malformedFrames) + " malformed frame datagram(s), as a client would");
    return Write(options, capture, rate);
}

}  // namespace inspect
