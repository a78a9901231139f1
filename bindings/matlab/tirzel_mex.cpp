// The MEX gateway behind the +tirzel package: one function, tirzel_mex,
// whose first argument names the operation.  MATLAB and Octave allow MEX
// calls from their own thread only, so the client is polled
// (tzl_client_next_frame / tzl_client_latest_frame): no callback of the
// library ever reaches the interpreter.  Clients are kept in a table by a
// number the package's Client object holds; clearing the MEX file or
// leaving the interpreter closes every client still open.
//
//   h = tirzel_mex('open', local, server)
//   f = tirzel_mex('next', h, timeout_s)       [] when no frame came in time
//   f = tirzel_mex('latest', h)                [] when no frame came yet
//   m = tirzel_mex('models', h)
//   r = tirzel_mex('request', h, text)
//   n = tirzel_mex('skipped', h)
//       tirzel_mex('close', h)
//   c = tirzel_mex('readCapture', file, segment, rate)
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include <mex.h>
#include <tirzel.h>

#include "matlab_capture.h"
#include "matlab_values.h"

namespace {

// A client with the body names of its server's model definitions.
struct OpenClient {
    tzl_client* client = nullptr;
    std::map<int, std::string> bodyNames;
    double namesAskedAt = -1;  // receivedAt of the frame that last made us ask
};

std::map<int, std::unique_ptr<OpenClient>>& Clients() {
    static std::map<int, std::unique_ptr<OpenClient>> clients;
    return clients;
}

void CloseAll() {
    for (auto& entry : Clients()) tzl_client_close(entry.second->client);
    Clients().clear();
}

// Stops with an error whose identifier says the kind and whose text is the
// library's own reason for the last failure on this thread.
[[noreturn]] void Fail(const char* id, const std::string& what) {
    std::string reason = tzl_last_error_text();
    std::string text = reason.empty() ? what : what + ": " + reason;
    mexErrMsgIdAndTxt(id, "%s", text.c_str());
    throw 0;  // not reached: mexErrMsgIdAndTxt does not return
}

[[noreturn]] void Usage(const char* text) {
    mexErrMsgIdAndTxt("tirzel:usage", "%s", text);
    throw 0;
}

std::string TextArgument(const mxArray* value, const char* what) {
    if (!mxIsChar(value)) Usage((std::string(what) + " must be text").c_str());
    char* text = mxArrayToString(value);
    std::string copy = text ? text : "";
    mxFree(text);
    return copy;
}

double NumberArgument(const mxArray* value, const char* what) {
    if (!mxIsNumeric(value) || mxGetNumberOfElements(value) != 1 || mxIsComplex(value))
        Usage((std::string(what) + " must be a real number").c_str());
    return mxGetScalar(value);
}

OpenClient& ClientArgument(const mxArray* value) {
    double number = NumberArgument(value, "the client handle");
    auto found = Clients().find(static_cast<int>(number));
    if (found == Clients().end() || static_cast<double>(found->first) != number)
        mexErrMsgIdAndTxt("tirzel:closed", "the client is closed");
    return *found->second;
}

// The package waits in short slices, so that Ctrl-C ends a long wait
// between them; a slice has a finite length.
int32_t TimeoutMs(double seconds) {
    if (!(seconds >= 0) || seconds > 3600) Usage("the timeout must be from 0 to 3600 seconds");
    return static_cast<int32_t>(std::ceil(seconds * 1000));
}

// Reads the server's model definitions into the client's body names.
// Returns the list (the caller's) or null when the server has none.
tzl_models* RefreshNames(OpenClient& open) {
    tzl_models* models = nullptr;
    if (tzl_client_models(open.client, &models) != TZL_OK) return nullptr;
    open.bodyNames = tirzel_matlab::BodyNamesOf(*models);
    return models;
}

// Asks for the definitions again when a frame holds a body they do not
// name, at most once a second: a server may add bodies while it runs.
void NameBodiesOf(OpenClient& open, const tzl_frame& frame) {
    double now = static_cast<double>(frame.received_ns) / 1e9;
    if (open.namesAskedAt >= 0 && now - open.namesAskedAt < 1) return;
    for (int32_t b = 0; b < frame.rigid_body_count; ++b) {
        if (open.bodyNames.count(frame.rigid_bodies[b].id)) continue;
        open.namesAskedAt = now;
        tzl_models_free(RefreshNames(open));
        return;
    }
}

mxArray* FrameResult(OpenClient& open, int status, tzl_frame* frame) {
    if (status == TZL_E_NO_FRAME) return mxCreateDoubleMatrix(0, 0, mxREAL);
    if (status == TZL_E_STATE) mexErrMsgIdAndTxt("tirzel:closed", "the client is closed");
    if (status != TZL_OK) Fail("tirzel:frame", "no frame");
    NameBodiesOf(open, *frame);
    mxArray* result = tirzel_matlab::FrameStruct(*frame, open.bodyNames);
    tzl_frame_free(frame);
    return result;
}

mxArray* Open(int nrhs, const mxArray* prhs[]) {
    if (nrhs != 3) Usage("tirzel_mex('open', local, server)");
    std::string local = TextArgument(prhs[1], "the local address");
    std::string server = TextArgument(prhs[2], "the server address");
    auto open = std::make_unique<OpenClient>();
    if (tzl_client_open(local.c_str(), server.c_str(), &open->client) != TZL_OK)
        Fail("tirzel:open", "could not open a client on " + local + " for the server " + server);
    int handle = Clients().empty() ? 1 : Clients().rbegin()->first + 1;
    Clients()[handle] = std::move(open);
    return mxCreateDoubleScalar(handle);
}

mxArray* Next(int nrhs, const mxArray* prhs[]) {
    if (nrhs != 3) Usage("tirzel_mex('next', h, timeout_s)");
    OpenClient& open = ClientArgument(prhs[1]);
    int32_t timeout = TimeoutMs(NumberArgument(prhs[2], "the timeout"));
    tzl_frame* frame = nullptr;
    int status = tzl_client_next_frame(open.client, timeout, &frame);
    return FrameResult(open, status, frame);
}

mxArray* Latest(int nrhs, const mxArray* prhs[]) {
    if (nrhs != 2) Usage("tirzel_mex('latest', h)");
    OpenClient& open = ClientArgument(prhs[1]);
    tzl_frame* frame = nullptr;
    int status = tzl_client_latest_frame(open.client, &frame);
    return FrameResult(open, status, frame);
}

mxArray* Models(int nrhs, const mxArray* prhs[]) {
    if (nrhs != 2) Usage("tirzel_mex('models', h)");
    OpenClient& open = ClientArgument(prhs[1]);
    tzl_models* models = RefreshNames(open);
    if (!models) Fail("tirzel:models", "no model definitions");
    mxArray* result = tirzel_matlab::ModelsStruct(*models);
    tzl_models_free(models);
    return result;
}

mxArray* Request(int nrhs, const mxArray* prhs[]) {
    if (nrhs != 3) Usage("tirzel_mex('request', h, text)");
    OpenClient& open = ClientArgument(prhs[1]);
    std::string command = TextArgument(prhs[2], "the request");
    unsigned char reply[TZL_MAX_REPLY];
    std::size_t size = 0;
    if (tzl_client_request(open.client, command.c_str(), reply, sizeof reply, &size) != TZL_OK)
        Fail("tirzel:request", "the request \"" + command + "\" got no answer");
    return tirzel_matlab::ReplyValue(reply, size);
}

mxArray* Skipped(int nrhs, const mxArray* prhs[]) {
    if (nrhs != 2) Usage("tirzel_mex('skipped', h)");
    return mxCreateDoubleScalar(static_cast<double>(tzl_client_skipped_frames(ClientArgument(prhs[1]).client)));
}

void Close(int nrhs, const mxArray* prhs[]) {
    if (nrhs != 2) Usage("tirzel_mex('close', h)");
    double number = NumberArgument(prhs[1], "the client handle");
    auto found = Clients().find(static_cast<int>(number));
    if (found == Clients().end()) return;  // closing twice is allowed
    tzl_client_close(found->second->client);
    Clients().erase(found);
}

mxArray* ReadCapture(int nrhs, const mxArray* prhs[]) {
    if (nrhs != 4) Usage("tirzel_mex('readCapture', file, segment, rate)");
    std::string path = TextArgument(prhs[1], "the capture file");
    double segment = NumberArgument(prhs[2], "the segment");
    double rate = NumberArgument(prhs[3], "the rate");
    if (segment < 1 || segment != std::floor(segment)) Usage("the segment counts from 1");
    if (!(rate >= 0) || std::isinf(rate)) Usage("the rate must be 0 (fitted) or frames per second");
    std::string problem;
    mxArray* capture = tirzel_matlab::ReadCapture(path, static_cast<std::size_t>(segment), rate, &problem);
    if (!capture) mexErrMsgIdAndTxt("tirzel:capture", "%s", problem.c_str());
    return capture;
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    static bool registered = false;
    if (!registered) {
        mexAtExit(CloseAll);
        registered = true;
    }
    if (nrhs < 1 || !mxIsChar(prhs[0])) Usage("tirzel_mex(operation, ...)");
    std::string operation = TextArgument(prhs[0], "the operation");
    mxArray* result = nullptr;
    if (operation == "open") result = Open(nrhs, prhs);
    else if (operation == "next") result = Next(nrhs, prhs);
    else if (operation == "latest") result = Latest(nrhs, prhs);
    else if (operation == "models") result = Models(nrhs, prhs);
    else if (operation == "request") result = Request(nrhs, prhs);
    else if (operation == "skipped") result = Skipped(nrhs, prhs);
    else if (operation == "close") Close(nrhs, prhs);
    else if (operation == "readCapture") result = ReadCapture(nrhs, prhs);
    else Usage(("no operation \"" + operation + "\"").c_str());
    if (result) plhs[0] = result;
    (void)nlhs;
}
