// Version, result texts, the process-wide trace callback and the owned
// records of the C interface.
#include <cstdlib>
#include <mutex>

#include "TirzelLib.h"
#include "capi/callback_slot.h"
#include "capi/records.h"
#include "helpers/trace.h"
#include "tirzel.h"

namespace {

using TraceSlot = tzl::capi::CallbackSlot<tzl_trace_fn>;

// Never destroyed: library threads may still trace while the process ends.
TraceSlot& Traces() {
    static TraceSlot* slot = new TraceSlot;
    return *slot;
}

void ForwardTrace(int level, char* message) { tzl::capi::CallSlot<tzl_trace_fn>(Traces(), level, message); }

}  // namespace

extern "C" {

uint32_t tzl_version(void) { return TZL_MAKE_VERSION(TZL_VERSION_MAJOR, TZL_VERSION_MINOR, TZL_VERSION_PATCH); }

const char* tzl_error_text(int code) {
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
        default: return "unknown result code";
    }
}

int tzl_set_trace(tzl_trace_fn fn, void* user) {
    static std::once_flag installed;
    std::call_once(installed, [] { TirzelHelper::SetErrorMsgHandlerFunc(&ForwardTrace); });
    Traces().Replace(fn, user);
    return TZL_OK;
}

int tzl_set_trace_level(int level) {
    tzl::SetVerbosity(level);
    return TZL_OK;
}

int tzl_frame_copy(const tzl_frame* frame, tzl_frame** copy) {
    if (!frame || !copy || !tzl::capi::FrameIsReadable(*frame)) return TZL_E_ARGUMENT;
    tzl_frame* made = tzl::capi::CopyFrameBlock(*frame);
    if (!made) return TZL_E_NO_MEMORY;
    *copy = made;
    return TZL_OK;
}

// Owned frames and model lists are single blocks.
void tzl_frame_free(tzl_frame* frame) { std::free(frame); }
void tzl_models_free(tzl_models* models) { std::free(models); }

}  // extern "C"
