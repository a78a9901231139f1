// tirzel.Server: a TirzelServer for test rigs and simulators.  Frames are
// checked and encoded by the library before anything is sent; requests for
// the model definitions and the current frame are answered by a Python
// callable, run on the library's listener thread with the GIL held.
#include <atomic>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstring>
#include <mutex>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "binding.h"
#include "net_checks.h"
#include "internal/tirzel_codec.h"
#include "slots.h"

namespace tzlpy {
namespace {

constexpr int kServerSlots = 8;
constexpr int kAddressInUse = 10048;  // the sockets layer's error numbers
constexpr int kAccessDenied = 10013;
constexpr int kAddressNotAvailable = 10049;
constexpr int kNotDotted = -1;
constexpr int kNoDataSocketYet = 0;  // SendPacket's result before the socket is ready
constexpr int kDataSocketWaits = 100;
constexpr int kDataSocketWaitMs = 10;
constexpr int kListenerChecks = 40;          // pings before giving up on the listener
constexpr long kListenerCheckMicros = 50000;  // wait for each ping's reply

class ServerCore;
// The server whose request handler runs on this thread, if any.
thread_local const ServerCore* tHandling = nullptr;

SlotTable<ServerCore, kServerSlots> gServerSlots;
Registry<ServerCore> gOpen;

template <std::size_t I>
struct RequestForward {
    static int Call(sPacket* in, sPacket* out);
};
constexpr auto kRequestHandlers =
    SlotFunctions<RequestForward, TzlRequestHandler>(std::make_index_sequence<kServerSlots>());

void SetUnrecognised(sPacket* packet) {
    packet->iMessage = TZL_UNRECOGNIZED_REQUEST;
    packet->nDataBytes = 0;
}

class ServerCore : public std::enable_shared_from_this<ServerCore> {
public:
    ServerCore(const std::string& local, py::object models, py::object onRequest);
    ~ServerCore();

    int Send(const py::handle& frame);
    int OnRequest(sPacket* in, sPacket* out);
    void Close();

    const std::string& Local() const { return local_; }
    bool Closed() const { return !server_; }
    py::object models = py::none();
    py::object onRequest = py::none();

private:
    unsigned long CheckCommandPort();
    void Start();
    void Answer(const char* kind, sPacket* out);
    void EncodeFrame(FrameData& frame, sPacket* out, const char* purpose);
    void EncodeModelAnswer(const py::handle& value, sPacket* out);

    std::string local_;
    std::unique_ptr<TirzelServer> server_;
    int slot_ = -1;
    std::atomic<bool> closing_{false};
    // Records the encoder reads; the GIL orders every use of them.
    std::unique_ptr<sFrameOfMocapData> sendRecord_{new sFrameOfMocapData()};
    std::unique_ptr<sFrameOfMocapData> answerRecord_{new sFrameOfMocapData()};
    sPacket packet_{};
    FrameData lastFrame_;
    bool haveLastFrame_ = false;
};

template <std::size_t I>
int RequestForward<I>::Call(sPacket* in, sPacket* out) {
    ServerCore* server = gServerSlots.At(I);
    return server ? server->OnRequest(in, out) : 0;
}

[[noreturn]] void ThrowStartError(int code, const std::string& local, const std::string& why) {
    std::string where = local + ":" + std::to_string(TZL_COMMAND_PORT);
    if (code == kAddressInUse)
        ThrowOSError(EADDRINUSE, "UDP port " + std::to_string(TZL_COMMAND_PORT) + " on " + local +
                                     " is in use (is another server running?)");
    if (code == kAccessDenied) ThrowPermission("not permitted to bind " + where + " (" + why + ")");
    if (code == kAddressNotAvailable)
        ThrowOSError(EADDRNOTAVAIL, "the address " + local + " is not an address of this host");
    ThrowOSError(0, "the server could not start on " + where + ": " + (why.empty() ? "error " + std::to_string(code) : why));
}

int SocketErrorIn(const TraceCapture& capture) {
    if (capture.Contains("WSAEADDRINUSE")) return kAddressInUse;
    if (capture.Contains("WSAEACCES")) return kAccessDenied;
    if (capture.Contains("WSAEADDRNOTAVAIL")) return kAddressNotAvailable;
    return 1;
}

void CloseProbe(unsigned int socket) {
#if defined(_WIN32)
    closesocket(socket);
#else
    close(static_cast<int>(socket));
#endif
}

// True when a datagram arrives on the socket within the wait and is a ping reply.
bool PingReplyArrives(unsigned int socket) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    timeval wait{0, kListenerCheckMicros};
    if (select(static_cast<int>(socket) + 1, &readable, nullptr, nullptr, &wait) != 1) return false;
    sPacket reply{};
    long received = recv(socket, reinterpret_cast<char*>(&reply), sizeof reply, 0);
    tzl_codec::Header header;
    return received > 0 && tzl_codec::ReadHeader(&reply, static_cast<size_t>(received), &header) == tzl_codec::Result::Ok &&
           header.message == TZL_PINGREPLY;
}

// The socket error a trace since `since` reports, or 0.
int SocketErrorSince(unsigned long since) {
    for (const std::string& line : TracesSince(since))
        for (int code : {kAddressInUse, kAccessDenied, kAddressNotAvailable})
            if (line.find(std::to_string(code)) != std::string::npos) return code;
    return 0;
}

// The listener binds the command port on its own thread.  Pings it until it
// answers, so that the server is ready when its constructor returns, or
// until its thread reports that the bind failed.  Returns 0 or the error.
int WaitUntilListening(unsigned long address, unsigned long since) {
    in_addr target;
    target.s_addr = address ? static_cast<uint32_t>(address) : htonl(INADDR_LOOPBACK);
    unsigned int socket = TirzelHelper::Socket_CreateForBroadcasting(target.s_addr, 0);
    if (socket == TZL_INVALID_SOCKET) return 0;  // cannot check; the server itself started
    sPacket ping{};
    ping.iMessage = TZL_PING;
    int error = 0;
    for (int i = 0; i < kListenerChecks && !error; ++i) {
        TirzelHelper::SendToAddress(socket, TZL_COMMAND_PORT, target, reinterpret_cast<const char*>(&ping),
                                    tzl_codec::DatagramBytes(ping));
        if (PingReplyArrives(socket)) break;
        error = SocketErrorSince(since);
    }
    CloseProbe(socket);
    return error;
}

ServerCore::ServerCore(const std::string& local, py::object models_, py::object onRequest_) : local_(local) {
    ModelsFromPython(models_);  // refuse bad definitions now rather than at the first request
    models = models_;
    onRequest = onRequest_;
    slot_ = gServerSlots.Take(this);
    if (slot_ < 0) throw py::value_error("at most " + std::to_string(kServerSlots) + " servers can be open at once");
    try {
        Start();
    } catch (...) {
        gServerSlots.Release(slot_);
        throw;
    }
    gOpen.Add(this);
}

ServerCore::~ServerCore() {
    gOpen.Remove(this);
    Close();  // never from inside its own handler: OnRequest holds a reference meanwhile
}

// The command socket is made on the library's listener thread, where a
// failure shows only as a trace; binding it once here first turns "port in
// use" and "not permitted" into an exception for the caller.
unsigned long ServerCore::CheckCommandPort() {
    unsigned long address = 0;
    // The result is the address itself; -1 with nothing written means "not dotted".
    bool dotted = TirzelHelper::IPAddress_StringToLong(local_.c_str(), &address) != -1 || address != 0;
    if (!dotted || local_.find_first_not_of("0123456789.") != std::string::npos)
        throw py::value_error("local address '" + local_ + "' is not a dotted IPv4 address");
    TraceCapture capture;
    unsigned int probe = TirzelHelper::Socket_CreateForBroadcasting(address, TZL_COMMAND_PORT);
    if (probe == TZL_INVALID_SOCKET) {
        DrainTraces();
        ThrowStartError(SocketErrorIn(capture), local_, capture.Joined());
    }
    CloseProbe(probe);
    return address;
}

void ServerCore::Start() {
    SyncVerbosity();
    unsigned long address = CheckCommandPort();
    server_.reset(new TirzelServer);
    server_->SetRequestHandlerFunc(kRequestHandlers[static_cast<std::size_t>(slot_)]);
    TraceCapture capture;
    unsigned long since = TraceSequence();
    int started = server_->Initialize(local_.c_str());
    if (started == 0) started = WithoutGil([&] { return WaitUntilListening(address, since); });
    DrainTraces();
    if (started == 0) return;
    server_.reset();
    if (started == kNotDotted) throw py::value_error("local address '" + local_ + "' is not a dotted IPv4 address");
    ThrowStartError(started, local_, capture.Joined());
}

void ServerCore::EncodeFrame(FrameData& frame, sPacket* out, const char* purpose) {
    sFrameOfMocapData* record = out == &packet_ ? sendRecord_.get() : answerRecord_.get();
    PointRecordAt(frame, record);
    TraceCapture capture;
    int encoded = server_->BuildPacket_FrameOfMocapData(record, out);
    if (encoded != 0) {
        SetUnrecognised(out);
        throw py::value_error(std::string(purpose) + " does not fit the " + std::to_string(TZL_MAX_PAYLOAD) +
                              "-byte payload of one datagram (" + capture.Joined() + ")");
    }
}

int ServerCore::Send(const py::handle& frame) {
    if (!server_) ThrowClosed("the server is closed");
    std::shared_ptr<FrameData> data = FrameFromAny(frame);
    EncodeFrame(*data, &packet_, "the frame");
    int sent = server_->SendPacket(&packet_);
    // The data socket is published by the library's sender thread just after
    // the start-up announcement; a send in that moment waits for it.
    for (int wait = 0; sent == kNoDataSocketYet && wait < kDataSocketWaits; ++wait)
        sent = WithoutGil([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(kDataSocketWaitMs));
            return server_->SendPacket(&packet_);
        });
    DrainTraces();
    if (sent <= 0) ThrowOSError(0, sent == 0 ? "the server's data socket is not ready yet" : "sending the frame failed");
    lastFrame_ = *data;
    haveLastFrame_ = true;
    return sent;
}

// Listener thread.  `out` starts as "unrecognised"; it stays so unless an
// answer is encoded whole.  The handler may drop the last reference to the
// server: `keep` holds it until the answer is encoded, and the server is
// then closed here, where the library lets its listener send that answer
// before the listener ends.
int ServerCore::OnRequest(sPacket* in, sPacket* out) {
    if (closing_.load() || !Py_IsInitialized() || _Py_IsFinalizing()) return 0;
    const char* kind = in->iMessage == TZL_REQUEST_MODELDEF ? "models" : "frame";
    py::gil_scoped_acquire gil;
    if (closing_.load()) return 0;
    std::shared_ptr<ServerCore> keep = shared_from_this();
    tHandling = this;
    try {
        Answer(kind, out);
    } catch (py::error_already_set& e) {
        SetUnrecognised(out);
        std::string text = "Request handler failed on a '" + std::string(kind) + "' request: " + e.what();
        TirzelHelper::TraceMessage(TZL_LEVEL_ERROR, &text[0]);
    } catch (std::exception& e) {
        SetUnrecognised(out);
        std::string text = "Request handler failed on a '" + std::string(kind) + "' request: " + e.what();
        TirzelHelper::TraceMessage(TZL_LEVEL_ERROR, &text[0]);
    }
    tHandling = nullptr;
    DrainTraces();
    return 0;
}

void ServerCore::Answer(const char* kind, sPacket* out) {
    bool wantModels = std::strcmp(kind, "models") == 0;
    if (onRequest.is_none()) {
        if (wantModels)
            EncodeModelAnswer(models, out);
        else if (haveLastFrame_)
            EncodeFrame(lastFrame_, out, "the current frame");
        return;
    }
    py::object answer = onRequest(kind);
    if (answer.is_none()) return;
    if (wantModels) {
        EncodeModelAnswer(answer, out);
        return;
    }
    std::shared_ptr<FrameData> frame = FrameFromAny(answer);
    EncodeFrame(*frame, out, "the current frame");
}

void ServerCore::EncodeModelAnswer(const py::handle& value, sPacket* out) {
    if (value.is_none()) return;
    std::vector<ModelData> definitions = ModelsFromPython(value);
    if (!EncodeModels(*server_, definitions, out)) {
        SetUnrecognised(out);
        throw py::value_error("the model definitions do not fit one datagram");
    }
}

void ServerCore::Close() {
    if (tHandling == this) throw std::runtime_error("a server cannot be closed from inside its own request handler");
    closing_.store(true);
    if (server_) WithoutGil([&] { server_.reset(); });  // the listener may be waiting for the GIL
    gServerSlots.Release(slot_);
    slot_ = -1;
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
reference to its server: the server answers, then closes.)doc")
        .def(py::init<const std::string&, py::object, py::object>(), py::arg("local") = tools::kDefaultLocalAddress,
             py::kw_only(),
             py::arg("models") = py::none(), py::arg("on_request") = py::none())
        .def("send", &ServerCore::Send, py::arg("frame"),
             "Checks, encodes and multicasts one frame (a Frame, or a dict of Frame's keywords); returns the bytes "
             "sent.  TypeError/ValueError, with nothing sent, when the frame cannot be sent whole in one datagram.")
        .def_readwrite("models", &ServerCore::models, "Model definitions answered when on_request is None.")
        .def_readwrite("on_request", &ServerCore::onRequest, "Python request handler, or None.")
        .def_property_readonly("local", &ServerCore::Local)
        .def_property_readonly("closed", &ServerCore::Closed)
        .def("close", &ServerCore::Close, "Stops the server's threads and closes its sockets.  Safe to call twice.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](ServerCore& s, py::args) { s.Close(); return false; });
}

}  // namespace tzlpy
