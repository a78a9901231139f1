/*
 * Turns the tracking library's frame and model structures into JSON for programs and into plain
 * text for people. The JSON side builds its objects from small helpers for points, marker lists
 * and rigid bodies, and JsonLine then writes a finished value on one line; the text side formats
 * the same structures directly. Loops over sets, bodies and models stop at the library's array
 * sizes as well as at the counts the structure carries. Coordinates go through Readable on the
 * JSON side only, while the text side prints fixed decimals.
 */
#include "frame_json.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace inspect {
namespace {

using nlohmann::json;

// strnlen stops at the capacity, so a name that fills its array with no terminating zero is still
// read within bounds.
std::string FixedText(const char* text, std::size_t capacity) { return std::string(text, strnlen(text, capacity)); }

}  // namespace

// Tries 6, 7 and 8 significant digits and keeps the first text that strtof reads back as the same
// float. For 16777216 six digits give 16777200 and seven give 16777220, so eight are needed. The
// result is a double, because the JSON writer would show the digits of a directly widened float.
double Readable(float value) {
    char text[32];
    for (int digits = 6; digits < 9; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
        if (std::strtof(text, nullptr) == value) return std::strtod(text, nullptr);
    }
    // Nine digits are enough for any finite float. NaN also ends here, since it equals nothing,
    // and the JSON library writes it as null.
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return std::strtod(text, nullptr);
}

namespace {

// Plain numbers in braces become a JSON array; the library builds an object only when every
// element is a pair that starts with a string.
json Point(float x, float y, float z) { return {Readable(x), Readable(y), Readable(z)}; }

// A null pointer or a count of zero gives an empty array, so the key in the enclosing object is
// still there.
json MarkersToJson(const sMarker* markers, int count) {
    json list = json::array();
    for (int i = 0; markers && i < count; ++i) list.push_back(Point(markers[i].x, markers[i].y, markers[i].z));
    return list;
}

json MarkerSetToJson(const sMarkerSet& set) {
    return {{"name", FixedText(set.szName, sizeof set.szName)},
            {"markers", MarkersToJson(set.Markers, set.nMarkers)},
            {"extraEntries", set.nExtraEntries}};
}

json RigidBodyToJson(const sRigidBody& body) {
    return {{"id", body.ID},
            {"position", Point(body.x, body.y, body.z)},
            {"orientation", {Readable(body.qx), Readable(body.qy), Readable(body.qz), Readable(body.qw)}},
            {"markers", MarkersToJson(body.Markers, body.nMarkers)}};
}

// A null text becomes "" instead of being skipped, which keeps the later names at their own index.
json TextList(char* const* texts, int count) {
    json list = json::array();
    for (int i = 0; texts && i < count; ++i) list.push_back(texts[i] ? texts[i] : "");
    return list;
}

// The separator goes in front of every entry but the first, so "a", null, "b" gives "a, , b".
std::string Joined(char* const* texts, int count) {
    std::string joined;
    for (int i = 0; texts && i < count; ++i) joined += std::string(i ? ", " : "") + (texts[i] ? texts[i] : "");
    return joined;
}

void PrintMarkers(FILE* out, const char* indent, const sMarker* markers, int count) {
    for (int i = 0; markers && i < count; ++i)
        std::fprintf(out, "%s%2d  %9.4f %9.4f %9.4f\n", indent, i, markers[i].x, markers[i].y, markers[i].z);
}

}  // namespace

json FrameToJson(const sFrameOfMocapData& frame) {
    json sets = json::array();
    for (int i = 0; i < frame.nMarkerSets && i < TZL_MAX_MARKERSETS; ++i) sets.push_back(MarkerSetToJson(frame.MarkerSets[i]));
    json bodies = json::array();
    for (int i = 0; i < frame.nRigidBodies && i < TZL_MAX_RIGIDBODIES; ++i)
        bodies.push_back(RigidBodyToJson(frame.RigidBodies[i]));
    return {{"frame", frame.iFrame},
            {"markerSets", sets},
            {"otherMarkers", MarkersToJson(frame.OtherMarkers, frame.nOtherMarkers)},
            {"carriedValue", frame.iCarriedValue},
            {"rigidBodies", bodies}};
}

json ModelsToJson(const sMocapModels& models) {
    json list = json::array();
    for (int i = 0; i < models.nModels && i < TZL_MAX_MODELS; ++i) {
        const sModelDef& model = models.Models[i];
        // Starting from an object makes a model without values appear as {} and not as null.
        json values = json::object();
        // Values are keyed by name: when two share a name the later one stays, and a null name is
        // stored under "".
        for (int v = 0; model.ValueNames && model.Values && v < model.nNamedValues; ++v)
            values[model.ValueNames[v] ? model.ValueNames[v] : ""] = model.Values[v];
        list.push_back({{"name", model.szName ? model.szName : ""},
                        {"markerNames", TextList(model.MarkerNames, model.nMarkerNames)},
                        {"values", values}});
    }
    return {{"models", list}};
}

// Indent -1 keeps the output free of line breaks. Without the replace handler, dump throws on a
// name that is not valid UTF-8.
std::string JsonLine(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string FrameSummary(const sFrameOfMocapData& frame) {
    std::string text = "frame " + std::to_string(frame.iFrame) + "  sets";
    for (int i = 0; i < frame.nMarkerSets && i < TZL_MAX_MARKERSETS; ++i) {
        const sMarkerSet& set = frame.MarkerSets[i];
        text += " " + FixedText(set.szName, sizeof set.szName) + "(" + std::to_string(set.nMarkers) + ")";
    }
    if (frame.nMarkerSets == 0) text += " none";
    // These are the counts the frame carries, not limited to the array sizes as the loops are.
    text += "  loose " + std::to_string(frame.nOtherMarkers) + "  bodies " + std::to_string(frame.nRigidBodies);
    if (frame.nRigidBodies > 0) {
        const sRigidBody& body = frame.RigidBodies[0];
        char pose[96];
        // Only the first body is shown. Very large floats could need more than 96 characters;
        // snprintf then cuts the text and still terminates it.
        std::snprintf(pose, sizeof pose, "  body %d q=(%.3f %.3f %.3f %.3f)", body.ID, body.qx, body.qy, body.qz,
                      body.qw);
        text += pose;
    }
    return text;
}

void PrintFrame(FILE* out, const sFrameOfMocapData& frame) {
    std::fprintf(out, "frame %d  carried value %d\n", frame.iFrame, frame.iCarriedValue);
    for (int i = 0; i < frame.nMarkerSets && i < TZL_MAX_MARKERSETS; ++i) {
        const sMarkerSet& set = frame.MarkerSets[i];
        std::fprintf(out, "marker set \"%s\": %d markers, %d extra entries\n",
                     FixedText(set.szName, sizeof set.szName).c_str(), set.nMarkers, set.nExtraEntries);
        PrintMarkers(out, "    ", set.Markers, set.nMarkers);
    }
    std::fprintf(out, "loose markers: %d\n", frame.nOtherMarkers);
    PrintMarkers(out, "    ", frame.OtherMarkers, frame.nOtherMarkers);
    for (int i = 0; i < frame.nRigidBodies && i < TZL_MAX_RIGIDBODIES; ++i) {
        const sRigidBody& body = frame.RigidBodies[i];
        std::fprintf(out, "rigid body %d: position %.4f %.4f %.4f  orientation %.4f %.4f %.4f %.4f  %d markers\n",
                     body.ID, body.x, body.y, body.z, body.qx, body.qy, body.qz, body.qw, body.nMarkers);
        PrintMarkers(out, "    ", body.Markers, body.nMarkers);
    }
}

void PrintModels(FILE* out, const sMocapModels& models) {
    std::fprintf(out, "%d model%s\n", models.nModels, models.nModels == 1 ? "" : "s");
    for (int i = 0; i < models.nModels && i < TZL_MAX_MODELS; ++i) {
        const sModelDef& model = models.Models[i];
        std::fprintf(out, "%s\n    markers: %s\n", model.szName ? model.szName : "",
                     Joined(model.MarkerNames, model.nMarkerNames).c_str());
        for (int v = 0; model.ValueNames && model.Values && v < model.nNamedValues; ++v)
            std::fprintf(out, "    %s = %d\n", model.ValueNames[v] ? model.ValueNames[v] : "", model.Values[v]);
    }
}

}  // namespace inspect
