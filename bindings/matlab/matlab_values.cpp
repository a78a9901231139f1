/*
 * Builds MATLAB values from decoded frames, model definitions and raw reply bytes. A caller can
 * make the id-to-name map once with BodyNamesOf and pass it to FrameStruct for each frame, which
 * hands it on to name the bodies. Numbers become doubles, while reply bytes stay uint8. Nested
 * arrays are given to their struct or cell with mxSetField or mxSetCell, which then owns them, so
 * a caller has just the outer array to look after.
 */
#include "matlab_values.h"

#include <cstring>

#include "pose.h"

namespace tirzel_matlab {
namespace {

mxArray* Row(const float* values, int count) {
    mxArray* row = mxCreateDoubleMatrix(1, count, mxREAL);
    double* cells = mxGetPr(row);
    for (int i = 0; i < count; ++i) cells[i] = values[i];
    return row;
}

// A negative count gives an empty cell array, and a null text becomes an empty string.
mxArray* Texts(const char* const* texts, int count) {
    mxArray* cell = mxCreateCellMatrix(1, count > 0 ? count : 0);
    for (int i = 0; i < count; ++i) mxSetCell(cell, i, mxCreateString(texts[i] ? texts[i] : ""));
    return cell;
}

mxArray* Bodies(const tzl_frame& frame, const std::map<int, std::string>& names) {
    static const char* fields[] = {"id", "name", "position", "orientation", "tracked"};
    // The field count must match the names above.
    mxArray* bodies = mxCreateStructMatrix(1, frame.rigid_body_count, 5, fields);
    for (int32_t b = 0; b < frame.rigid_body_count; ++b) {
        const tzl_rigid_body& body = frame.rigid_bodies[b];
        mxSetField(bodies, b, "id", mxCreateDoubleScalar(body.id));
        mxSetField(bodies, b, "name", mxCreateString(BodyName(names, body.id).c_str()));
        mxSetField(bodies, b, "position", Row(body.position, 3));
        mxSetField(bodies, b, "orientation", Row(body.orientation, 4));
        // Position and orientation are passed on as received even when this is false, unlike in
        // readCapture, where untracked poses are NaN.
        mxSetField(bodies, b, "tracked", mxCreateLogicalScalar(tools::PoseTracked(body.position, body.orientation)));
    }
    return bodies;
}

mxArray* MarkerSets(const tzl_frame& frame) {
    static const char* fields[] = {"name", "markers"};
    mxArray* sets = mxCreateStructMatrix(1, frame.marker_set_count, 2, fields);
    for (int32_t s = 0; s < frame.marker_set_count; ++s) {
        const tzl_marker_set& set = frame.marker_sets[s];
        mxSetField(sets, s, "name", mxCreateString(set.name ? set.name : ""));
        mxSetField(sets, s, "markers", Positions(set.markers, set.marker_count));
    }
    return sets;
}

}  // namespace

// Finds each body's id among its model's named values, where value_names[v] labels values[v]. A
// model "Hand" with the value "ID" of 7 gives names[7] = "Hand". Models without an exact "ID" add
// nothing, and if two share an id the later one wins.
std::map<int, std::string> BodyNamesOf(const tzl_models& models) {
    std::map<int, std::string> names;
    for (int32_t m = 0; m < models.count; ++m) {
        const tzl_model& model = models.models[m];
        for (int32_t v = 0; v < model.value_count; ++v)
            if (model.value_names[v] && std::strcmp(model.value_names[v], "ID") == 0)
                names[model.values[v]] = model.name ? model.name : "";
    }
    return names;
}

// An unknown id 7 gives "body_7". A body whose model has no name is still found, and gives an
// empty string.
std::string BodyName(const std::map<int, std::string>& names, int id) {
    auto found = names.find(id);
    return found != names.end() ? found->second : "body_" + std::to_string(id);
}

mxArray* Positions(const float (*points)[3], int count) {
    // Must come before the array is created, so that missing points give a 0-by-3 matrix.
    if (!points || count < 0) count = 0;
    mxArray* array = mxCreateDoubleMatrix(count, 3, mxREAL);
    double* cells = mxGetPr(array);
    // Cells run down one column at a time: with 4 points, the y of point 2 is cell 2 + 1 * 4 = 6.
    for (int i = 0; i < count; ++i)
        for (int axis = 0; axis < 3; ++axis) cells[i + axis * count] = points[i][axis];
    return array;
}

mxArray* FrameStruct(const tzl_frame& frame, const std::map<int, std::string>& names) {
    static const char* fields[] = {"number", "receivedAt", "bodies", "markerSets", "otherMarkers"};
    mxArray* result = mxCreateStructMatrix(1, 1, 5, fields);
    mxSetField(result, 0, "number", mxCreateDoubleScalar(frame.number));
    // Nanoseconds become seconds: 2500000000 gives 2.5.
    mxSetField(result, 0, "receivedAt", mxCreateDoubleScalar(static_cast<double>(frame.received_ns) / 1e9));
    mxSetField(result, 0, "bodies", Bodies(frame, names));
    mxSetField(result, 0, "markerSets", MarkerSets(frame));
    mxSetField(result, 0, "otherMarkers", Positions(frame.other_markers, frame.other_marker_count));
    return result;
}

// Gives a struct array with one element per model, in the order received. With no models it is
// 1-by-0 but keeps its fields.
mxArray* ModelsStruct(const tzl_models& models) {
    static const char* fields[] = {"name", "markerNames", "valueNames", "values"};
    mxArray* result = mxCreateStructMatrix(1, models.count, 4, fields);
    for (int32_t m = 0; m < models.count; ++m) {
        const tzl_model& model = models.models[m];
        mxSetField(result, m, "name", mxCreateString(model.name ? model.name : ""));
        mxSetField(result, m, "markerNames", Texts(model.marker_names, model.marker_count));
        mxSetField(result, m, "valueNames", Texts(model.value_names, model.value_count));
        mxArray* values = mxCreateDoubleMatrix(1, model.value_count, mxREAL);
        for (int32_t v = 0; v < model.value_count; ++v) mxGetPr(values)[v] = model.values[v];
        mxSetField(result, m, "values", values);
    }
    return result;
}

mxArray* ReplyValue(const unsigned char* bytes, std::size_t size) {
    mxArray* row = mxCreateNumericMatrix(1, size, mxUINT8_CLASS, mxREAL);
    // memcpy needs valid pointers even for zero bytes, so an empty reply skips it.
    if (size) std::memcpy(mxGetData(row), bytes, size);
    return row;
}

}  // namespace tirzel_matlab
