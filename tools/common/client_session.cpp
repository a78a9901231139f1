/*
 * Wraps a TirzelClient so that it starts only after the address checks pass and stops with the
 * session. Start must succeed before the calls that question the server are of use.
 */
#include "client_session.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "exit_codes.h"
#include "library_messages.h"

namespace tools {
namespace {

constexpr int kRequestNoReply = 4;  // TirzelClient::Request: nothing came back

}  // namespace

ClientSession::~ClientSession() { Stop(); }

void ClientSession::Stop() {
    // Exit runs only after a successful Initialize, and clearing the flag lets the destructor call
    // Stop again without effect.
    if (started) client.Exit();
    started = false;
}

CheckResult ClientSession::Start(const CommonOptions& options, bool needStream) {
    // Each check runs only if the one before passed; the later ones need the address resolved
    // here.
    CheckResult check = ResolveLocalAddress(options.local, &local);
    if (check.Ok()) check = CheckServerAddress(options.server);
    if (check.Ok()) check = CheckLocalAddressUsable(local);
    if (!check.Ok()) return check;
    CheckResult stream = CheckDataPortOpen(local);
    if (needStream && !stream.Ok()) return stream;

    // Without the data port the client still starts; its data thread's
    // complaint is beside the point for a command, so it is not shown.
    std::unique_ptr<QuietMessages> quiet(stream.Ok() ? nullptr : new QuietMessages);
    char localText[64], serverText[256];
    // Initialize gets local arrays, so longer text is cut to 63 and 255 characters.
    std::snprintf(localText, sizeof localText, "%s", local.c_str());
    std::snprintf(serverText, sizeof serverText, "%s", options.server.c_str());
    int result = client.Initialize(localText, serverText);
    server = serverText;
    if (result != 0)
        return {kExitFailure, "the client did not start (code " + std::to_string(result) +
                                         "); run with -vv to see the library's messages"};
    started = true;
    return {};
}

HostInfo ClientSession::Host() {
    // Zeroed first, so a call that fills nothing in reads as no server heard.
    HostInfo info{};
    client.GetHostInfo(&info);
    return info;
}

bool ClientSession::ServerAnswers() {
    if (ServerHeard()) return true;
    void* response = nullptr;
    int bytes = 0;
    // The content of the reply does not matter; only the no-reply code counts as silence.
    return client.Request("GetContextFrameRate", &response, &bytes) != kRequestNoReply;
}

std::string NoServerMessage(ClientSession& session) { return NoServerHelp(session.ServerAddress()); }

bool ServerAnswers(const CommonOptions& options) {
    ClientSession session;
    // A failed start also gives false, and the session's destructor stops the client on return.
    return session.Start(options, false).Ok() && session.ServerAnswers();
}

}  // namespace tools
