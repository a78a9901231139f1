/*
 * Computes the pose of every marker and body directly from the time in seconds, without carrying
 * anything over from the previous frame, so frames can be asked for in any order. The constructor
 * sizes all vectors, builds the model definitions once and poses the capture at time 0; each
 * Update then overwrites the positions in place. The frame and the model definitions hold raw
 * pointers into the vectors and strings of the object, so none of these may be resized or renamed
 * after construction.
 */
#include "synthetic_capture.h"

#include <cmath>
#include <cstdio>

namespace sample {
namespace {

constexpr double kTwoPi = 6.283185307179586;

struct Quaternion {
    float x, y, z, w;
};

// The axis must have length 1, or Rotate would also scale the markers. A quarter turn about y
// gives (0, 0.7071, 0, 0.7071).
Quaternion AboutAxis(const std::array<float, 3>& axis, double angle) {
    float s = static_cast<float>(std::sin(angle / 2));
    return {axis[0] * s, axis[1] * s, axis[2] * s, static_cast<float>(std::cos(angle / 2))};
}

// v' = v + 2w (u x v) + 2 u x (u x v), with u the vector part of q.
sMarker Rotate(const Quaternion& q, const sMarker& v) {
    // t = 2 (u x v) is computed once and used in both terms of the formula. For a quarter turn
    // about y and v = (0.1, 0, 0), t is (0, 0, -0.1414) and the result is (0, 0, -0.1).
    float tx = 2 * (q.y * v.z - q.z * v.y);
    float ty = 2 * (q.z * v.x - q.x * v.z);
    float tz = 2 * (q.x * v.y - q.y * v.x);
    return {v.x + q.w * tx + (q.y * tz - q.z * ty), v.y + q.w * ty + (q.z * tx - q.x * tz),
            v.z + q.w * tz + (q.x * ty - q.y * tx)};
}

// Numbering starts at 1: "Wand" with 3 gives Wand_1, Wand_2 and Wand_3.
std::vector<std::string> NumberedNames(const std::string& stem, std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t i = 1; i <= count; ++i) names.push_back(stem + "_" + std::to_string(i));
    return names;
}

}  // namespace

SyntheticCapture::SyntheticCapture() : frame(new sFrameOfMocapData()) {
    // The order matters: UpdateMarkerSet moves index 0 as the wand and any other index as the
    // pendulum.
    sets = {{"Wand", std::vector<sMarker>(3), NumberedNames("Wand", 3)},
            {"Pendulum", std::vector<sMarker>(4), NumberedNames("Pendulum", 4)}};
    looseMarkers.resize(3);
    // Both shapes are centred on the origin of the body, so a body turns about its own middle.
    const std::vector<sMarker> triangle = {{0.1f, 0, 0}, {-0.05f, 0, 0.08f}, {-0.05f, 0, -0.08f}};
    const std::vector<sMarker> square = {{0.1f, 0, 0.1f}, {-0.1f, 0, 0.1f}, {-0.1f, 0, -0.1f}, {0.1f, 0, -0.1f}};
    // Every axis has length 1; 0.57735027 is 1 / sqrt(3). The two empty lists are filled by the
    // loop below.
    bodies = {{1, "Turntable", {0, 1, 0}, square, {}, {}},
              {2, "Propeller", {1, 0, 0}, triangle, {}, {}},
              {3, "Gimbal", {0.57735027f, 0.57735027f, 0.57735027f}, square, {}, {}}};
    for (BodySource& body : bodies) {
        body.markers.resize(body.localMarkers.size());
        body.markerNames = NumberedNames(body.name, body.localMarkers.size());
    }
    // Has to come after the names and marker counts are final, because it takes pointers to the
    // former and copies the latter.
    BuildModels();
    Update(0, 0.0);
}

void SyntheticCapture::Update(int frameNumber, double seconds) {
    sFrameOfMocapData& f = *frame;
    f.iFrame = frameNumber;
    f.nMarkerSets = static_cast<int>(sets.size());
    for (std::size_t i = 0; i < sets.size(); ++i) UpdateMarkerSet(i, seconds);
    for (std::size_t i = 0; i < looseMarkers.size(); ++i) {
        // The loose markers bob 0.3 times a second between 0.05 and 0.15 m, each one radian ahead
        // of the one before.
        double phase = kTwoPi * 0.3 * seconds + static_cast<double>(i);
        looseMarkers[i] = {-1.0f + 0.5f * static_cast<float>(i), static_cast<float>(0.1 + 0.05 * std::sin(phase)),
                           1.5f};
    }
    f.nOtherMarkers = static_cast<int>(looseMarkers.size());
    f.OtherMarkers = looseMarkers.data();
    f.iCarriedValue = 0;
    f.nRigidBodies = static_cast<int>(bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) UpdateBody(i, seconds);
}

void SyntheticCapture::UpdateMarkerSet(std::size_t index, double seconds) {
    MarkerSetSource& set = sets[index];
    sMarkerSet& out = frame->MarkerSets[index];
    for (std::size_t m = 0; m < set.markers.size(); ++m) {
        // The offset is along x only, so the wand keeps its direction while it circles once in 4
        // s. After 1 s its third marker is at (0.2, 1.2, 0.5).
        float along = 0.1f * static_cast<float>(m);
        if (index == 0) {  // a wand carried round a circle
            double angle = kTwoPi * 0.25 * seconds;
            set.markers[m] = {static_cast<float>(0.5 * std::cos(angle)) + along, 1.2f,
                              static_cast<float>(0.5 * std::sin(angle))};
        } else {  // a pendulum swinging from a pivot 2 m up
            // All markers share one angle of at most 0.5 rad and so stay on a straight line. At
            // 0.5 s the swing is 0.5 rad, and the first marker, 0.3 m from the pivot, is at x
            // 0.144 and y 1.737.
            double swing = 0.5 * std::sin(kTwoPi * 0.5 * seconds);
            float reach = 0.3f + 0.2f * static_cast<float>(m);
            set.markers[m] = {static_cast<float>(reach * std::sin(swing)),
                              static_cast<float>(2.0 - reach * std::cos(swing)), -0.5f};
        }
    }
    std::snprintf(out.szName, sizeof out.szName, "%s", set.name.c_str());
    out.nMarkers = static_cast<int>(set.markers.size());
    out.Markers = set.markers.data();
    out.nExtraEntries = 0;
    out.ExtraEntries = nullptr;
}

void SyntheticCapture::UpdateBody(std::size_t index, double seconds) {
    BodySource& body = bodies[index];
    sRigidBody& out = frame->RigidBodies[index];
    // The bodies make 0.1, 0.2 and 0.3 turns a second. The angle is not wrapped, so after one full
    // turn w is -1 instead of 1: the same orientation, reached without a jump in sign.
    Quaternion q = AboutAxis(body.axis, kTwoPi * 0.1 * static_cast<double>(index + 1) * seconds);
    sMarker centre = {-0.6f + 0.6f * static_cast<float>(index), 1.0f, 0.5f};
    for (std::size_t m = 0; m < body.localMarkers.size(); ++m) {
        sMarker r = Rotate(q, body.localMarkers[m]);
        body.markers[m] = {centre.x + r.x, centre.y + r.y, centre.z + r.z};
    }
    out.ID = body.id;
    out.x = centre.x;
    out.y = centre.y;
    out.z = centre.z;
    out.qx = q.x;
    out.qy = q.y;
    out.qz = q.z;
    out.qw = q.w;
    out.nMarkers = static_cast<int>(body.markers.size());
    out.Markers = body.markers.data();
}

void SyntheticCapture::BuildModels() {
    valueNames = {"ID", "MarkerCount"};
    // Takes the names by reference because the model keeps pointers to their characters; a copy
    // would leave them dangling. Each call appends a model, so BuildModels may run only once.
    auto addModel = [this](std::string& name, std::vector<std::string>& markerNames, std::vector<int> modelValues) {
        sModelDef& model = models.Models[models.nModels++];
        markerNamePointers.emplace_back();
        for (std::string& marker : markerNames) markerNamePointers.back().push_back(&marker[0]);
        valueNamePointers.emplace_back();
        // Marker sets carry MarkerCount alone, bodies ID and MarkerCount: the last names of the list.
        std::size_t first = valueNames.size() - modelValues.size();
        // One value gives first = 2 - 1 = 1, two give 0. More values than names would wrap the
        // unsigned subtraction.
        for (std::size_t v = first; v < valueNames.size(); ++v) valueNamePointers.back().push_back(&valueNames[v][0]);
        values.push_back(std::move(modelValues));
        model.szName = &name[0];
        model.nMarkerNames = static_cast<int>(markerNames.size());
        model.MarkerNames = markerNamePointers.back().data();
        model.nNamedValues = static_cast<int>(values.back().size());
        model.ValueNames = valueNamePointers.back().data();
        model.Values = values.back().data();
    };
    // Room for all five models, so the outer vectors do not reallocate while models already point
    // into their elements.
    markerNamePointers.reserve(sets.size() + bodies.size());
    valueNamePointers.reserve(sets.size() + bodies.size());
    values.reserve(sets.size() + bodies.size());
    for (MarkerSetSource& set : sets) addModel(set.name, set.markerNames, {static_cast<int>(set.markers.size())});
    for (BodySource& body : bodies)
        addModel(body.name, body.markerNames, {body.id, static_cast<int>(body.markers.size())});
}

}  // namespace sample
