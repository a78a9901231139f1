// The options of the programs that are TirzelLib clients: where the client
// runs and which server it asks, or which capture stands in for the
// server, and the parsing every such program does the same way.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "client_session.h"

namespace inspect {

void AddClientOptions(CLI::App& app, tools::CommonOptions& common);

// --pcap FILE (a capture that stands in for a live server) and --speed,
// which needs it; --loop too when `loop` is given.
void AddCaptureOptions(CLI::App& app, const std::string& pcapHelp, std::string& file, double& speed,
                       bool* loop = nullptr);

// A real number from `low` up (above `low` when `aboveLow`) to `high`, the
// unit named in the message; NaN and infinities are refused, which CLI11's
// own range checks let through or print in full.
CLI::Validator NumberFrom(double low, bool aboveLow, double high, const std::string& unit);

// Parses the command line.  Returns -1 when the program goes on; otherwise
// the code to exit with: 0 after --help or --version, `usageCode` after a
// mistake (the message is printed).
int ParseCommandLine(CLI::App& app, int argc, char** argv, int usageCode);

}  // namespace inspect
