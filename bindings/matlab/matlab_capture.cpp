/*
 * Turns a capture file into one MATLAB struct whose arrays have a row for each frame number of a
 * chosen part. Read passes every datagram to Take, which decodes frames into samples and arrival
 * stamps held at matching indexes. The frame clock then divides the stamps into parts and marks
 * which of them supply a row. From those rows ColumnsOf fixes the column layout, and Arrays
 * creates arrays filled with NaN and has PutSample write the values that exist. Whatever was lost
 * or untracked therefore stays NaN.
 */
#include "matlab_capture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include <tirzel.h>

#include "frame_clock.h"
#include "matlab_values.h"
#include "pcap.h"
#include "pose.h"

namespace tirzel_matlab {
namespace {

using Point = std::array<float, 3>;

// What the arrays need of one frame datagram.
struct Sample {
    int32_t number = 0;
    std::vector<std::pair<int, std::array<float, 7>>> bodies;  // id, x y z qx qy qz qw
    std::vector<std::pair<std::string, std::vector<Point>>> sets;
    std::vector<Point> loose;
};

// A null array or a count of zero or less gives an empty vector.
std::vector<Point> PointsOf(const float (*points)[3], int32_t count) {
    std::vector<Point> copy;
    for (int32_t i = 0; points && i < count; ++i) copy.push_back({points[i][0], points[i][1], points[i][2]});
    return copy;
}

// Copies everything out of the frame, because Read frees the decoder before the samples are used.
Sample SampleOf(const tzl_frame& frame) {
    Sample sample;
    sample.number = frame.number;
    for (int32_t b = 0; b < frame.rigid_body_count; ++b) {
        const tzl_rigid_body& body = frame.rigid_bodies[b];
        sample.bodies.push_back({body.id, {body.position[0], body.position[1], body.position[2], body.orientation[0],
                                           body.orientation[1], body.orientation[2], body.orientation[3]}});
    }
    for (int32_t s = 0; s < frame.marker_set_count; ++s) {
        const tzl_marker_set& set = frame.marker_sets[s];
        sample.sets.push_back({set.name ? set.name : "", PointsOf(set.markers, set.marker_count)});
    }
    sample.loose = PointsOf(frame.other_markers, frame.other_marker_count);
    return sample;
}

// Every frame datagram of the capture with its arrival stamp, and the
// first model definitions (the caller's, null when there are none).
struct Capture {
    // samples[i] and stamps[i] describe the same datagram. Take appends to both together, and
    // Arrays relies on the shared index.
    std::vector<Sample> samples;
    std::vector<tools::FrameStamp> stamps;
    tzl_models* models = nullptr;
    // Frees the models on every way out of ReadCapture. Pass a Capture by pointer or reference,
    // since a copy would free the same models again.
    ~Capture() { tzl_models_free(models); }
};

void Take(const tools::CapturedDatagram& datagram, tzl_decoder* decoder, Capture* capture) {
    const unsigned char* bytes = datagram.payload.data();
    std::size_t count = datagram.payload.size();
    int kind = tzl_datagram_kind(bytes, count);
    // Once a definition is held, later ones are not decoded, so names come from the first.
    if (kind == TZL_KIND_MODELS && !capture->models) tzl_decode_models(bytes, count, &capture->models);
    const tzl_frame* frame = nullptr;
    // A frame that does not decode is skipped without ending the read, and leaves neither a sample
    // nor a stamp.
    if (kind != TZL_KIND_FRAME || tzl_decode_frame(decoder, bytes, count, &frame) != TZL_OK) return;
    capture->samples.push_back(SampleOf(*frame));
    // Joins the two parts of the arrival time into seconds: 12 s and 250000 us give 12.25.
    capture->stamps.push_back({frame->number, static_cast<double>(datagram.seconds) + datagram.micros / 1e6});
}

// *problem must be empty on entry, because its text decides the result after the loop.
bool Read(const std::string& path, Capture* capture, std::string* problem) {
    tools::PcapReader reader;
    if (!reader.Open(path, problem)) return false;
    tzl_decoder* decoder = nullptr;
    if (tzl_decoder_open(&decoder) != TZL_OK) {
        *problem = "out of memory";
        return false;
    }
    tools::CapturedDatagram datagram;
    while (reader.Next(&datagram, problem)) Take(datagram, decoder, capture);
    // Freed before the checks below, so that success and failure both release it.
    tzl_decoder_free(decoder);
    // Next returns false at the end of the file as well as on an error, and the text tells the two
    // apart.
    if (!problem->empty()) return false;
    // Success therefore guarantees at least one stamp.
    if (capture->stamps.empty()) *problem = path + " holds no frame";
    return problem->empty();
}

// Marker names as the export gives them: from the model named after the
// set, else <set>_<n>; loose markers are loose_<n>, counting from 1.
std::string MarkerName(const tzl_models* models, const std::string& set, std::size_t index) {
    for (int32_t m = 0; models && m < models->count; ++m) {
        const tzl_model& model = models->models[m];
        // An index past the model's own markers falls through to the numbered form: index 2 of a
        // set "arm" becomes "arm_3".
        if (model.name && set == model.name && index < static_cast<std::size_t>(model.marker_count))
            return model.marker_names[index];
    }
    return set + "_" + std::to_string(index + 1);
}

// The columns: every body and marker the part's frames hold, in the order
// they first appear.
struct Columns {
    std::vector<int> bodyIds;
    // Maps a body id to its position in bodyIds, which is also its page in the poses array.
    std::map<int, std::size_t> bodyIndex;
    std::vector<std::string> setOrder;
    std::map<std::string, std::pair<std::size_t, std::size_t>> sets;  // first column, count
    // Loose markers take the columns after those of all sets.
    std::size_t looseFirst = 0, looseCount = 0;
    std::vector<std::string> markerNames;
};

// Works in two passes, because the first column of a set depends on the final width of the sets
// before it. Just the given rows count, so a body seen in another part gets no page here.
Columns ColumnsOf(const std::vector<const Sample*>& rows, const tzl_models* models) {
    Columns columns;
    std::map<std::string, std::size_t> setSizes;
    for (const Sample* sample : rows) {
        for (const auto& body : sample->bodies)
            if (columns.bodyIndex.emplace(body.first, columns.bodyIds.size()).second)
                columns.bodyIds.push_back(body.first);
        for (const auto& set : sample->sets) {
            // This test must come before the next line, where operator[] inserts the name.
            if (!setSizes.count(set.first)) columns.setOrder.push_back(set.first);
            // A set is as wide as its largest count in any row, and rows with fewer markers leave
            // the remaining columns NaN.
            setSizes[set.first] = std::max(setSizes[set.first], set.second.size());
        }
        columns.looseCount = std::max(columns.looseCount, sample->loose.size());
    }
    // With set "a" of 3 markers, set "b" of 2 and one loose marker, "a" starts at column 0, "b" at
    // 3 and the loose marker at 5.
    for (const std::string& set : columns.setOrder) {
        columns.sets[set] = {columns.markerNames.size(), setSizes[set]};
        for (std::size_t i = 0; i < setSizes[set]; ++i) columns.markerNames.push_back(MarkerName(models, set, i));
    }
    columns.looseFirst = columns.markerNames.size();
    for (std::size_t i = 0; i < columns.looseCount; ++i) columns.markerNames.push_back("loose_" + std::to_string(i + 1));
    return columns;
}

// NaN marks a missing value, so the code that fills the array can simply skip what it does not
// have.
mxArray* NaNs(std::size_t rows, std::size_t columns, std::size_t pages) {
    mwSize dims[] = {static_cast<mwSize>(rows), static_cast<mwSize>(columns), static_cast<mwSize>(pages)};
    mxArray* array = mxCreateNumericArray(3, dims, mxDOUBLE_CLASS, mxREAL);
    double* cells = mxGetPr(array);
    for (std::size_t i = 0; i < rows * columns * pages; ++i) cells[i] = std::numeric_limits<double>::quiet_NaN();
    return array;
}

void PutPoint(double* cells, std::size_t rows, std::size_t row, std::size_t column, const Point& point) {
    // One coordinate that is not finite leaves the whole point NaN, so no marker is half filled.
    if (!std::isfinite(point[0]) || !std::isfinite(point[1]) || !std::isfinite(point[2])) return;
    // MATLAB stores the first dimension contiguously. With 100 rows, row 4, axis 1 and column 2
    // the cell is 4 + 100 * (1 + 3 * 2) = 704.
    for (std::size_t axis = 0; axis < 3; ++axis) cells[row + rows * (axis + 3 * column)] = point[axis];
}

// The columns must have been built from rows that include this sample, or the at() lookups throw.
void PutSample(const Sample& sample, const Columns& columns, std::size_t rows, std::size_t row, double* poses,
               double* markers) {
    for (const auto& body : sample.bodies) {
        const float* pose = body.second.data();
        // The pose of an untracked body stays NaN instead of showing its raw values.
        if (!tools::PoseTracked(pose, pose + 3)) continue;
        std::size_t page = columns.bodyIndex.at(body.first);
        // Seven values to a page: with 100 rows, row 4, value 3 and page 1 the cell is 4 + 100 *
        // (3 + 7) = 1004.
        for (std::size_t v = 0; v < 7; ++v) poses[row + rows * (v + 7 * page)] = pose[v];
    }
    for (const auto& set : sample.sets) {
        std::size_t first = columns.sets.at(set.first).first;
        for (std::size_t i = 0; i < set.second.size(); ++i) PutPoint(markers, rows, row, first + i, set.second[i]);
    }
    for (std::size_t i = 0; i < sample.loose.size(); ++i)
        PutPoint(markers, rows, row, columns.looseFirst + i, sample.loose[i]);
}

mxArray* Column(const std::vector<double>& values) {
    mxArray* column = mxCreateDoubleMatrix(values.size(), 1, mxREAL);
    for (std::size_t i = 0; i < values.size(); ++i) mxGetPr(column)[i] = values[i];
    return column;
}

mxArray* Texts(const std::vector<std::string>& texts) {
    mxArray* cell = mxCreateCellMatrix(1, texts.size());
    // The cell array takes ownership of each string, so nothing is freed here.
    for (std::size_t i = 0; i < texts.size(); ++i) mxSetCell(cell, i, mxCreateString(texts[i].c_str()));
    return cell;
}

mxArray* Arrays(const Capture& capture, const tools::FrameClock& clock, const tools::ClockSegment& part) {
    std::vector<const Sample*> rowSamples;
    // Stamps with any other use add no columns and fill no row.
    for (std::size_t i = part.begin; i < part.end; ++i)
        if (clock.uses[i] == tools::StampUse::kRow) rowSamples.push_back(&capture.samples[i]);
    Columns columns = ColumnsOf(rowSamples, capture.models);
    std::map<int, std::string> names = capture.models ? BodyNamesOf(*capture.models) : std::map<int, std::string>();
    std::size_t rows = static_cast<std::size_t>(part.Rows());
    std::vector<double> numbers(rows), times(rows), arrivals(rows, std::numeric_limits<double>::quiet_NaN());
    mxArray* lost = mxCreateLogicalMatrix(rows, 1);
    mxArray* poses = NaNs(rows, 7, columns.bodyIds.size());
    mxArray* markers = NaNs(rows, 3, columns.markerNames.size());
    // Each row starts as lost, with its number and clock time already set. The loop over the
    // stamps below clears the flag where a frame exists.
    for (std::size_t r = 0; r < rows; ++r) {
        numbers[r] = static_cast<double>(part.first + static_cast<int64_t>(r));
        times[r] = part.TimeOf(part.first + static_cast<int64_t>(r));
        mxGetLogicals(lost)[r] = true;
    }
    // Arrival times count from the first stamp of the part, whether or not that stamp supplies a
    // row.
    double start = capture.stamps[part.begin].arrival;
    for (std::size_t i = part.begin; i < part.end; ++i) {
        if (clock.uses[i] != tools::StampUse::kRow) continue;
        // The row follows from the frame number, not from the order of arrival: in a part that
        // starts at 500, frame 503 goes to row 3.
        std::size_t r = static_cast<std::size_t>(capture.stamps[i].number - part.first);
        arrivals[r] = capture.stamps[i].arrival - start;
        mxGetLogicals(lost)[r] = false;
        PutSample(capture.samples[i], columns, rows, r, mxGetPr(poses), mxGetPr(markers));
    }
    std::vector<std::string> bodyNames;
    mxArray* ids = mxCreateDoubleMatrix(1, columns.bodyIds.size(), mxREAL);
    for (std::size_t b = 0; b < columns.bodyIds.size(); ++b) {
        mxGetPr(ids)[b] = columns.bodyIds[b];
        bodyNames.push_back(BodyName(names, columns.bodyIds[b]));
    }
    static const char* fields[] = {"frameNumbers", "time", "rate", "arrivalTime", "lost", "bodyIds",
                                   "bodyNames", "bodyPoses", "markerNames", "markers", "segments"};
    // The count must match the list of names above, and each mxSetField below needs a name from
    // it. The struct then owns the arrays.
    mxArray* result = mxCreateStructMatrix(1, 1, 11, fields);
    mxSetField(result, 0, "frameNumbers", Column(numbers));
    mxSetField(result, 0, "time", Column(times));
    mxSetField(result, 0, "rate", mxCreateDoubleScalar(part.rate));
    mxSetField(result, 0, "arrivalTime", Column(arrivals));
    mxSetField(result, 0, "lost", lost);
    mxSetField(result, 0, "bodyIds", ids);
    mxSetField(result, 0, "bodyNames", Texts(bodyNames));
    mxSetField(result, 0, "bodyPoses", poses);
    mxSetField(result, 0, "markerNames", Texts(columns.markerNames));
    mxSetField(result, 0, "markers", markers);
    // The number of parts in the whole capture, not the part read here.
    mxSetField(result, 0, "segments", mxCreateDoubleScalar(static_cast<double>(clock.segments.size())));
    return result;
}

}  // namespace

mxArray* ReadCapture(const std::string& path, std::size_t segment, double rate, std::string* problem) {
    Capture capture;
    if (!Read(path, &capture, problem)) return nullptr;
    tools::ClockOptions options;
    options.rate = rate;
    tools::FrameClock clock = tools::ReadFrameClock(capture.stamps, options);
    // This also refuses every part when the clock finds none.
    if (segment > clock.segments.size()) {
        *problem = path + " holds " + std::to_string(clock.segments.size()) +
                   " part(s) with one numbering each, not " + std::to_string(segment);
        return nullptr;
    }
    const tools::ClockSegment& part = clock.segments[segment - 1];
    // Warns whenever part 1 of several is read, even if the caller asked for it by number. Other
    // parts are read without a warning.
    if (clock.segments.size() > 1 && segment == 1)
        mexWarnMsgIdAndTxt("tirzel:segments", "%s holds %d parts (the numbering breaks): read part 1; 'Segment', N reads another",
                           path.c_str(), static_cast<int>(clock.segments.size()));
    return Arrays(capture, clock, part);
}

}  // namespace tirzel_matlab
