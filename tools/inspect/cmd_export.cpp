// export: a capture's frames as a CSV or TRC table, one row per frame
// number on the frame clock, lost frames as rows with empty cells.
//
// The capture is read three times and never held whole: first the frame
// numbers and arrival stamps (the frame clock, and how many rows there
// are), then the frames of the exported part (which columns there are),
// then again to write the rows.  Only frames that arrive before an earlier
// number wait, until their row is due.  Everything that can fail on the
// capture fails in the first pass, before a byte is written.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

#include <sys/stat.h>

#include <internal/tirzel_codec.h>

#include "commands.h"
#include "exit_codes.h"
#include "export_writer.h"
#include "frame_clock.h"
#include "pcap.h"
#include "replaying.h"

namespace inspect {
namespace {

constexpr int kArrivalDecimals = 6;  // a capture stamps arrivals to the microsecond
constexpr int kClockDecimals = 9;    // the frame clock is exact: enough for any rate

using FrameVisitor = std::function<void(std::size_t index, const sFrameOfMocapData& frame, double seconds)>;

// What the first pass learns.
struct CaptureFacts {
    std::vector<tools::FrameStamp> stamps;  // one per frame datagram, in capture order
    ModelNames names;
    long malformedFrames = 0;
};

void ReadModels(const CapturedDatagram& datagram, ModelNames* names) {
    sMocapModels* decoded = nullptr;
    const std::vector<unsigned char>& bytes = datagram.payload;
    if (tzl_codec::DecodeModels(bytes.data(), bytes.size(), &decoded) != tzl_codec::Result::Ok) return;
    tzl_codec::ModelsPtr models(decoded);
    names->Read(*models);
}

// Hands every frame sent to the group, as a listening client gets them when
// the capture is replayed, to `visit` with its index among them; the first
// model definitions go to `names` when given.
bool VisitFrames(const std::string& path, const FrameVisitor& visit, ModelNames* names, long* malformed,
                 std::string* error) {
    tools::PcapReader reader;
    if (!reader.Open(path, error)) return false;
    tzl_codec::FrameRecord frame;
    CapturedDatagram datagram;
    sPacket packet;
    bool haveModels = false;
    std::size_t index = 0;
    while (reader.Next(&datagram, error)) {
        if (!ToPacket(datagram, &packet)) continue;
        if (packet.iMessage == TZL_MODELDEF && !haveModels) {
            if (names) ReadModels(datagram, names);
            haveModels = true;
        } else if (packet.iMessage == TZL_FRAMEOFDATA && SentToGroup(datagram)) {
            const std::vector<unsigned char>& bytes = datagram.payload;
            if (tzl_codec::DecodeFrame(bytes.data(), bytes.size(), frame.get()) == tzl_codec::Result::Ok)
                visit(index++, *frame.get(), Seconds(datagram));
            else if (malformed)
                ++*malformed;
        }
    }
    if (!error->empty()) *error = path + ": " + *error;
    return error->empty();
}

bool ReadFacts(const std::string& path, CaptureFacts* facts, std::string* error) {
    auto stamp = [facts](std::size_t, const sFrameOfMocapData& frame, double seconds) {
        facts->stamps.push_back({frame.iFrame, seconds});
    };
    return VisitFrames(path, stamp, &facts->names, &facts->malformedFrames, error);
}

// The part of the capture to export, and what to say about it.
struct Choice {
    const tools::ClockSegment* segment = nullptr;
    std::vector<std::string> notes;
};

std::string Range(const tools::ClockSegment& segment) {
    return "frames " + std::to_string(segment.first) + " to " + std::to_string(segment.last);
}

bool Choose(const ExportOptions& options, const CaptureFacts& facts, const tools::FrameClock& clock, Choice* choice,
            std::string* error) {
    std::size_t count = clock.segments.size();
    if (options.segment > 0 && static_cast<std::size_t>(options.segment) > count) {
        *error = "--segment " + std::to_string(options.segment) + ": " + options.file + " holds " +
                 std::to_string(count) + " part(s) with one numbering each";
        return false;
    }
    std::size_t chosen = options.segment > 0 ? static_cast<std::size_t>(options.segment) - 1 : 0;
    choice->segment = &clock.segments[chosen];
    if (options.segment == 0 && count > 1) {
        const tools::ClockSegment& next = clock.segments[1];
        double at = facts.stamps[next.begin].arrival - facts.stamps.front().arrival;
        choice->notes.push_back(tools::BreakText(next, at) + ": exported part 1 of " + std::to_string(count) + " (" +
                                Range(*choice->segment) + "); --segment N exports another");
    }
    return true;
}

void NoteLosses(const tools::ClockSegment& segment, Choice* choice) {
    if (segment.Lost() > 0)
        choice->notes.push_back(std::to_string(segment.Lost()) + " of " + std::to_string(segment.Rows()) +
                                " frames were lost: their rows have a number and a time and empty cells");
    if (segment.duplicates > 0)
        choice->notes.push_back("left out " + std::to_string(segment.duplicates) +
                                " duplicate frame(s): their numbers had arrived already");
    if (segment.tooLate > 0)
        choice->notes.push_back("left out " + std::to_string(segment.tooLate) +
                                " frame(s) that arrived after their row was due");
}

bool InSegment(const tools::FrameClock& clock, const tools::ClockSegment& segment, std::size_t index) {
    return index >= segment.begin && index < segment.end && clock.uses[index] == tools::StampUse::kRow;
}

// Writes the rows of a segment in number order as its frames are read: a
// frame that arrived before an earlier number waits for it; a number that
// never arrived gets an empty row when its turn comes.
class RowOrder {
public:
    RowOrder(const tools::FrameClock& clock, const tools::ClockSegment& segment,
             const std::vector<tools::FrameStamp>& stamps, bool byArrival, const ExportTable& table,
             TableWriter* writer)
        : segment(segment), byArrival(byArrival), table(table), writer(writer),
          start(stamps[segment.begin].arrival), next(segment.first),
          arrived(static_cast<std::size_t>(segment.Rows()), false) {
        for (std::size_t i = segment.begin; i < segment.end; ++i)
            if (InSegment(clock, segment, i)) arrived[Slot(stamps[i].number)] = true;
    }

    void Take(FrameSample sample) {
        int64_t number = sample.number;
        waiting.emplace(number, std::move(sample));
        Flush();
    }

private:
    std::size_t Slot(int64_t number) const { return static_cast<std::size_t>(number - segment.first); }

    void Flush() {
        while (next <= segment.last) {
            if (!arrived[Slot(next)]) {
                writer->Put(RowFor(nullptr));
            } else {
                auto found = waiting.find(next);
                if (found == waiting.end()) return;
                writer->Put(RowFor(&found->second));
                waiting.erase(found);
            }
            ++next;
        }
    }

    TableRow RowFor(const FrameSample* sample) {
        TableRow row;
        row.number = next;
        if (sample) {
            cells = table.RowOf(*sample);
            row.cells = &cells;
            row.arrival = SecondsText(sample->seconds - start, kArrivalDecimals);
        }
        row.time = byArrival ? row.arrival : SecondsText(segment.TimeOf(next), kClockDecimals);
        return row;
    }

    const tools::ClockSegment& segment;
    const bool byArrival;
    const ExportTable& table;
    TableWriter* writer;
    const double start;  // when the segment's first frame arrived
    int64_t next;        // the number of the next row
    std::vector<bool> arrived;
    std::map<int64_t, FrameSample> waiting;
    Row cells;
};

bool SameFile(const std::string& a, const std::string& b) {
    struct stat first {}, second {};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

bool IsRegularFile(const std::string& path) {
    struct stat status {};
    return !path.empty() && stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::unique_ptr<TableWriter> WriterFor(FILE* out, const ExportOptions& options, const ExportTable& table,
                                       const tools::ClockSegment& segment) {
    if (options.format == "csv") return CsvWriter(out, table);
    TrcHeader header;
    header.fileName = options.out.empty() ? "stdout" : options.out.substr(options.out.find_last_of('/') + 1);
    header.units = options.units;
    header.rate = segment.rate;
    header.rows = segment.Rows();
    header.firstNumber = segment.first;
    return TrcWriter(out, table, header);
}

// The third pass: the rows, as the frames are read again.
bool WriteRows(FILE* out, const ExportOptions& options, const CaptureFacts& facts, const tools::FrameClock& clock,
               const tools::ClockSegment& segment, const ExportTable& table, std::string* error) {
    std::unique_ptr<TableWriter> writer = WriterFor(out, options, table, segment);
    RowOrder order(clock, segment, facts.stamps, options.time == "arrival", table, writer.get());
    auto take = [&](std::size_t index, const sFrameOfMocapData& frame, double seconds) {
        if (InSegment(clock, segment, index)) order.Take(SampleOf(frame, seconds));
    };
    return VisitFrames(options.file, take, nullptr, nullptr, error);
}

int Write(const ExportOptions& options, const CaptureFacts& facts, const tools::FrameClock& clock,
          const tools::ClockSegment& segment, const ExportTable& table) {
    FILE* out = options.out.empty() ? stdout : std::fopen(options.out.c_str(), "w");
    if (!out) return Failure(tools::kExitFile, "cannot write " + options.out + ": " + std::strerror(errno));
    std::string readError;
    bool read = WriteRows(out, options, facts, clock, segment, table, &readError);
    bool written = std::fflush(out) == 0 && !std::ferror(out);
    int savedErrno = errno;
    if (out != stdout) written = std::fclose(out) == 0 && written;
    if (read && written) return tools::kExitOk;
    // A half-written table is removed; a device or a pipe named with --out is not ours to remove.
    if (IsRegularFile(options.out)) std::remove(options.out.c_str());
    if (!read) return Failure(tools::kExitFile, readError);
    return Failure(tools::kExitFile, "cannot write " + (options.out.empty() ? std::string("the table") : options.out) +
                                         ": " + std::strerror(savedErrno));
}

// The second pass: which bodies and markers the exported frames hold.
bool PlaceColumns(const ExportOptions& options, const CaptureFacts& facts, const tools::FrameClock& clock,
                  const tools::ClockSegment& segment, ExportTable* table, std::string* error) {
    auto place = [&](std::size_t index, const sFrameOfMocapData& frame, double seconds) {
        if (InSegment(clock, segment, index)) table->Place(SampleOf(frame, seconds));
    };
    if (!VisitFrames(options.file, place, nullptr, nullptr, error)) return false;
    table->Name(facts.names);
    return true;
}

// Why the chosen part cannot be written with these options; empty when it can.
std::string Unwritable(const ExportOptions& options, const tools::ClockSegment& segment) {
    bool byArrival = options.time == "arrival";
    bool needsRate = options.format == "trc" || (!byArrival && segment.Rows() > 1);
    if (segment.rate <= 0 && needsRate)
        return "cannot tell the frame rate from the frame numbers and times of " + options.file +
               ": give it with --rate";
    if (byArrival && options.format == "trc" && segment.Lost() > 0)
        return "a TRC file needs a time in every row, and " + std::to_string(segment.Lost()) +
               " lost frames have no arrival time: use --time frames, or CSV";
    return "";
}

}  // namespace

int RunExport(const ExportOptions& given) {
    ExportOptions options = given;
    if (options.units.empty()) options.units = options.streamUnits;
    if (!options.out.empty() && SameFile(options.out, options.file))
        return Failure(tools::kExitUsage, "--out names the capture itself: choose another file");
    CaptureFacts facts;
    std::string error;
    if (!ReadFacts(options.file, &facts, &error)) return Failure(tools::kExitFile, error);
    if (facts.stamps.empty()) return Failure(tools::kExitFile, options.file + " holds no frames of a TirzelLib stream");
    tools::ClockOptions clockOptions;
    clockOptions.rate = options.rate;
    clockOptions.maxJump = options.maxJump;
    tools::FrameClock clock = tools::ReadFrameClock(facts.stamps, clockOptions);
    Choice choice;
    if (!Choose(options, facts, clock, &choice, &error)) return Failure(tools::kExitUsage, error);
    const tools::ClockSegment& segment = *choice.segment;
    std::string unwritable = Unwritable(options, segment);
    if (!unwritable.empty()) return Failure(tools::kExitUsage, unwritable);
    NoteLosses(segment, &choice);
    if (facts.malformedFrames > 0)
        choice.notes.push_back("left out " + std::to_string(facts.malformedFrames) +
                               " malformed frame datagram(s), as a client would");
    ExportTable table(MetresPer(options.streamUnits) / MetresPer(options.units));
    if (!PlaceColumns(options, facts, clock, segment, &table, &error)) return Failure(tools::kExitFile, error);
    int code = Write(options, facts, clock, segment, table);
    if (code == tools::kExitOk)
        for (const std::string& note : choice.notes) Note(note);
    return code;
}

}  // namespace inspect
