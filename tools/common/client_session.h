// A started TirzelClient, with the checks before start-up that turn the
// library's silent failures into messages naming the fix.
#pragma once

#include <string>

#include <TirzelLib.h>

#include "net_checks.h"

namespace tools {

// Where the client looks for its server; the inspector's and the bridge's options.
struct CommonOptions {
    std::string local = kDefaultLocalAddress;
    std::string server;  // "" means the --local address
    int verbose = 0;
};

class ClientSession {
public:
    ClientSession() = default;
    ~ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    // Checks the addresses (and, for the stream, the data port), then starts
    // the client.  Prints nothing; the result carries the message.
    CheckResult Start(const CommonOptions& options, bool needStream);
    // Stops the client: no frame handler call runs or starts afterwards.
    void Stop();

    TirzelClient& Client() { return client; }
    HostInfo Host();
    // True once the server answered the ping or sent a datagram.
    bool ServerHeard() { return Host().bAutoConnected != 0; }
    // True when the server answered the ping or, failing that, a built-in
    // command (sent again for a moment, in case the one ping was lost).
    bool ServerAnswers();
    const std::string& LocalAddress() const { return local; }
    const std::string& ServerAddress() const { return server; }

private:
    TirzelClient client;
    bool started = false;
    std::string local;
    std::string server;
};

// The server's answer did not come: the message that says what to check.
std::string NoServerMessage(ClientSession& session);

// Starts a client just long enough to see whether the server answers.
bool ServerAnswers(const CommonOptions& options);

}  // namespace tools
