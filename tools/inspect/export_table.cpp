/*
 * Turns decoded frames into the cells of a table whose columns are known only after all frames
 * have been seen. SampleOf copies what the table needs out of a library frame, and Place collects
 * from each sample the bodies, the sets and the largest marker counts. Name then gives each set,
 * each body and the loose markers a contiguous run of marker columns and makes the labels, and
 * RowOf fills cells by those positions. The order is therefore Place for every frame, Name once,
 * then RowOf; RowOf looks sets and bodies up with at(), which throws for one that was never
 * placed.
 */
#include "export_table.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include "pose.h"

namespace inspect {
namespace {

// A null array gives no points, whatever the count says.
std::vector<Point> PointsOf(const sMarker* markers, int count) {
    std::vector<Point> points;
    for (int i = 0; markers && i < count; ++i) points.push_back({markers[i].x, markers[i].y, markers[i].z});
    return points;
}

// The result alone cannot tell a value of 0 from a missing name, so callers must look at found.
int ValueNamed(const sModelDef& model, const char* name, bool* found) {
    for (int v = 0; model.ValueNames && model.Values && v < model.nNamedValues; ++v) {
        if (model.ValueNames[v] && std::strcmp(model.ValueNames[v], name) == 0) {
            *found = true;
            return model.Values[v];
        }
    }
    *found = false;
    return 0;
}

// A null name becomes an empty one instead of being dropped, so that position i still belongs to
// marker i; NameOr later replaces it.
std::vector<std::string> MarkerNamesOf(const sModelDef& model) {
    std::vector<std::string> names;
    for (int i = 0; model.MarkerNames && i < model.nMarkerNames; ++i)
        names.push_back(model.MarkerNames[i] ? model.MarkerNames[i] : "");
    return names;
}

std::string Numbered(const std::string& stem, std::size_t index) { return stem + "_" + std::to_string(index + 1); }

// A list that is too short and an empty name are treated alike: the third marker of "hand" then
// becomes "hand_3".
std::string NameOr(const std::vector<std::string>& names, std::size_t index, const std::string& stem) {
    return index < names.size() && !names[index].empty() ? names[index] : Numbered(stem, index);
}

// Labels are column names: a repeated one gets "_2", "_3", ... so that a
// program reading the file by name finds each column.
void AddUnique(std::vector<std::string>* labels, std::set<std::string>* taken, const std::string& label) {
    // insert() both tests and reserves the label. Three markers "a" become "a", "a_2" and "a_3";
    // if another column already took "a_2", the second "a" moves on to "a_3".
    std::string unique = label;
    for (int n = 2; !taken->insert(unique).second; ++n) unique = label + "_" + std::to_string(n);
    labels->push_back(unique);
}

bool Tracked(const FrameSample::Body& body) { return tools::PoseTracked(body.pose, body.pose + 3); }

void Grow(std::size_t count, std::size_t* largest) {
    if (count > *largest) *largest = count;
}

}  // namespace

// The sample holds copies only, so it stays valid after the library's frame is gone or reused. The
// counts are capped at the library's maxima for sets and bodies.
FrameSample SampleOf(const sFrameOfMocapData& frame, double seconds) {
    FrameSample sample;
    sample.number = frame.iFrame;
    sample.seconds = seconds;
    for (int i = 0; i < frame.nMarkerSets && i < TZL_MAX_MARKERSETS; ++i) {
        // strnlen stops at the end of the array, so a name that fills it without a terminator is
        // not read past its end.
        const sMarkerSet& set = frame.MarkerSets[i];
        sample.sets.emplace_back(std::string(set.szName, strnlen(set.szName, sizeof set.szName)),
                                 PointsOf(set.Markers, set.nMarkers));
    }
    sample.loose = PointsOf(frame.OtherMarkers, frame.nOtherMarkers);
    for (int i = 0; i < frame.nRigidBodies && i < TZL_MAX_RIGIDBODIES; ++i) {
        const sRigidBody& b = frame.RigidBodies[i];
        sample.bodies.push_back({b.ID, {b.x, b.y, b.z, b.qx, b.qy, b.qz, b.qw}, PointsOf(b.Markers, b.nMarkers)});
    }
    return sample;
}

// A model with a value named "ID" is filed as a body, the others as marker sets. emplace keeps the
// first entry, so a later model with the same ID or set name changes nothing.
void ModelNames::Read(const sMocapModels& models) {
    for (int i = 0; i < models.nModels && i < TZL_MAX_MODELS; ++i) {
        const sModelDef& model = models.Models[i];
        std::string name = model.szName ? model.szName : "";
        bool isBody = false;
        int id = ValueNamed(model, "ID", &isBody);
        if (isBody)
            bodies.emplace(id, std::make_pair(name, MarkerNamesOf(model)));
        else
            sets.emplace(name, MarkerNamesOf(model));
    }
}

std::string ModelNames::Body(int id) const {
    auto found = bodies.find(id);
    if (found != bodies.end() && !found->second.first.empty()) return found->second.first;
    return "body_" + std::to_string(id);
}

std::string ModelNames::SetMarker(const std::string& set, std::size_t index) const {
    auto found = sets.find(set);
    return NameOr(found != sets.end() ? found->second : std::vector<std::string>(), index, set);
}

// The fallback stem is the body's own label, so marker 2 of an unnamed body 7 becomes "body_7_2".
std::string ModelNames::BodyMarker(int id, std::size_t index) const {
    auto found = bodies.find(id);
    return NameOr(found != bodies.end() ? found->second.second : std::vector<std::string>(), index, Body(id));
}

// Records every body and set with the most markers any frame gave it.
void ExportTable::Place(const FrameSample& frame) {
    for (const auto& set : frame.sets) {
        // This test must come before the next line, where operator[] creates the entry; the other
        // way round no set would ever enter setOrder.
        if (!setMarkers.count(set.first)) setOrder.push_back(set.first);
        Grow(set.second.size(), &setMarkers[set.first].count);
    }
    for (const FrameSample::Body& body : frame.bodies) {
        // The index is the size before the push, so bodyIndex gives the position in bodyIds.
        // RowOf's cell offsets and the order of bodyLabels both rely on that.
        if (bodyIndex.emplace(body.id, bodyIds.size()).second) bodyIds.push_back(body.id);
        Grow(body.markers.size(), &bodyMarkers[body.id].count);
    }
    Grow(frame.loose.size(), &looseMarkers.count);
}

// Markers go in column order: the sets' markers, the bodies' markers, the
// loose ones.  Bodies and markers share one set of taken labels: a body and
// a marker of one name would otherwise both give the column "<name>.x".
void ExportTable::Name(const ModelNames& names) {
    std::set<std::string> taken;
    // Bodies claim their labels first, so when a body and a marker share a name the body keeps it
    // and the marker gets the suffix.
    for (int id : bodyIds) AddUnique(&bodyLabels, &taken, names.Body(id));
    for (const std::string& set : setOrder) {
        Span& span = setMarkers[set];
        // A span starts where the labels so far end. A set of 4 markers, a body of 3 and then
        // loose ones start at 0, 4 and 7.
        span.first = markerLabels.size();
        for (std::size_t i = 0; i < span.count; ++i) AddUnique(&markerLabels, &taken, names.SetMarker(set, i));
    }
    for (int id : bodyIds) {
        Span& span = bodyMarkers[id];
        span.first = markerLabels.size();
        for (std::size_t i = 0; i < span.count; ++i) AddUnique(&markerLabels, &taken, names.BodyMarker(id, i));
    }
    looseMarkers.first = markerLabels.size();
    for (std::size_t i = 0; i < looseMarkers.count; ++i)
        AddUnique(&markerLabels, &taken, Numbered("loose", i));
}

void ExportTable::PutMarkers(const std::vector<Point>& points, const Span& span, Row* row) const {
    for (std::size_t i = 0; i < points.size() && i < span.count; ++i) {
        const Point& p = points[i];
        // Skipping leaves the three cells empty, and the markers after it keep their own columns.
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) continue;
        // Three cells per marker: with first 4 and i 2 the cells are 18 to 20.
        std::string* cells = &row->markers[3 * (span.first + i)];
        // The product is computed in double and rounded to float once, so the text carries no more
        // digits than a float needs.
        cells[0] = NumberText(static_cast<float>(p.x * scale));
        cells[1] = NumberText(static_cast<float>(p.y * scale));
        cells[2] = NumberText(static_cast<float>(p.z * scale));
    }
}

Row ExportTable::RowOf(const FrameSample& frame) const {
    Row row;
    // All cells start out empty, and what the frame does not track simply stays so.
    row.bodies.resize(7 * bodyIds.size());
    row.markers.resize(3 * markerLabels.size());
    for (const auto& set : frame.sets) PutMarkers(set.second, setMarkers.at(set.first), &row);
    for (const FrameSample::Body& body : frame.bodies) {
        PutMarkers(body.markers, bodyMarkers.at(body.id), &row);
        // Only the pose is left out for an untracked body; its markers were already put in above.
        if (!Tracked(body)) continue;
        std::string* cells = &row.bodies[7 * bodyIndex.at(body.id)];
        for (int k = 0; k < 7; ++k)  // positions are scaled, the quaternion is not
            cells[k] = NumberText(k < 3 ? static_cast<float>(body.pose[k] * scale) : body.pose[k]);
    }
    PutMarkers(frame.loose, looseMarkers, &row);
    return row;
}

std::string NumberText(float value) {
    char digits[32];
    // to_chars writes no terminator, so the text ends at end.ptr. Unlike printf it ignores the
    // locale, so the decimal sign is always a point.
    std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);  // the shortest that reads back
    std::string text(digits, end.ptr);
    // Only digits and a sign means it would read as an integer: "120" becomes "120.0", while
    // "1e+20" and "0.5" stay as they are.
    if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return text;
}

std::string RateText(double rate) {
    char text[32];
    // Nine significant digits at most, without trailing zeros: 1000.0 / 3 gives "333.333333".
    std::snprintf(text, sizeof text, "%.9g", rate);
    return text;
}

double MetresPer(const std::string& unit) {
    if (unit == "m") return 1.0;
    if (unit == "cm") return 0.01;
    if (unit == "mm") return 0.001;
    return 0;
}

}  // namespace inspect
