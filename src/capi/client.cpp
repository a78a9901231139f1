// tzl_client: a ClientImpl with the application's frame callback.
//
// Lifetime: the handle goes with the client's state.  The state's frame
// hook carries the handle as its context and releases it when the state is
// deleted, after every reader thread has ended, so no reader can reach a
// handle that is gone.  Every call holds the state, as TirzelClient's
// members do; tzl_client_close closes the callback slot (waiting for a
// callback in progress on another thread) and then lets the state go.
//
// Every frame is also kept as the newest for polling (FramePoll), before
// the callback sees it; a close ends a poll that waits.
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "capi/callback_slot.h"
#include "capi/frame_poll.h"
#include "capi/records.h"
#include "capi/results.h"
#include "client/client_impl.h"
#include "helpers/failure_reasons.h"
#include "helpers/hold.h"
#include "tirzel.h"

struct tzl_client {
    ClientImpl* state = nullptr;
    tzl::capi::CallbackSlot<tzl_frame_fn> frames;
    tzl::capi::FrameView view;  // the frame thread's alone
    tzl::capi::FramePoll poll;
    char localAddress[16] = {};
    char serverAddress[16] = {};
};

namespace {

constexpr int kStartedAt = 0;
constexpr int kAnswered = 0;
constexpr int kOtherReply = 1;
constexpr int kUnrecognized = 6;
constexpr int kRefused = -1;
constexpr int kHostPollMs = 5;

void DeliverFrame(sFrameOfMocapData* record, int64_t arrivalNs, void* context) {
    tzl_client* client = static_cast<tzl_client*>(context);
    const tzl_frame* frame = client->view.Show(*record, arrivalNs);
    client->poll.Keep(*frame);
    tzl::capi::CallbackSlot<tzl_frame_fn>::Call call;
    if (!client->frames.Enter(&call)) return;
    call.fn(frame, call.user);
    client->frames.Leave(&call);
}

void ReleaseHandle(void* context) { delete static_cast<tzl_client*>(context); }

// Initialize writes the chosen addresses back, so it gets arrays of its
// own, at least 16 bytes each.
std::unique_ptr<char[]> WritableText(const char* text) {
    size_t length = text ? std::strlen(text) : 0;
    std::unique_ptr<char[]> copy(new (std::nothrow) char[length < 16 ? 16 : length + 1]());
    if (copy && length) std::memcpy(copy.get(), text, length + 1);
    return copy;
}

void DottedText(uint32_t address, char dotted[16]) { TirzelHelper::IPAddress_LongToString(address, dotted); }

// Both addresses as dotted text, as they stand once the client runs.
void NoteAddresses(tzl_client* client, const char* local) {
    in_addr converted;
    if (TirzelHelper::ConvertToIPAddress(local, &converted) == 0)
        DottedText(converted.s_addr, client->localAddress);
    HostInfo info;
    if (client->state->GetHostInfo(&info) == 0) DottedText(info.hostAddress.s_addr, client->serverAddress);
}

tzl_client* NewHandle() {
    std::unique_ptr<tzl_client> client(new (std::nothrow) tzl_client);
    if (!client || !client->view.Allocate()) return nullptr;
    client->state = new (std::nothrow) ClientImpl;
    if (!client->state) return nullptr;
    client->state->SetFrameHook(&DeliverFrame, client.get(), &ReleaseHandle);
    return client.release();
}

int RequestResult(int result) {
    switch (result) {
        case kAnswered: return TZL_OK;
        case kOtherReply: return TZL_E_OTHER_REPLY;
        case kUnrecognized: return TZL_E_UNRECOGNIZED;
        case kRefused: return TZL_E_ARGUMENT;
        default: return TZL_E_NO_REPLY;
    }
}

void CopyText(char* to, const char* from, size_t capacity) {
    size_t length = strnlen(from, capacity - 1);
    std::memcpy(to, from, length);
    to[length] = '\0';
}

}  // namespace

extern "C" {

int TZL_CALL tzl_client_open(const char* local_address, const char* server_address, tzl_client** client) {
    if (!client) return tzl::capi::Failed(TZL_E_ARGUMENT);
    *client = nullptr;
    std::unique_ptr<char[]> local = WritableText(local_address);
    std::unique_ptr<char[]> server = WritableText(server_address);
    tzl_client* opened = local && server ? NewHandle() : nullptr;
    if (!opened) return tzl::capi::Failed(TZL_E_NO_MEMORY);
    tzl::NoteFailure(0, "%s", tzl_error_text(TZL_E_START));  // unless the start notes why
    if (opened->state->Initialize(local.get(), server.get()) != kStartedAt) {
        opened->state->Abandon();  // takes the handle with it
        return TZL_E_START;
    }
    NoteAddresses(opened, local.get());
    *client = opened;
    return TZL_OK;
}

int TZL_CALL tzl_client_on_frame(tzl_client* client, tzl_frame_fn fn, void* user) {
    if (!client) return tzl::capi::Failed(TZL_E_ARGUMENT);
    client->frames.Replace(fn, user);
    return TZL_OK;
}

void TZL_CALL tzl_client_close(tzl_client* client) {
    if (!client) return;
    client->poll.Close();
    client->frames.Replace(nullptr, nullptr);
    client->state->Abandon();  // the handle goes with the state
}

// Every call holds the client's state, so that a close on another thread
// releases it only afterwards.
int TZL_CALL tzl_client_host(tzl_client* client, tzl_host* host) {
    if (!client || !host) return tzl::capi::Failed(TZL_E_ARGUMENT);
    tzl::Hold<ClientImpl> state(client->state);
    HostInfo info;
    // Known once it has answered the ping: frames alone name no application.
    if (state->GetHostInfo(&info) != 0 || !state->ServerAnswered()) return tzl::capi::Failed(TZL_E_NO_SERVER);
    CopyText(host->name, info.hostName, sizeof host->name);
    CopyText(host->app_name, info.hostAppName, sizeof host->app_name);
    std::memcpy(host->app_version, info.hostAppVersion, sizeof host->app_version);
    DottedText(info.hostAddress.s_addr, host->address);
    return TZL_OK;
}

int TZL_CALL tzl_client_wait_host(tzl_client* client, int32_t timeout_ms, tzl_host* host) {
    if (!client) return tzl::capi::Failed(TZL_E_ARGUMENT);
    tzl_host ignored;
    tzl_host* into = host ? host : &ignored;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int result = tzl_client_host(client, into);
        if (result != TZL_E_NO_SERVER || std::chrono::steady_clock::now() >= deadline) return result;  // noted there
        tzl::os::SleepMs(kHostPollMs);
    }
}

int TZL_CALL tzl_client_addresses(tzl_client* client, char local_address[16], char server_address[16]) {
    if (!client) return tzl::capi::Failed(TZL_E_ARGUMENT);
    if (local_address) std::memcpy(local_address, client->localAddress, sizeof client->localAddress);
    if (server_address) std::memcpy(server_address, client->serverAddress, sizeof client->serverAddress);
    return TZL_OK;
}

int TZL_CALL tzl_client_models(tzl_client* client, tzl_models** models) {
    if (!client || !models) return tzl::capi::Failed(TZL_E_ARGUMENT);
    tzl::Hold<ClientImpl> state(client->state);
    sMocapModels* record = nullptr;
    int result = RequestResult(state->RequestBodyDefs(&record));
    if (result != TZL_OK) return tzl::capi::Failed(result);
    tzl_models* list = tzl::capi::CopyModelsBlock(*record);
    TirzelHelper::FreeBodyDefs(record);
    if (!list) return tzl::capi::Failed(TZL_E_NO_MEMORY);
    *models = list;
    return TZL_OK;
}

int TZL_CALL tzl_client_current_frame(tzl_client* client, tzl_frame** frame) {
    if (!client || !frame) return tzl::capi::Failed(TZL_E_ARGUMENT);
    tzl::Hold<ClientImpl> state(client->state);
    tzl::capi::FrameView view;
    if (!view.Allocate()) return tzl::capi::Failed(TZL_E_NO_MEMORY);
    sFrameOfMocapData* record = nullptr;
    int result = RequestResult(state->RequestCurrentFrame(&record));
    if (result != TZL_OK) return tzl::capi::Failed(result);
    tzl_frame* copy = tzl::capi::CopyFrameBlock(*view.Show(*record, tzl::os::MonotonicNs()));
    if (!copy) return tzl::capi::Failed(TZL_E_NO_MEMORY);
    *frame = copy;
    return TZL_OK;
}

int TZL_CALL tzl_client_receiving(tzl_client* client) {
    if (!client) return tzl::capi::Failed(TZL_E_ARGUMENT);
    tzl::Hold<ClientImpl> state(client->state);
    ClientImpl::FrameChannel channel = state->AwaitFrameChannel();
    switch (channel) {
        case ClientImpl::FrameChannel::Receiving: return TZL_OK;
        case ClientImpl::FrameChannel::Denied:
        case ClientImpl::FrameChannel::Failed:
            tzl::NoteDataPortFailure(state->FrameChannelError(), state->LocalAddress());
            return channel == ClientImpl::FrameChannel::Denied ? TZL_E_PERMISSION : TZL_E_START;
        default: return tzl::capi::Failed(TZL_E_STATE);  // closed meanwhile, or asked from the frame thread's own trace
    }
}

int TZL_CALL tzl_client_request(tzl_client* client, const char* command, void* reply, size_t capacity,
                       size_t* reply_size) {
    if (!client || !command || !reply_size || (!reply && capacity)) return tzl::capi::Failed(TZL_E_ARGUMENT);
    tzl::Hold<ClientImpl> state(client->state);
    void* response = nullptr;
    int bytes = 0;
    int result = RequestResult(state->Request(command, &response, &bytes));
    if (result != TZL_OK) return tzl::capi::Failed(result);
    size_t size = static_cast<size_t>(bytes);
    *reply_size = size;
    size_t copied = size < capacity ? size : capacity;
    if (copied) std::memcpy(reply, response, copied);
    return size <= capacity ? TZL_OK : tzl::capi::Failed(TZL_E_TOO_SMALL);
}

int TZL_CALL tzl_client_next_frame(tzl_client* client, int32_t timeout_ms, tzl_frame** frame) {
    if (!client || !frame || timeout_ms < -1) return tzl::capi::Failed(TZL_E_ARGUMENT);
    tzl::Hold<ClientImpl> state(client->state);  // a close meanwhile releases the handle only afterwards
    return tzl::capi::Reported(client->poll.Next(timeout_ms, frame));
}

int TZL_CALL tzl_client_latest_frame(tzl_client* client, tzl_frame** frame) {
    if (!client || !frame) return tzl::capi::Failed(TZL_E_ARGUMENT);
    tzl::Hold<ClientImpl> state(client->state);
    return tzl::capi::Reported(client->poll.Latest(frame));
}

uint64_t TZL_CALL tzl_client_skipped_frames(tzl_client* client) {
    if (!client) return 0;
    tzl::Hold<ClientImpl> state(client->state);
    return client->poll.Skipped();
}

}  // extern "C"
