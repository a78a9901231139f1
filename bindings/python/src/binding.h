// Shared declarations of the tirzel extension module: the frame record that
// crosses from the library's threads to Python, the trace sink, and the
// conversions between library records, copies and Python objects.  Clients
// and servers run on the library's C interface, whose callbacks carry a
// pointer to the object they serve, so any number of them can be open.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "TirzelLib.h"
#include "tirzel.h"

namespace tzlpy {

namespace py = pybind11;

// A frame copied out of a library view.  Owned by one Python Frame (or by
// one slot of a client's queue, where its arrays are reused frame after frame).
struct MarkerSetData {
    std::string name;
    std::vector<sMarker> markers;
};

struct RigidBodyData {
    int id = 0;
    float pose[7] = {};  // x, y, z, qx, qy, qz, qw
    std::vector<sMarker> markers;
};

// Rigid-body names by ID, from the model definitions that carry a named
// value "ID".  Shared, never changed once made: a new set replaces it.
using BodyNames = std::map<int, std::string>;
using BodyNamesPtr = std::shared_ptr<const BodyNames>;
BodyNamesPtr BodyNamesOf(const tzl_models& models);

// What a frame asks when it is asked for a body by a name it does not
// know: the client it came from, which may ask its server again.
class NameSource {
public:
    virtual ~NameSource() = default;
    // Newer names, or null when there are none; needs the GIL.
    virtual BodyNamesPtr NewerNames() = 0;
};

struct FrameData {
    int number = 0;
    int carriedValue = 0;
    double receivedAt = 0.0;  // seconds on the monotonic clock (time.monotonic())
    double capturedAt = 0.0;  // seconds since 1970 on the system clock
    std::vector<MarkerSetData> sets;
    std::vector<sMarker> otherMarkers;
    std::vector<RigidBodyData> bodies;
    BodyNamesPtr names;                // null: none known
    std::weak_ptr<NameSource> source;  // empty for frames not from a client
};

// The two clocks a frame's times are read on, in seconds.
double MonotonicNow();
double WallNow();

// Copies a frame view of the library; counts are clamped to the protocol limits.
void CopyFromView(const tzl_frame& view, FrameData* out);

// A view of frame data as the library's encoder reads it, pointing at the
// arrays of `data`, which must outlive it.  Nothing is copied.
class FrameView {
public:
    explicit FrameView(const FrameData& data);
    const tzl_frame* get() const { return &frame_; }

private:
    tzl_frame frame_{};
    std::vector<tzl_marker_set> sets_;
    std::vector<tzl_rigid_body> bodies_;
};

// Names are bytes on the wire, and a server may send bytes that are not
// UTF-8.  They are decoded with errors="surrogateescape": every name can be
// read, no two names become one, and a name read can be sent back byte for
// byte (names are encoded the same way).
py::str NameToPython(const char* bytes, std::size_t size);
py::str NameToPython(const std::string& bytes);
// The bytes of a str name; TypeError naming `what` for anything else.
std::string NameFromPython(const py::handle& value, const std::string& what);
// An int within [low, high]: TypeError for another type, ValueError outside.
long long IntInRange(const py::handle& value, const std::string& what, long long low, long long high);

// The Python Frame: the copied data, and the Python objects made on first
// use.  All arrays of a frame are views into one float32 array of its own.
class Frame {
public:
    explicit Frame(std::shared_ptr<FrameData> data) : data_(std::move(data)) {}
    FrameData& data() { return *data_; }
    py::object MarkerSets();
    py::object OtherMarkers();
    py::object RigidBodies();
    // The body with this name (str) or ID (int); KeyError when none.
    py::object Body(const py::handle& key);

private:
    py::object BodyNamed(const std::string& name);
    void CopyFloats();
    float* Floats();
    py::object MarkerView(const std::vector<sMarker>& markers, float* at);

    std::shared_ptr<FrameData> data_;
    py::object floats_;
    std::size_t othersAt_ = 0, bodiesAt_ = 0;
    py::object sets_, others_, bodies_;
};

// Builds frame data from Python values, checking every limit of the
// protocol; raises TypeError/ValueError naming what is wrong.
std::shared_ptr<FrameData> FrameFromPython(int number, const py::object& markerSets, const py::object& otherMarkers,
                                           const py::object& rigidBodies, int carriedValue);
// A tirzel.Frame as is, or a dict with the Frame constructor's keywords.
std::shared_ptr<FrameData> FrameFromAny(const py::handle& value);

// Model definitions: the Python side's list of tirzel.Model values.
struct ModelData {
    std::string name;
    std::vector<std::string> markerNames;
    std::vector<std::string> valueNames;
    std::vector<int32_t> values;
};
std::vector<ModelData> ModelsFromPython(const py::handle& models);
py::list ModelsToPython(const tzl_models& models);
// A view of model definitions as the library's encoder reads them, pointing
// at the texts of `models`, which must outlive it.
class ModelsView {
public:
    explicit ModelsView(const std::vector<ModelData>& models);
    const tzl_model* data() const { return models_.data(); }
    int32_t count() const { return static_cast<int32_t>(models_.size()); }

private:
    std::vector<tzl_model> models_;
    std::vector<std::vector<const char*>> markerNames_, valueNames_;
};

// The named tuple types made at import time (RigidBody, Model, Host, Stats).
struct TupleTypes {
    py::object rigidBody, model, host, stats;
};
TupleTypes& Tuples();

// ---- Traces ----

// Installs the process-wide message handler that queues every trace.
void InstallTraceSink();
// Hands the queued traces to logging.getLogger("tirzel"); needs the GIL.
void DrainTraces();
// Sets the library's threshold from the "tirzel" logger's effective level.
void SyncVerbosity();
// While alive, the traces issued on this thread are also kept here, so that
// an exception can quote the library's own reason.  A capture made with
// kKeepFromLogger holds them back from the logger too: the exception that
// quotes or replaces them is the whole report.
class TraceCapture {
public:
    enum Mode { kAlsoLog, kKeepFromLogger };
    explicit TraceCapture(Mode mode = kAlsoLog);
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;
    std::string Joined() const;
    bool Contains(const char* text) const;
    // Keeps a trace; true when it should also reach the logger.
    bool Keep(const std::string& line);

private:
    std::vector<std::string> lines_;
    Mode mode_;
    TraceCapture* previous_;
};
// The traces of any thread issued since the sequence number `since`.
unsigned long TraceSequence();
std::vector<std::string> TracesSince(unsigned long since);
// Takes the traces issued since `since` out of the logger's queue, when an
// exception already quotes them.
void ForgetTracesSince(unsigned long since);

// ---- Errors ----
[[noreturn]] void ThrowClosed(const char* what);
[[noreturn]] void ThrowRequestError(const std::string& message);
[[noreturn]] void ThrowOSError(int errnoValue, const std::string& message);
// Raises what the last failed tzl_ call on this thread (with this result)
// stands for, with the library's reason after `context`: ValueError for a
// bad argument or a name that does not resolve, PermissionError for a port
// that needs a privilege, else OSError with the errno behind it.
[[noreturn]] void ThrowLastError(int result, const std::string& context);
[[noreturn]] void ThrowPermission(const std::string& message);
[[noreturn]] void ThrowTimeout(const std::string& message);

// ---- The GIL ----

// Runs fn with the GIL released.  Taking the GIL back is not left to a
// destructor: at interpreter exit, Python ends a daemon thread inside that
// call by unwinding its stack, which must not pass a noexcept frame.
template <typename Fn>
auto WithoutGil(Fn fn) -> decltype(fn()) {
    PyThreadState* state = PyEval_SaveThread();
    if constexpr (std::is_void_v<decltype(fn())>) {
        try {
            fn();
        } catch (...) {
            PyEval_RestoreThread(state);
            throw;
        }
        PyEval_RestoreThread(state);
    } else {
        decltype(fn()) result{};
        try {
            result = fn();
        } catch (...) {
            PyEval_RestoreThread(state);
            throw;
        }
        PyEval_RestoreThread(state);
        return result;
    }
}

// ---- Module parts ----
void BindFrame(py::module_& m);
void BindClient(py::module_& m);
void BindServer(py::module_& m);
void BindPcap(py::module_& m);
// Closes every client and server still open (interpreter exit).
void CloseAllClients();
void CloseAllServers();

}  // namespace tzlpy
