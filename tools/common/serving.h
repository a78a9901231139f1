// What the sample server and the replayer share as servers: the checks
// before start-up, waiting for the data socket, and the request handler
// that answers from the latest packets the program handed it.
#pragma once

#include <string>

#include <TirzelLib.h>

#include "net_checks.h"

namespace tools {

// The local address is dotted text of this computer, and port 1510 is free there.
CheckResult CheckServeOn(const std::string& local);

// A TZL_MESSAGESTRING packet holding the text (cut to fit).
sPacket TextMessage(const std::string& text);

// The data socket is made by a server thread shortly after Initialize; until
// then SendPacket sends nothing.  Sends a text message to the group until it
// goes out, so that the first frame is not lost.  Returns SendPacket's
// last result: >0 ready, 0 never ready, -1 the send failed (no route).
int WaitForDataSocket(TirzelServer& server, const std::string& text);

// The request handler answers model-definition and current-frame requests
// with copies of these packets; an empty one (iMessage 0) is answered with
// TZL_UNRECOGNIZED_REQUEST.  Thread-safe.
void SetModelAnswer(const sPacket& packet);
void SetFrameAnswer(const sPacket& packet);
int AnswerRequest(sPacket* in, sPacket* out);
int AnsweredRequests();

}  // namespace tools
