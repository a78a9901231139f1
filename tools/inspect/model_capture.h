// The server's model definitions as one datagram of a capture: record
// stores the reply itself, so the file stays a plain capture of what the
// server sent and replay can answer from it.
#pragma once

#include <string>

#include <arpa/inet.h>

#include "pcap.h"

namespace inspect {

enum class ModelAnswer { kStored, kUnrecognized, kNoAnswer };

// Asks the server at its command port from a socket bound to `local`, a few
// times, and keeps the first TZL_MODELDEF reply with its addresses and
// receive time.  kUnrecognized when the server has no model definitions.
ModelAnswer CaptureModelDefinitions(const in_addr& local, const in_addr& server, tools::CapturedDatagram* reply);

// Sets the receive time of a datagram to now.
void StampNow(tools::CapturedDatagram* datagram);

}  // namespace inspect
