// The options that say where the client runs and which server it asks,
// shared by the programs that are TirzelLib clients.
#pragma once

#include <CLI/CLI.hpp>

#include "client_session.h"

namespace inspect {

void AddClientOptions(CLI::App& app, tools::CommonOptions& common);

}  // namespace inspect
