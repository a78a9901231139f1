// The options that say where the client runs and which server it asks,
// shared by the programs that are TirzelLib clients.
#pragma once

#include <CLI/CLI.hpp>

#include "commands.h"

namespace inspect {

void AddClientOptions(CLI::App& app, CommonOptions& common);

}  // namespace inspect
