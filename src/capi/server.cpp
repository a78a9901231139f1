// tzl_server: a ServerImpl with the application's request callback.
//
// Lifetime: the handle is counted.  The owner, every call in progress and
// a request callback in progress hold it.  tzl_server_close closes the
// callback slot (waiting for a callback on another thread), waits for sends
// in progress, and releases the server's state: on another thread that
// joins the listener; from inside the request callback the listener is
// handed the state and frees it once the callback has returned.
//
// Replies: the tzl_reply* a request callback gets is a token of that one
// request, never reused.  The open replies are listed process-wide; an
// answer looks its token up and writes the reply under the same lock that
// the end of the callback takes to close it, so an answer from another
// thread either lands in its own request's reply or gets TZL_E_STATE.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include <vector>

#include "capi/callback_slot.h"
#include "capi/records.h"
#include "capi/results.h"
#include "helpers/failure_reasons.h"
#include "server/server_impl.h"
#include "tirzel.h"

struct tzl_server {
    std::atomic<int> holds{1};
    ServerImpl* state = nullptr;
    tzl::capi::CallbackSlot<tzl_request_fn> requests;
    std::unique_ptr<sFrameOfMocapData> replyRecord;  // used only under the open replies' lock

    std::mutex sendMutex;  // orders sends and their records against close
    bool closed = false;
    std::unique_ptr<sFrameOfMocapData> sendRecord;
    sPacket sendPacket = {};

    void Retain() { holds.fetch_add(1); }
    void Release() {
        if (holds.fetch_sub(1) == 1) delete this;
    }
};

namespace {

// A request whose callback runs: its token, and the packet its answer goes to.
struct OpenReply {
    uintptr_t token;
    sPacket* out;
    sFrameOfMocapData* record;
};

// Never destroyed: a late answer may come while the process ends.
struct OpenReplies {
    std::mutex mutex;
    std::vector<OpenReply> open;
    uintptr_t lastToken = 0;
};

OpenReplies& Replies() {
    static OpenReplies* replies = new OpenReplies;
    return *replies;
}

// Tokens step by 16 so that they look like aligned addresses; they are
// never dereferenced.  Null when the list cannot grow (no memory): the
// request is then answered as unrecognised.
tzl_reply* OpenReplyFor(sPacket* out, sFrameOfMocapData* record) {
    OpenReplies& replies = Replies();
    std::lock_guard<std::mutex> lock(replies.mutex);
    try {
        replies.open.reserve(replies.open.size() + 1);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    replies.lastToken += 16;
    replies.open.push_back(OpenReply{replies.lastToken, out, record});
    return reinterpret_cast<tzl_reply*>(replies.lastToken);
}

void CloseReply(tzl_reply* reply) {
    OpenReplies& replies = Replies();
    std::lock_guard<std::mutex> lock(replies.mutex);
    uintptr_t token = reinterpret_cast<uintptr_t>(reply);
    replies.open.erase(std::remove_if(replies.open.begin(), replies.open.end(),
                                      [token](const OpenReply& r) { return r.token == token; }),
                       replies.open.end());
}

// Runs answer(reply) with the reply's request still open, as one step
// against the end of its callback; TZL_E_STATE once that has ended.
template <typename Answer>
int AnswerOpenReply(tzl_reply* reply, Answer answer) {
    OpenReplies& replies = Replies();
    std::lock_guard<std::mutex> lock(replies.mutex);
    uintptr_t token = reinterpret_cast<uintptr_t>(reply);
    for (const OpenReply& open : replies.open)
        if (open.token == token) return answer(open);
    return TZL_E_STATE;
}

constexpr int kNotDotted = -1;
constexpr int kStartWaitMs = 5000;
constexpr int kStartPollMs = 1;

// Runs body with the handle held and sends ordered against close.
template <typename Body>
int Sending(tzl_server* server, Body body) {
    server->Retain();
    int result;
    {
        std::lock_guard<std::mutex> lock(server->sendMutex);
        result = server->closed ? TZL_E_STATE : body();
    }
    server->Release();
    return result;
}

int AnswerRequest(sPacket* in, sPacket* out, void* context) {
    tzl_server* server = static_cast<tzl_server*>(context);
    tzl::capi::CallbackSlot<tzl_request_fn>::Call call;
    if (!server->requests.Enter(&call)) return 0;
    server->Retain();  // a close from inside the callback frees the handle only afterwards
    tzl_reply* reply = OpenReplyFor(out, server->replyRecord.get());
    if (reply) {
        call.fn(in->iMessage, reply, call.user);
        CloseReply(reply);
    }
    server->requests.Leave(&call);
    server->Release();
    return 0;
}

// Initialize starts the threads; the server serves once the listener has
// bound its port and the data socket is made, and fails once either gave up.
int AwaitStart(const ServerImpl& state) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
    while (!(state.Listening() && state.DataSocketReady())) {
        if (state.ListenerGaveUp() || state.SenderGaveUp() || std::chrono::steady_clock::now() >= deadline) return TZL_E_START;
        tzl::os::SleepMs(kStartPollMs);
    }
    return TZL_OK;
}

tzl_server* NewHandle() {
    std::unique_ptr<tzl_server> server(new (std::nothrow) tzl_server);
    if (!server) return nullptr;
    server->replyRecord.reset(new (std::nothrow) sFrameOfMocapData());
    server->sendRecord.reset(new (std::nothrow) sFrameOfMocapData());
    server->state = new (std::nothrow) ServerImpl;
    if (!server->replyRecord || !server->sendRecord || !server->state) {
        delete server->state;
        return nullptr;
    }
    server->state->SetRequestHook(&AnswerRequest, server.get());
    return server.release();
}

int Send(tzl_server* server, const sPacket& packet) {
    return server->state->SendPacket(&packet) > 0 ? TZL_OK : TZL_E_SEND;
}

// Why the server's threads gave up, in words, on the calling thread.
void NoteStartFailure(const ServerImpl& state) {
    if (state.ListenerGaveUp() && state.ListenerError() != 0)
        tzl::NoteSocketFailure(state.ListenerError(), state.LocalAddress(), TZL_COMMAND_PORT);
    else if (state.SenderGaveUp() && state.SenderError() != 0)
        tzl::NoteSocketFailure(state.SenderError(), state.LocalAddress(), 0);
    else
        tzl::capi::Failed(TZL_E_START);
}

}  // namespace

extern "C" {

int TZL_CALL tzl_server_open(const char* local_address, tzl_server** server) {
    if (!server) return tzl::capi::Failed(TZL_E_ARGUMENT);
    *server = nullptr;
    if (!local_address) return tzl::capi::Failed(TZL_E_ARGUMENT);
    tzl_server* opened = NewHandle();
    if (!opened) return tzl::capi::Failed(TZL_E_NO_MEMORY);
    int started = opened->state->Initialize(local_address);
    int result = started == 0 ? AwaitStart(*opened->state) : started == kNotDotted ? TZL_E_ARGUMENT : TZL_E_START;
    if (result == TZL_E_START) NoteStartFailure(*opened->state);
    if (result != TZL_OK) {
        delete opened->state;
        delete opened;
        return result;
    }
    *server = opened;
    return TZL_OK;
}

int TZL_CALL tzl_server_on_request(tzl_server* server, tzl_request_fn fn, void* user) {
    if (!server) return tzl::capi::Failed(TZL_E_ARGUMENT);
    server->requests.Replace(fn, user);
    return TZL_OK;
}

int TZL_CALL tzl_server_send_frame(tzl_server* server, const tzl_frame* frame) {
    if (!server || !frame) return tzl::capi::Failed(TZL_E_ARGUMENT);
    return tzl::capi::Reported(Sending(server, [&] {
        int result = tzl::capi::EncodeFrame(*frame, server->sendRecord.get(), &server->sendPacket);
        return result == TZL_OK ? Send(server, server->sendPacket) : result;
    }));
}

int TZL_CALL tzl_server_send_datagram(tzl_server* server, const void* datagram, size_t size) {
    if (!server || !tzl::capi::DatagramFits(datagram, size)) return tzl::capi::Failed(TZL_E_ARGUMENT);
    return tzl::capi::Reported(Sending(server, [&] {
        std::memcpy(&server->sendPacket, datagram, size);
        return Send(server, server->sendPacket);
    }));
}

void TZL_CALL tzl_server_close(tzl_server* server) {
    if (!server) return;
    server->requests.Replace(nullptr, nullptr);
    {
        std::lock_guard<std::mutex> lock(server->sendMutex);
        server->closed = true;
    }
    server->state->SetRequestHook(nullptr, nullptr);
    ServerImpl::Release(server->state);
    server->Release();
}

int TZL_CALL tzl_reply_frame(tzl_reply* reply, const tzl_frame* frame) {
    if (!reply || !frame) return tzl::capi::Failed(TZL_E_ARGUMENT);
    return tzl::capi::Reported(AnswerOpenReply(
        reply, [&](const OpenReply& open) { return tzl::capi::EncodeFrame(*frame, open.record, open.out); }));
}

int TZL_CALL tzl_reply_models(tzl_reply* reply, const tzl_model* models, int32_t count) {
    if (!reply || (!models && count)) return tzl::capi::Failed(TZL_E_ARGUMENT);
    return tzl::capi::Reported(AnswerOpenReply(
        reply, [&](const OpenReply& open) { return tzl::capi::EncodeModels(models, count, open.out); }));
}

int TZL_CALL tzl_reply_datagram(tzl_reply* reply, const void* datagram, size_t size) {
    if (!reply || !tzl::capi::DatagramFits(datagram, size)) return tzl::capi::Failed(TZL_E_ARGUMENT);
    return tzl::capi::Reported(AnswerOpenReply(reply, [&](const OpenReply& open) {
        std::memcpy(open.out, datagram, size);
        return TZL_OK;
    }));
}

}  // extern "C"
