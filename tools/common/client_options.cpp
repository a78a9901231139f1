#include "client_options.h"

namespace inspect {

void AddClientOptions(CLI::App& app, tools::CommonOptions& common) {
    app.add_option("-l,--local", common.local, "this computer's address on the server's network")->capture_default_str();
    app.add_option("-s,--server", common.server, "the server's address or host name (default: the --local address)");
    app.add_flag("-v,--verbose", common.verbose, "show more of the library's messages (repeat for more)");
}

}  // namespace inspect
