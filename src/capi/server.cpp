// tzl_server: a ServerImpl with the application's request callback.
//
// Lifetime: the handle is counted.  The owner, every call in progress and
// a request callback in progress hold it.  tzl_server_close closes the
// callback slot (waiting for a callback on another thread), waits for sends
// in progress, and releases the server's state: on another thread that
// joins the listener; from inside the request callback the listener is
// handed the state and frees it once the callback has returned.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "capi/callback_slot.h"
#include "capi/records.h"
#include "server/server_impl.h"
#include "tirzel.h"

struct tzl_reply {
    std::atomic<sPacket*> out{nullptr};  // set only while the request callback runs
    std::unique_ptr<sFrameOfMocapData> record;
};

struct tzl_server {
    std::atomic<int> holds{1};
    ServerImpl* state = nullptr;
    tzl::capi::CallbackSlot<tzl_request_fn> requests;
    tzl_reply reply;  // the listener thread's alone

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
    server->reply.out.store(out);
    call.fn(in->iMessage, &server->reply, call.user);
    server->reply.out.store(nullptr);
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
    server->reply.record.reset(new (std::nothrow) sFrameOfMocapData());
    server->sendRecord.reset(new (std::nothrow) sFrameOfMocapData());
    server->state = new (std::nothrow) ServerImpl;
    if (!server->reply.record || !server->sendRecord || !server->state) {
        delete server->state;
        return nullptr;
    }
    server->state->SetRequestHook(&AnswerRequest, server.get());
    return server.release();
}

int Send(tzl_server* server, const sPacket& packet) {
    return server->state->SendPacket(&packet) > 0 ? TZL_OK : TZL_E_SEND;
}

bool ReplyOpen(const tzl_reply* reply) { return reply && reply->out.load(); }

}  // namespace

extern "C" {

int tzl_server_open(const char* local_address, tzl_server** server) {
    if (!server) return TZL_E_ARGUMENT;
    *server = nullptr;
    if (!local_address) return TZL_E_ARGUMENT;
    tzl_server* opened = NewHandle();
    if (!opened) return TZL_E_NO_MEMORY;
    int started = opened->state->Initialize(local_address);
    int result = started == 0 ? AwaitStart(*opened->state) : started == kNotDotted ? TZL_E_ARGUMENT : TZL_E_START;
    if (result != TZL_OK) {
        delete opened->state;
        delete opened;
        return result;
    }
    *server = opened;
    return TZL_OK;
}

int tzl_server_on_request(tzl_server* server, tzl_request_fn fn, void* user) {
    if (!server) return TZL_E_ARGUMENT;
    server->requests.Replace(fn, user);
    return TZL_OK;
}

int tzl_server_send_frame(tzl_server* server, const tzl_frame* frame) {
    if (!server || !frame) return TZL_E_ARGUMENT;
    return Sending(server, [&] {
        int result = tzl::capi::EncodeFrame(*frame, server->sendRecord.get(), &server->sendPacket);
        return result == TZL_OK ? Send(server, server->sendPacket) : result;
    });
}

int tzl_server_send_datagram(tzl_server* server, const void* datagram, size_t size) {
    if (!server || !tzl::capi::DatagramFits(datagram, size)) return TZL_E_ARGUMENT;
    return Sending(server, [&] {
        std::memcpy(&server->sendPacket, datagram, size);
        return Send(server, server->sendPacket);
    });
}

void tzl_server_close(tzl_server* server) {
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

int tzl_reply_frame(tzl_reply* reply, const tzl_frame* frame) {
    if (!reply || !frame) return TZL_E_ARGUMENT;
    if (!ReplyOpen(reply)) return TZL_E_STATE;
    return tzl::capi::EncodeFrame(*frame, reply->record.get(), reply->out.load());
}

int tzl_reply_models(tzl_reply* reply, const tzl_model* models, int32_t count) {
    if (!reply || (!models && count)) return TZL_E_ARGUMENT;
    if (!ReplyOpen(reply)) return TZL_E_STATE;
    return tzl::capi::EncodeModels(models, count, reply->out.load());
}

int tzl_reply_datagram(tzl_reply* reply, const void* datagram, size_t size) {
    if (!reply || !tzl::capi::DatagramFits(datagram, size)) return TZL_E_ARGUMENT;
    if (!ReplyOpen(reply)) return TZL_E_STATE;
    std::memcpy(reply->out.load(), datagram, size);
    return TZL_OK;
}

}  // extern "C"
