// Version, result texts, the process-wide trace callback and the owned
// records of the C interface.
#include <cstdlib>
#include <mutex>

#include "TirzelLib.h"
#include "capi/callback_slot.h"
#include "capi/records.h"
#include "capi/results.h"
#include "helpers/failure_reasons.h"
#include "helpers/trace.h"
#include "tirzel.h"

namespace {

using TraceSlot = tzl::capi::CallbackSlot<tzl_trace_fn>;

// Never destroyed: library threads may still trace while the process ends.
TraceSlot& Traces() {
    static TraceSlot* slot = new TraceSlot;
    return *slot;
}

// The library's handler carries no user pointer, so the slot supplies it. While no callback is
// set, CallSlot returns without calling anything.
void ForwardTrace(int level, char* message) { tzl::capi::CallSlot<tzl_trace_fn>(Traces(), level, message); }

}  // namespace

extern "C" {

uint32_t TZL_CALL tzl_version(void) { return TZL_MAKE_VERSION(TZL_VERSION_MAJOR, TZL_VERSION_MINOR, TZL_VERSION_PATCH); }

// The texts are literals: callers must not free them. An unlisted code also gets a text, so the
// result is never null.
const char* TZL_CALL tzl_error_text(int code) {
    switch (code) {
        case TZL_OK: return "success";
        case TZL_E_ARGUMENT: return "invalid argument";
        case TZL_E_NO_MEMORY: return "out of memory";
        case TZL_E_START: return "could not start";
        case TZL_E_NO_REPLY: return "no reply from the server";
        case TZL_E_UNRECOGNIZED: return "the server did not recognise the request";
        case TZL_E_OTHER_REPLY: return "another kind of reply ended the wait";
        case TZL_E_NO_SERVER: return "the server has not answered yet";
        case TZL_E_DECODE: return "not a well-formed datagram of that kind";
        case TZL_E_ENCODE: return "the record cannot be encoded into one datagram";
        case TZL_E_SEND: return "the datagram could not be sent";
        case TZL_E_TOO_SMALL: return "the buffer is too small";
        case TZL_E_STATE: return "not possible in this state";
        case TZL_E_PERMISSION: return "the port needs a privilege this process lacks";
        case TZL_E_NO_FRAME: return "no frame arrived in time";
        default: return "unknown result code";
    }
}

const char* TZL_CALL tzl_last_error_text(void) { return tzl::LastFailureText(); }

int TZL_CALL tzl_last_error_number(void) { return tzl::LastFailureNumber(); }

int TZL_CALL tzl_set_trace(tzl_trace_fn fn, void* user) {
    static std::once_flag installed;
    // The handler is installed once and stays; later calls, including those that clear the
    // callback with a null fn, only change the slot.
    std::call_once(installed, [] { TirzelHelper::SetErrorMsgHandlerFunc(&ForwardTrace); });
    // Replace waits for calls of the earlier callback on other threads, so the old user data may
    // be released once this function returns.
    Traces().Replace(fn, user);
    return TZL_OK;
}

int TZL_CALL tzl_set_trace_level(int level) {
    tzl::SetVerbosity(level);
    return TZL_OK;
}

// The application's frame may be a record of version 1.0, without the
// later fields: only those of 1.0 are read.
int TZL_CALL tzl_frame_copy(const tzl_frame* frame, tzl_frame** copy) {
    // This check comes first because the copy below follows the counts and array pointers without
    // checking them again.
    if (!frame || !copy || !tzl::capi::FrameIsReadable(*frame)) return tzl::capi::Failed(TZL_E_ARGUMENT);
    // FillFrameBlock begins by copying a whole tzl_frame, which would read past the end of a 1.0
    // record. The local head is full size, with received_ns and what follows it zero, so the copy
    // does not carry the arrival time.
    tzl_frame* made = tzl::capi::CopyFrameBlock(tzl::capi::FieldsOfFirstVersion(*frame));
    if (!made) return tzl::capi::Failed(TZL_E_NO_MEMORY);
    *copy = made;
    return TZL_OK;
}

// Owned frames and model lists are single blocks.
void TZL_CALL tzl_frame_free(tzl_frame* frame) { std::free(frame); }
// One free also releases the names, tables and values, since they lie in the same block; null is
// accepted, as std::free ignores it.
void TZL_CALL tzl_models_free(tzl_models* models) { std::free(models); }

}  // extern "C"
