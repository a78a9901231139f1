// Frames, model definitions and replies of the C interface as MATLAB
// values: structs, N-by-3 position arrays, logical tracked flags.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include <mex.h>
#include <tirzel.h>

namespace tirzel_matlab {

/** The name of every body the definitions define: a model that carries the
 *  named value "ID" is the rigid body with that ID. */
std::map<int, std::string> BodyNamesOf(const tzl_models& models);

/** The name a body goes by: its definition's, or body_<ID> without one. */
std::string BodyName(const std::map<int, std::string>& names, int id);

/** N-by-3 double array of N x y z positions (0-by-3 for none). */
mxArray* Positions(const float (*points)[3], int count);

/** A frame as the struct of Client.nextFrame: number, receivedAt (seconds
 *  on the monotonic clock), bodies, markerSets, otherMarkers. */
mxArray* FrameStruct(const tzl_frame& frame, const std::map<int, std::string>& names);

/** Model definitions as a struct array: name, markerNames, valueNames, values. */
mxArray* ModelsStruct(const tzl_models& models);

/** A reply's bytes as a 1-by-N uint8 row. */
mxArray* ReplyValue(const unsigned char* bytes, std::size_t size);

}  // namespace tirzel_matlab
