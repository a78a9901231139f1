// The codec library's traces: none.  The companions' codec reports every
// failure by its result, and it must not reach into the diagnostics of the
// shared library that the same program may load.
#include "helpers/trace.h"

namespace tzl {

QuietTraces::QuietTraces() {}
QuietTraces::~QuietTraces() {}

bool TraceEnabled(int) { return false; }

void Tracef(int, const char*, ...) {}

}  // namespace tzl
