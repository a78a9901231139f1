/*
 * Runs a TirzelLib client for the length of a command. Start resolves and checks the addresses
 * before it initializes the client, and returns the first problem as a CheckResult. Stop, which
 * the destructor also calls, exits the client only if Start succeeded, so calling it twice does no
 * harm.
 */
#include "client_session.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "exit_codes.h"
#include "library_messages.h"

namespace inspect {

ClientSession::~ClientSession() { Stop(); }

void ClientSession::Stop() {
    if (started) client.Exit();
    started = false;
}

tools::CheckResult ClientSession::Start(const CommonOptions& options, bool needStream) {
    tools::CheckResult check = tools::ResolveLocalAddress(options.local, &local);
    if (check.Ok()) check = tools::CheckServerAddress(options.server);
    if (check.Ok()) check = tools::CheckLocalAddressUsable(local);
    if (!check.Ok()) return check;
    // A data port that cannot be opened is fatal only to commands that need the stream; the others
    // go on with the library's messages quieted.
    tools::CheckResult stream = tools::CheckDataPortOpen(local);
    if (needStream && !stream.Ok()) return stream;

    // Without the data port the client still starts; its data thread's
    // complaint is beside the point for a command, so it is not shown.
    std::unique_ptr<tools::QuietMessages> quiet(stream.Ok() ? nullptr : new tools::QuietMessages);
    // Initialize takes writable buffers and may write the chosen addresses back, so it gets
    // copies, and server is read from the buffer afterwards.
    char localText[64], serverText[256];
    std::snprintf(localText, sizeof localText, "%s", local.c_str());
    std::snprintf(serverText, sizeof serverText, "%s", options.server.c_str());
    int result = client.Initialize(localText, serverText);
    server = serverText;
    if (result != 0)
        return {tools::kExitFailure, "the client did not start (code " + std::to_string(result) +
                                         "); run with -vv to see the library's messages"};
    started = true;
    return {};
}

HostInfo ClientSession::Host() {
    HostInfo info{};
    client.GetHostInfo(&info);
    return info;
}

std::string NoServerMessage(ClientSession& session) { return tools::NoServerHelp(session.ServerAddress()); }

}  // namespace inspect

namespace inspect {

// Hands the exit code back so that a caller can report and return in one statement.
int Failure(int exitCode, const std::string& message) {
    std::fprintf(stderr, "tirzel-inspect: %s\n", message.c_str());
    return exitCode;
}

}  // namespace inspect
