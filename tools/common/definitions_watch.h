// When to ask a server for its model definitions again.  A server may add a
// marker set or a rigid body while it streams; a client that asked once
// would never learn its name.  A frame that names a marker set, or carries
// a rigid-body ID, that the definitions held lack says they are out of
// date.  The watch says so at most once per interval, so that a body the
// server never defines costs one request an interval, not one a frame.
// Thread-safe: frames are checked on the frame thread while another thread
// asks and hands the answer back.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>

#include <TirzelLib.h>

namespace tools {

// The rigid-body ID that a model definition gives with its named value
// "ID"; false for a model without one (a marker set).
bool DefinedBodyId(const sModelDef& model, int* id);

class DefinitionsWatch {
public:
    explicit DefinitionsWatch(double intervalSeconds = 1.0) : interval(intervalSeconds) {}

    // The definitions just received replace those held.
    void SetDefinitions(const sMocapModels& models);
    // True when the frame names a marker set or a rigid-body ID that the
    // definitions lack (all of them while none were received) and the last
    // true answer is at least the interval old.  `seconds` is any clock
    // that does not go back.
    bool ShouldAsk(const sFrameOfMocapData& frame, double seconds);

private:
    bool Lacks(const sFrameOfMocapData& frame) const;

    std::mutex mutex;
    const double interval;
    bool haveDefinitions = false;
    std::set<std::string, std::less<>> names;  // every model's name
    std::set<int> bodyIds;
    bool asked = false;
    double lastAsked = 0;
};

}  // namespace tools
