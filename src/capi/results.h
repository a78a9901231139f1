// Every failing tzl_ call leaves its detail for tzl_last_error_text on the
// calling thread: the reason the library noted while it failed (an open
// that names the address or port), or else the result code's own text.
#pragma once

#include "helpers/failure_reasons.h"
#include "tirzel.h"

namespace tzl {
namespace capi {

// Notes the code's own text and returns the code.
inline int Failed(int code) {
    NoteFailure(0, "%s", tzl_error_text(code));
    return code;
}

// Passes TZL_OK through; notes any other code as Failed does.
inline int Reported(int code) { return code == TZL_OK ? code : Failed(code); }

}  // namespace capi
}  // namespace tzl
