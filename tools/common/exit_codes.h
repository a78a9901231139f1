// Exit codes shared by the sample server and the inspector.
#pragma once

namespace tools {

enum ExitCode {
    kExitOk = 0,
    kExitFailure = 1,       // anything not listed below
    kExitUsage = 2,         // bad option, bad address text, unknown subcommand
    kExitNoServer = 3,      // no server answered, or no frames arrived
    kExitPermission = 4,    // port 1001 needs privilege
    kExitFile = 5,          // a file could not be read or written, or is not a capture
    kExitUnrecognized = 6,  // the server did not recognise the request
    kExitNetwork = 7,       // address not on this computer, port taken, no multicast route
};

}  // namespace tools
