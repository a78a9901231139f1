// tirzel.Server: a server of the library for test rigs and simulators.
// Frames are checked and encoded by the library before anything is sent;
// requests for the model definitions and the current frame are answered by
// a Python callable, run on the library's listener thread with the GIL held.
#include <atomic>
#include <cstring>
#include <mutex>

#include "binding.h"
#include "net_checks.h"
#include "registry.h"

namespace tzlpy {
namespace {

class ServerCore;
// The server whose request handler runs on this thread, if any.
thread_local const ServerCore* tHandling = nullptr;

Registry<ServerCore> gOpen;

class ServerCore : public std::enable_shared_from_this<ServerCore> {
public:
    ServerCore(const std::string& local, py::object models, py::object onRequest);
    ~ServerCore();

    int Send(const py::handle& frame);
    void OnRequest(int ask, tzl_reply* reply);
    void Close();

    const std::string& Local() const { return local_; }
    bool Closed() const { return !server_; }
    py::object models = py::none();
    py::object onRequest = py::none();

private:
    void CheckDotted() const;
    void Start();
    void Answer(const char* kind, tzl_reply* reply);
    void AnswerFrame(const FrameData& frame, tzl_reply* reply);
    void AnswerModels(const py::handle& value, tzl_reply* reply);

    std::string local_;
    tzl_server* server_ = nullptr;
    std::atomic<bool> closing_{false};
    unsigned char datagram_[TZL_MAX_DATAGRAM] = {};  // the frame being sent; the GIL orders its uses
    FrameData lastFrame_;
    bool haveLastFrame_ = false;
};

// The library's request callback; `user` is the server, which closes the
// library's server (waiting for a call in progress elsewhere) before it goes.
void ServeRequest(int ask, tzl_reply* reply, void* user) { static_cast<ServerCore*>(user)->OnRequest(ask, reply); }


ServerCore::ServerCore(const std::string& local, py::object models_, py::object onRequest_) : local_(local) {
    ModelsFromPython(models_);  // refuse bad definitions now rather than at the first request
    models = models_;
    onRequest = onRequest_;
    Start();
    gOpen.Add(this);
}

ServerCore::~ServerCore() {
    gOpen.Remove(this);
    Close();  // never from inside its own handler: OnRequest holds a reference meanwhile
}

// Python takes four dotted numbers from 0 to 255 only, stricter than the
// library's reading of numeric addresses.
void ServerCore::CheckDotted() const {
    unsigned long address = 0;
    // The result is the address itself; -1 with nothing written means "not dotted".
    bool dotted = TirzelHelper::IPAddress_StringToLong(local_.c_str(), &address) != -1 || address != 0;
    if (!dotted || local_.find_first_not_of("0123456789.") != std::string::npos)
        throw py::value_error("local address '" + local_ + "' is not a dotted IPv4 address");
}

// The library's server returns once it listens and can send; a failure
// leaves its reason (a taken port, an address not this computer's) on this
// thread, where the GIL was released.
void ServerCore::Start() {
    SyncVerbosity();
    CheckDotted();
    int started = WithoutGil([&] { return tzl_server_open(local_.c_str(), &server_); });
    DrainTraces();
    if (started != TZL_OK) ThrowLastError(started, "the server could not start: ");
    tzl_server_on_request(server_, &ServeRequest, this);
}

// Encodes the frame into datagram_: its size, or ValueError quoting why not.
int EncodeDatagram(const FrameData& frame, unsigned char (&datagram)[TZL_MAX_DATAGRAM]) {
    TraceCapture capture;
    std::size_t size = 0;
    int encoded = tzl_encode_frame(FrameView(frame).get(), datagram, sizeof datagram, &size);
    if (encoded == TZL_E_NO_MEMORY) throw std::bad_alloc();
    if (encoded != TZL_OK)
        throw py::value_error("the frame does not fit the " + std::to_string(TZL_MAX_PAYLOAD) +
                              "-byte payload of one datagram (" + capture.Joined() + ")");
    return static_cast<int>(size);
}

int ServerCore::Send(const py::handle& frame) {
    if (!server_) ThrowClosed("the server is closed");
    std::shared_ptr<FrameData> data = FrameFromAny(frame);
    int size = EncodeDatagram(*data, datagram_);
    int sent = tzl_server_send_datagram(server_, datagram_, static_cast<std::size_t>(size));
    DrainTraces();
    if (sent != TZL_OK) ThrowLastError(sent, "sending the frame failed: ");
    lastFrame_ = *data;
    haveLastFrame_ = true;
    return size;
}

// Listener thread.  A request left unanswered is answered "unrecognised",
// also when the answer cannot be encoded whole.  The handler may drop the
// last reference to the server: `keep` holds it until the answer is given,
// and the server is then closed here, where the library still sends that
// answer.  Nothing of the server is used after `keep` goes.
void ServerCore::OnRequest(int ask, tzl_reply* reply) {
    if (closing_.load() || !Py_IsInitialized() || _Py_IsFinalizing()) return;
    const char* kind = ask == TZL_ASK_MODELS ? "models" : "frame";
    py::gil_scoped_acquire gil;
    if (closing_.load()) return;
    std::shared_ptr<ServerCore> keep = shared_from_this();
    tHandling = this;
    try {
        Answer(kind, reply);
    } catch (py::error_already_set& e) {
        std::string text = "Request handler failed on a '" + std::string(kind) + "' request: " + e.what();
        TirzelHelper::TraceMessage(TZL_LEVEL_ERROR, &text[0]);
    } catch (std::exception& e) {
        std::string text = "Request handler failed on a '" + std::string(kind) + "' request: " + e.what();
        TirzelHelper::TraceMessage(TZL_LEVEL_ERROR, &text[0]);
    }
    tHandling = nullptr;
    DrainTraces();
}

void ServerCore::Answer(const char* kind, tzl_reply* reply) {
    bool wantModels = std::strcmp(kind, "models") == 0;
    if (onRequest.is_none()) {
        if (wantModels)
            AnswerModels(models, reply);
        else if (haveLastFrame_)
            AnswerFrame(lastFrame_, reply);
        return;
    }
    py::object answer = onRequest(kind);
    if (answer.is_none()) return;
    if (wantModels) {
        AnswerModels(answer, reply);
        return;
    }
    AnswerFrame(*FrameFromAny(answer), reply);
}

void ServerCore::AnswerFrame(const FrameData& frame, tzl_reply* reply) {
    TraceCapture capture;
    if (tzl_reply_frame(reply, FrameView(frame).get()) != TZL_OK)
        throw py::value_error("the current frame does not fit the " + std::to_string(TZL_MAX_PAYLOAD) +
                              "-byte payload of one datagram (" + capture.Joined() + ")");
}

void ServerCore::AnswerModels(const py::handle& value, tzl_reply* reply) {
    if (value.is_none()) return;
    std::vector<ModelData> definitions = ModelsFromPython(value);
    ModelsView view(definitions);
    if (tzl_reply_models(reply, view.data(), view.count()) != TZL_OK)
        throw py::value_error("the model definitions do not fit one datagram");
}

void ServerCore::Close() {
    if (tHandling == this) throw std::runtime_error("a server cannot be closed from inside its own request handler");
    closing_.store(true);
    if (server_) {
        tzl_server* server = server_;
        server_ = nullptr;
        WithoutGil([&] { tzl_server_close(server); });  // the listener may be waiting for the GIL
    }
    DrainTraces();
}

}  // namespace

void CloseAllServers() { gOpen.CloseAll(); }

void BindServer(py::module_& m) {
    py::class_<ServerCore, std::shared_ptr<ServerCore>>(m, "Server", R"doc(A TirzelLib server for test rigs and simulators.

    Server(local="127.0.0.1", *, models=None, on_request=None)

send(frame) multicasts one frame to 225.1.1.1:1001.  Clients' requests for
the model definitions are answered with `models`, and requests for the
current frame with the last frame sent, unless `on_request` is set: it is
called as on_request(kind) with kind "models" or "frame", on the server's
listener thread with the GIL held, and returns a list of models, a Frame
(or dict), or None for "unrecognised".  An exception it raises is logged
to the "tirzel" logger and answered as unrecognised.  It may drop the last
reference to its server: the server answers, then closes.  A start that
fails says why: OSError with errno EADDRINUSE when another server has port
1510 there, EADDRNOTAVAIL for an address that is not this computer's;
ValueError for text that is not a dotted address.)doc")
        .def(py::init<const std::string&, py::object, py::object>(), py::arg("local") = tools::kDefaultLocalAddress,
             py::kw_only(),
             py::arg("models") = py::none(), py::arg("on_request") = py::none())
        .def("send", &ServerCore::Send, py::arg("frame"),
             "Checks, encodes and multicasts one frame (a Frame, or a dict of Frame's keywords); returns the bytes "
             "sent.  TypeError/ValueError, with nothing sent, when the frame cannot be sent whole in one datagram.")
        .def_readwrite("models", &ServerCore::models, "Model definitions answered when on_request is None.")
        .def_readwrite("on_request", &ServerCore::onRequest, "Python request handler, or None.")
        .def_property_readonly("local", &ServerCore::Local, "The local address the server answers on.")
        .def_property_readonly("closed", &ServerCore::Closed, "Whether close() has been called.")
        .def("close", &ServerCore::Close, "Stops the server's threads and closes its sockets.  Safe to call twice.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](ServerCore& s, py::args) { s.Close(); return false; });
}

}  // namespace tzlpy
