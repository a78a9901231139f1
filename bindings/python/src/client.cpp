// tirzel.Client: a client of the library whose frame callback copies each
// frame into a bounded queue.  No Python code runs on the library's threads;
// Python reads the queue, waiting with the GIL released.
#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#if defined(_WIN32)
#include <ws2tcpip.h>  // EAI_NONAME
#else
#include <netdb.h>
#endif

#include "binding.h"
#include "net_checks.h"
#include "registry.h"

namespace tzlpy {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWaitSlice = std::chrono::milliseconds(50);  // how soon Ctrl-C is seen
constexpr int kRateWindow = 64;                              // arrivals the rate is taken over
constexpr int kDefaultQueue = 256;
constexpr int kLargestQueue = 65536;  // a minute at 1000 Hz; every slot may come to hold a full datagram
constexpr double kNoLimit = std::numeric_limits<double>::infinity();
// Longer waits are waits without limit: the clock's deadline could not hold them.
constexpr double kLongestLimitedWait = 1e8;  // seconds, some three years

constexpr double kNamesAskInterval = 1.0;  // seconds between asks a frame's unknown body name makes
constexpr int kClosedMeanwhile = -1;  // a request found the client closed by another thread

struct CounterFree {
    void operator()(tzl_frame_counter* counter) const { tzl_frame_counter_free(counter); }
};
using CounterPtr = std::unique_ptr<tzl_frame_counter, CounterFree>;

CounterPtr OpenCounter() {
    tzl_frame_counter* counter = nullptr;
    if (tzl_frame_counter_open(&counter) != TZL_OK) throw std::bad_alloc();
    return CounterPtr(counter);
}

// Counters kept by the frame thread, read under the queue's lock.  Frame
// numbers go to the library's stream counter, which the tools count with too.
struct StreamStats {
    long frames = 0, dropped = 0;
    tzl_frame_counts numbers = {};  // the counter's counts after the latest frame
    double arrivals[kRateWindow] = {};

    void Count(tzl_frame_counter* counter, int number, double now) {
        arrivals[frames % kRateWindow] = now;
        ++frames;
        tzl_frame_counter_count(counter, number);
        tzl_frame_counter_read(counter, &numbers);
    }
    double RateHz() const {
        long n = frames < kRateWindow ? frames : kRateWindow;
        if (n < 2) return 0.0;
        double newest = arrivals[(frames - 1) % kRateWindow], oldest = arrivals[(frames - n) % kRateWindow];
        return newest > oldest ? (n - 1) / (newest - oldest) : 0.0;
    }
    double LastArrival() const { return frames ? arrivals[(frames - 1) % kRateWindow] : 0.0; }
};

class ClientCore;
Registry<ClientCore> gOpen;

class ClientCore : public NameSource, public std::enable_shared_from_this<ClientCore> {
public:
    ClientCore(const std::string& local, const std::string& server, const py::object& queueSize,
               const py::object& connectTimeout);
    ~ClientCore();

    // Frame thread: copies the frame into the queue, dropping the oldest when full.
    void OnFrame(const tzl_frame& view);

    std::shared_ptr<FrameData> Next(double timeout);
    std::shared_ptr<FrameData> Latest();
    py::object Host();
    py::list Models();
    py::dict BodyNames();
    BodyNamesPtr NewerNames() override;
    // A frame leaving the queue for Python: it carries the names known now.
    Frame HandOut(std::shared_ptr<FrameData> frame);
    py::object Request(const std::string& command, bool raw);
    std::shared_ptr<FrameData> CurrentFrame();
    py::object Stats();
    void Close();
    bool Closed() const { return closed_; }
    const std::string& Local() const { return local_; }
    const std::string& Server() const { return server_; }

private:
    void Start(double connectSeconds);
    void CheckFrameReader(unsigned long since);
    void WaitForServer(double seconds);
    void CheckOpen() const;
    std::shared_ptr<FrameData> PopLocked();

    tzl_client* client_ = nullptr;
    bool closed_ = true;
    std::string local_, server_;
    std::mutex requestMutex_;  // the library serves one request at a time per client
    // Body names from the last definitions received; read and replaced with the GIL held.
    BodyNamesPtr names_;
    double namesAskedAt_ = -kNamesAskInterval;

    std::mutex queueMutex_;
    std::condition_variable queueSignal_;
    std::vector<FrameData> ring_;
    std::size_t head_ = 0, count_ = 0;
    bool queueClosed_ = false;
    StreamStats stats_;
    CounterPtr counter_ = OpenCounter();
};

// The library's frame callback; `user` is the client, which closes the
// library's client (waiting for a call in progress) before it goes.
void DeliverFrame(const tzl_frame* frame, void* user) { static_cast<ClientCore*>(user)->OnFrame(*frame); }

// Runs `step` (which may block for at most one slice) with the GIL
// released until it returns true or `seconds` (at least 0) pass; between
// steps Python handles signals.  False on timeout.
template <typename Step>
bool WaitInSlices(double seconds, Step step) {
    const bool limited = seconds <= kLongestLimitedWait;
    const auto deadline =
        limited ? Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))
                : Clock::time_point::max();
    for (;;) {
        auto slice = kWaitSlice;
        if (limited) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left < slice) slice = left < std::chrono::milliseconds(0) ? std::chrono::milliseconds(0) : left;
        }
        bool done = WithoutGil([&] { return step(slice); });
        DrainTraces();
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (done) return true;
        if (limited && Clock::now() >= deadline) return false;
    }
}

// The text commands whose replies the protocol fixes, and how each reply
// reads: no payload (None), a 32-bit int or a 32-bit float.
enum class ReplyKind { kEmpty, kInt, kFloat };
struct KnownCommand {
    const char* name;
    ReplyKind kind;
};
constexpr KnownCommand kKnownCommands[] = {
    {"LiveMode", ReplyKind::kEmpty},       {"Pause", ReplyKind::kEmpty},
    {"ResetIDs", ReplyKind::kEmpty},       {"SetOutputName", ReplyKind::kEmpty},
    {"GetContextFrameRate", ReplyKind::kFloat}, {"GetUpAxis", ReplyKind::kInt},
    {"GetConversionToMillimeters", ReplyKind::kFloat}, {"StartRecording", ReplyKind::kEmpty},
    {"StopRecording", ReplyKind::kEmpty},  {"GetFrameOfData", ReplyKind::kEmpty},
};

bool SameIgnoringAsciiCase(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && !b[i];
}

// The command's name as a server reads it: the text before the first '=',
// without blanks at its end, nor spaces and tabs at its start.
std::string CommandName(const std::string& command) {
    std::string name = command.substr(0, command.find('='));
    name.erase(name.find_last_not_of(" \n\r\t") + 1);
    name.erase(0, std::min(name.size(), name.find_first_not_of(" \t")));
    return name;
}

// The reply as a Python value when the command is one the protocol fixes
// and the reply has the size it fixes; its bytes otherwise.
py::object ReplyValue(const std::string& command, const std::string& reply) {
    std::string name = CommandName(command);
    for (const KnownCommand& known : kKnownCommands) {
        if (!SameIgnoringAsciiCase(name, known.name)) continue;
        if (known.kind == ReplyKind::kEmpty && reply.empty()) return py::none();
        if (known.kind == ReplyKind::kEmpty || reply.size() != 4) break;
        uint32_t bits = 0;
        for (int i = 3; i >= 0; --i) bits = bits << 8 | static_cast<unsigned char>(reply[i]);  // little-endian
        if (known.kind == ReplyKind::kInt) return py::int_(static_cast<int32_t>(bits));
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return py::float_(value);
    }
    return py::bytes(reply);
}

// Why a model or current-frame request failed, in words.
std::string RequestFailure(int result) {
    switch (result) {
        case TZL_E_UNRECOGNIZED: return "it did not recognise the request (it may have none to give)";
        case TZL_E_OTHER_REPLY: return "another kind of reply ended the wait";
        case TZL_E_NO_REPLY: return "it did not answer";
        default: return tzl_error_text(result);
    }
}

// Why a record request failed, as its exception: no answer in time is a
// TimeoutError, as for request(); anything else a RequestError.
[[noreturn]] void ThrowRecordFailure(int result, const std::string& what) {
    if (result == TZL_E_NO_REPLY) ThrowTimeout(what + ": " + RequestFailure(result));
    ThrowRequestError(what + ": " + RequestFailure(result));
}

// A timeout from Python in seconds: None and inf wait without limit.
double Seconds(const py::object& timeout, const char* name) {
    if (timeout.is_none()) return kNoLimit;
    double seconds = PyFloat_AsDouble(timeout.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (std::isnan(seconds) || seconds < 0)
        throw py::value_error(std::string(name) + " must be None or seconds from 0 to inf, not " +
                              py::repr(timeout).cast<std::string>());
    return seconds;
}

ClientCore::ClientCore(const std::string& local, const std::string& server, const py::object& queueSize,
                       const py::object& connectTimeout)
    : local_(local), server_(server) {
    ring_.resize(static_cast<std::size_t>(IntInRange(queueSize, "queue_size", 1, kLargestQueue)));
    // None and 0 mean that the constructor does not wait for the server.
    double connectSeconds = connectTimeout.is_none() ? 0.0 : Seconds(connectTimeout, "connect_timeout");
    try {
        Start(connectSeconds);
    } catch (...) {
        Close();
        throw;
    }
    gOpen.Add(this);
}

ClientCore::~ClientCore() {
    gOpen.Remove(this);
    Close();
}

void ClientCore::Start(double connectSeconds) {
    SyncVerbosity();
    if (local_.size() >= 256 || server_.size() >= 256) throw py::value_error("address text too long");
    unsigned long since = TraceSequence();
    // The GIL is released on this thread, where the reason of a failure stays.
    int started = WithoutGil([&] { return tzl_client_open(local_.c_str(), server_.c_str(), &client_); });
    if (started != TZL_OK) {
        DrainTraces();
        if (started == TZL_E_ARGUMENT || tzl_last_error_number() == EAI_NONAME)
            ThrowLastError(started, "bad address (local='" + local_ + "', server='" + server_ + "'): ");
        ThrowLastError(started, "the client could not start: ");
    }
    closed_ = false;
    tzl_client_on_frame(client_, &DeliverFrame, this);
    char local[16] = {}, server[16] = {};
    tzl_client_addresses(client_, local, server);
    local_ = local;
    server_ = server;
    CheckFrameReader(since);
    DrainTraces();
    if (connectSeconds > 0) WaitForServer(connectSeconds);
}

// The frame socket is made on the library's frame thread just after the
// client starts; the library says whether it could be.  The exception
// reports a failure, so the traces that told of it are not logged as well.
void ClientCore::CheckFrameReader(unsigned long since) {
    int receiving = WithoutGil([&] { return tzl_client_receiving(client_); });
    if (receiving == TZL_OK) return;
    const bool denied = receiving == TZL_E_PERMISSION;
    ForgetTracesSince(since);
    const std::string port = std::to_string(TZL_DATA_PORT);
    // The library's advice names the program's file; for Python that would
    // be the interpreter, which every script shares.
    if (denied)
        ThrowPermission("cannot receive frames: binding UDP port " + port +
                        " needs root. Run Python as root, or let every user bind ports from " + port +
                        " up: sudo sysctl net.ipv4.ip_unprivileged_port_start=" + port);
    ThrowLastError(receiving, "cannot receive frames on UDP port " + port + ": ");
}

void ClientCore::WaitForServer(double seconds) {
    auto answered = [this](std::chrono::milliseconds slice) {
        tzl_host host;
        if (tzl_client_host(client_, &host) == TZL_OK) return true;
        std::this_thread::sleep_for(std::min(slice, std::chrono::milliseconds(10)));
        return false;
    };
    if (!WaitInSlices(seconds, answered))
        ThrowTimeout("no server answered at " + server_ + ":" + std::to_string(TZL_COMMAND_PORT) + " within " +
                     py::str(py::float_(seconds)).cast<std::string>() + " s from the local address " + local_ +
                     ". Check that the server runs there, that local is this computer's address on the server's "
                     "network, and that the firewall lets UDP " +
                     std::to_string(TZL_COMMAND_PORT) + " through");
}

// A frame's arrival is the library's stamp (the kernel's where it has one),
// on the clock time.monotonic() reads.
void ClientCore::OnFrame(const tzl_frame& view) {
    double now = view.received_ns > 0 ? static_cast<double>(view.received_ns) * 1e-9 : MonotonicNow();
    double wall = WallNow();
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (queueClosed_) return;
    if (count_ == ring_.size()) {
        head_ = (head_ + 1) % ring_.size();
        --count_;
        ++stats_.dropped;
    }
    FrameData& slot = ring_[(head_ + count_) % ring_.size()];
    CopyFromView(view, &slot);
    slot.receivedAt = now;
    slot.capturedAt = wall;
    ++count_;
    stats_.Count(counter_.get(), view.number, now);
    queueSignal_.notify_one();
}

std::shared_ptr<FrameData> ClientCore::PopLocked() {
    if (count_ == 0) return nullptr;
    auto frame = std::make_shared<FrameData>(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return frame;
}

std::shared_ptr<FrameData> ClientCore::Next(double timeout) {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (auto frame = PopLocked()) return frame;
        if (queueClosed_) return nullptr;
    }
    std::shared_ptr<FrameData> frame;
    WaitInSlices(timeout, [&](std::chrono::milliseconds slice) {
        std::unique_lock<std::mutex> lock(queueMutex_);
        queueSignal_.wait_for(lock, slice, [&] { return count_ > 0 || queueClosed_; });
        frame = PopLocked();
        return frame != nullptr || queueClosed_;
    });
    return frame;
}

std::shared_ptr<FrameData> ClientCore::Latest() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (count_ == 0) return nullptr;
    head_ = (head_ + count_ - 1) % ring_.size();
    count_ = 1;
    return PopLocked();
}

void ClientCore::CheckOpen() const {
    if (closed_) ThrowClosed("the client is closed");
}

py::object ClientCore::Host() {
    CheckOpen();
    tzl_host info;
    if (tzl_client_host(client_, &info) != TZL_OK) return py::none();
    const uint8_t* v = info.app_version;
    return Tuples().host(NameToPython(info.name, strnlen(info.name, sizeof info.name)),
                         NameToPython(info.app_name, strnlen(info.app_name, sizeof info.app_name)),
                         py::make_tuple(v[0], v[1], v[2], v[3]),
                         std::string(info.address, strnlen(info.address, sizeof info.address)));
}

py::list ClientCore::Models() {
    CheckOpen();
    tzl_models* models = nullptr;
    int result = WithoutGil([&] {
        std::lock_guard<std::mutex> lock(requestMutex_);
        if (!client_) return kClosedMeanwhile;
        return tzl_client_models(client_, &models);
    });
    DrainTraces();
    if (result == kClosedMeanwhile) ThrowClosed("the client was closed during the request");
    if (result != TZL_OK || !models)
        ThrowRecordFailure(result, "no model definitions from the server at " + server_);
    std::unique_ptr<tzl_models, void (*)(tzl_models*)> owned(models, &tzl_models_free);
    py::list out = ModelsToPython(*models);
    names_ = BodyNamesOf(*models);
    namesAskedAt_ = MonotonicNow();
    return out;
}

py::dict ClientCore::BodyNames() {
    Models();
    py::dict out;
    for (const auto& named : *names_) out[py::int_(named.first)] = NameToPython(named.second);
    return out;
}

// Asks at most once an interval, so that a name no server defines does not
// cost a request for every frame it is looked up in.
BodyNamesPtr ClientCore::NewerNames() {
    double now = MonotonicNow();
    if (!closed_ && now - namesAskedAt_ >= kNamesAskInterval) {
        namesAskedAt_ = now;
        try {
            Models();
        } catch (py::error_already_set&) {
            // No answer: the names known so far stand, and the lookup says what it lacks.
        }
    }
    return names_;
}

Frame ClientCore::HandOut(std::shared_ptr<FrameData> frame) {
    frame->names = names_;
    frame->source = shared_from_this();
    return Frame(std::move(frame));
}

py::object ClientCore::Request(const std::string& command, bool raw) {
    CheckOpen();
    if (command.find('\0') != std::string::npos) throw py::value_error("the command contains a NUL character");
    if (command.size() >= TZL_MAX_PAYLOAD)
        throw py::value_error("a command holds at most " + std::to_string(TZL_MAX_PAYLOAD - 1) + " characters");
    std::string answer(TZL_MAX_REPLY, '\0');
    int result = WithoutGil([&] {
        std::lock_guard<std::mutex> lock(requestMutex_);
        if (!client_) return kClosedMeanwhile;
        std::size_t size = 0;
        int requested = tzl_client_request(client_, command.c_str(), &answer[0], answer.size(), &size);
        answer.resize(requested == TZL_OK ? size : 0);
        return requested;
    });
    DrainTraces();
    if (result == kClosedMeanwhile) ThrowClosed("the client was closed during the request");
    switch (result) {
        case TZL_OK: return raw ? py::bytes(answer) : ReplyValue(command, answer);
        case TZL_E_UNRECOGNIZED: ThrowRequestError("the server did not recognise '" + command + "'");
        case TZL_E_NO_REPLY: ThrowTimeout("no reply to '" + command + "' from the server at " + server_);
        case TZL_E_OTHER_REPLY: ThrowRequestError("another kind of reply ended the wait for '" + command + "'");
        default: throw py::value_error("the library refused the command '" + command + "'");
    }
}

std::shared_ptr<FrameData> ClientCore::CurrentFrame() {
    CheckOpen();
    auto frame = std::make_shared<FrameData>();
    int result = WithoutGil([&] {
        std::lock_guard<std::mutex> lock(requestMutex_);
        if (!client_) return kClosedMeanwhile;
        tzl_frame* copy = nullptr;
        int asked = tzl_client_current_frame(client_, &copy);
        if (asked == TZL_OK && copy) CopyFromView(*copy, frame.get());
        tzl_frame_free(copy);
        frame->receivedAt = MonotonicNow();
        frame->capturedAt = WallNow();
        return asked;
    });
    DrainTraces();
    if (result == kClosedMeanwhile) ThrowClosed("the client was closed during the request");
    if (result != TZL_OK)
        ThrowRecordFailure(result, "no current frame from the server at " + server_);
    return frame;
}

py::object ClientCore::Stats() {
    StreamStats copy;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        copy = stats_;
    }
    py::object last = copy.frames ? py::object(py::float_(copy.LastArrival())) : py::object(py::none());
    const tzl_frame_counts& numbers = copy.numbers;
    return Tuples().stats(copy.frames, copy.dropped, numbers.gaps, numbers.missing, numbers.late + numbers.duplicated,
                          copy.RateHz(), last, numbers.late, numbers.duplicated, numbers.restarts);
}

void ClientCore::Close() {
    if (!closed_) {
        closed_ = true;
        // A request in progress on another thread ends first (the library's
        // handle must not be used once closed); no frame callback runs after.
        WithoutGil([&] {
            std::lock_guard<std::mutex> lock(requestMutex_);
            tzl_client_close(client_);
            client_ = nullptr;
        });
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queueClosed_ = true;
    }
    queueSignal_.notify_all();
    DrainTraces();
}

// What Client.frames() returns: each step waits up to `timeout` seconds.
class FrameIterator {
public:
    FrameIterator(std::shared_ptr<ClientCore> client, double timeout) : client_(std::move(client)), timeout_(timeout) {}
    Frame Next() {
        auto frame = client_->Next(timeout_);
        if (!frame) throw py::stop_iteration();
        return client_->HandOut(frame);
    }

private:
    std::shared_ptr<ClientCore> client_;
    double timeout_;
};

}  // namespace

void CloseAllClients() { gOpen.CloseAll(); }

void BindClient(py::module_& m) {
    py::class_<FrameIterator>(m, "FrameIterator", "The frames of Client.frames(), oldest first, until the timeout or close().")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &FrameIterator::Next);
    py::class_<ClientCore, std::shared_ptr<ClientCore>>(m, "Client", R"doc(A client of a TirzelLib server.

    Client(local="127.0.0.1", server="", *, queue_size=256, connect_timeout=2.0)

local is this computer's address on the server's network (dotted IPv4; the
default, loopback, suits a server on this computer; "" picks the first
address this computer's name resolves to) and server the server's address
("" means the local address).  The client pings the server and, unless
connect_timeout is None or 0, waits that many seconds for its answer
(TimeoutError when none comes; inf waits until one does).  Frames are
copied into a queue of queue_size frames (1 to 65536); when Python falls
behind, the oldest is dropped and counted in stats.dropped.  Names that
are not UTF-8 keep their bytes as surrogates (errors="surrogateescape").
A start that fails says why: ValueError for an address or name that does
not resolve, PermissionError for a port that needs a privilege, OSError
with the errno behind it otherwise (EADDRNOTAVAIL for an address that is
not this computer's).  Use it with `with`, or call close().)doc")
        .def(py::init<const std::string&, const std::string&, const py::object&, const py::object&>(),
             py::arg("local") = tools::kDefaultLocalAddress, py::arg("server") = "", py::kw_only(),
             py::arg("queue_size") = kDefaultQueue, py::arg("connect_timeout") = 2.0)
        .def_property_readonly("host", &ClientCore::Host,
                               "The server's Host(name, app_name, version, address), or None before it answered.")
        .def_property_readonly("local", &ClientCore::Local, "The local address in use.")
        .def_property_readonly("server", &ClientCore::Server, "The server address in use.")
        .def_property_readonly("closed", &ClientCore::Closed, "Whether close() has been called.")
        .def_property_readonly("stats", &ClientCore::Stats,
                               "Stats(frames, dropped, gaps, missing, out_of_order, rate_hz, last_arrival, late, duplicated, "
                               "restarts): the frame numbers counted as tirzel-inspect listen counts them.")
        .def("models", &ClientCore::Models,
             "Asks for the model definitions: a list of Model(name, marker_names, values).  RequestError when "
             "the server has none to give or another reply came, TimeoutError when no reply comes.")
        .def("request", &ClientCore::Request, py::arg("command"), py::kw_only(), py::arg("raw") = false,
             "Sends a text command and returns its reply.  The replies the protocol fixes come as values: "
             "GetUpAxis an int, GetContextFrameRate and GetConversionToMillimeters a float, and None for the "
             "commands answered without a payload (LiveMode, Pause, ResetIDs, SetOutputName, StartRecording, "
             "StopRecording, GetFrameOfData); names match as the server matches them (ASCII case ignored, blanks "
             "and a '=value' part left out).  Any other reply, or one of another size than those fix, comes as its "
             "bytes, as does every reply with raw=True.  RequestError when the server does not recognise the "
             "command, TimeoutError when no reply comes.")
        .def("body_names", &ClientCore::BodyNames,
             "Asks the server for its model definitions and returns the rigid-body names: dict ID -> name, from "
             "each model that carries the named value \"ID\".  Frames handed out afterwards name their bodies "
             "(RigidBody.name, Frame.body(name)).  RequestError or TimeoutError as for models().")
        .def("current_frame", [](ClientCore& c) { return c.HandOut(c.CurrentFrame()); },
             "Asks the server for its current frame.  RequestError or TimeoutError as for models().")
        .def(
            "next_frame",
            [](ClientCore& c, py::object timeout) -> py::object {
                auto frame = c.Next(Seconds(timeout, "timeout"));
                return frame ? py::cast(c.HandOut(frame)) : py::none();
            },
            py::arg("timeout") = py::none(),
            "The next queued frame, waiting up to timeout seconds (None or inf: until one comes or the client "
            "closes); None on timeout or close.  Ctrl-C interrupts the wait.")
        .def(
            "frames",
            [](std::shared_ptr<ClientCore> c, py::object timeout) {
                return FrameIterator(c, Seconds(timeout, "timeout"));
            },
            py::arg("timeout") = py::none(),
            "Iterator over the received frames.  It ends when no frame comes within timeout seconds (None or inf: "
            "never) or when the client is closed.  Ctrl-C interrupts its wait.")
        .def(
            "latest",
            [](ClientCore& c) -> py::object {
                auto frame = c.Latest();
                return frame ? py::cast(c.HandOut(frame)) : py::none();
            },
            "The newest queued frame without waiting, skipping older queued ones; None when none came since.")
        .def("close", &ClientCore::Close, "Stops the client's threads and closes its sockets.  Safe to call twice.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](ClientCore& c, py::args) { c.Close(); return false; });
}

}  // namespace tzlpy
