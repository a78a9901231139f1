/*
 * Registers the local, server and verbose options on a CLI11 app, which fills the caller's
 * CommonOptions during parsing, so that object must still exist then.
 */
#include "client_options.h"

namespace inspect {

void AddClientOptions(CLI::App& app, CommonOptions& common) {
    app.add_option("-l,--local", common.local, "this computer's address on the server's network (default: its first)");
    app.add_option("-s,--server", common.server, "the server's address or host name (default: this computer)");
    app.add_flag("-v,--verbose", common.verbose, "show more of the library's messages (repeat for more)");
}

}  // namespace inspect
