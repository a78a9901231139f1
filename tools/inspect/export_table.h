// A capture's frames as a table for analysis programs: one row per frame
// number, a fixed set of columns for every rigid body's pose and every
// marker, named from the model definitions.  Decoding and writing live
// elsewhere; this is the part that decides what goes in which column.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <TirzelLib.h>

namespace inspect {

struct Point {
    float x, y, z;
};

// One frame as the export keeps it: small, unlike sFrameOfMocapData.
struct FrameSample {
    int number = 0;
    double seconds = 0;  // arrival time since 1970
    std::vector<std::pair<std::string, std::vector<Point>>> sets;
    std::vector<Point> loose;
    struct Body {
        int id;
        float pose[7];  // x y z qx qy qz qw
        std::vector<Point> markers;
    };
    std::vector<Body> bodies;
};

FrameSample SampleOf(const sFrameOfMocapData& frame, double seconds);

// Names a body or a marker set's markers from the model definitions: a
// body's model carries the value "ID" equal to the body's ID; a marker
// set's model has the set's name.  What the definitions lack is named
// body_<ID>, <owner>_<n> and loose_<n>, counting from 1.
class ModelNames {
public:
    void Read(const sMocapModels& models);
    std::string Body(int id) const;
    std::string SetMarker(const std::string& set, std::size_t index) const;
    std::string BodyMarker(int id, std::size_t index) const;

private:
    std::map<int, std::pair<std::string, std::vector<std::string>>> bodies;
    std::map<std::string, std::vector<std::string>> sets;
};

// Empty cells stand for what a frame does not track: a body the frame
// leaves out, whose quaternion is all zeros or whose pose is not finite, a
// marker it leaves out or whose position is not finite.
struct Row {
    std::vector<std::string> bodies;   // 7 cells per body: x y z qx qy qz qw
    std::vector<std::string> markers;  // 3 cells per marker: x y z
};

class ExportTable {
public:
    // `scale` converts positions.
    explicit ExportTable(double scale) : scale(scale) {}
    // The columns are every body, set and marker that any placed frame
    // holds, in the order they first appear: place every frame of the
    // table, then name the columns once.
    void Place(const FrameSample& frame);
    void Name(const ModelNames& names);

    const std::vector<std::string>& BodyLabels() const { return bodyLabels; }
    const std::vector<std::string>& MarkerLabels() const { return markerLabels; }
    Row RowOf(const FrameSample& frame) const;

private:
    struct Span {
        std::size_t first = 0, count = 0;
    };
    void PutMarkers(const std::vector<Point>& points, const Span& span, Row* row) const;

    double scale;
    std::vector<int> bodyIds;
    std::map<int, std::size_t> bodyIndex;
    std::map<int, Span> bodyMarkers;
    std::vector<std::string> setOrder;
    std::map<std::string, Span> setMarkers;
    Span looseMarkers;
    std::vector<std::string> bodyLabels, markerLabels;
};

// Text of a float: the shortest that reads back as the same value, and
// reads as a floating-point number too ("1.0", "-0.0"), not as an integer.
std::string NumberText(float value);

// Text of a rate for a header: the shortest that reads back, "120" for 120.
std::string RateText(double rate);

// Metres per unit for "m", "cm" and "mm"; 0 for any other text.
double MetresPer(const std::string& unit);

}  // namespace inspect
