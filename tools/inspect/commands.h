// The inspector's subcommands.  Each returns the program's exit code.
#pragma once

#include <string>

#include "client_session.h"

namespace inspect {

using tools::ClientSession;
using tools::CommonOptions;
using tools::NoServerMessage;
using tools::ServerAnswers;

struct ListenOptions {
    bool json = false;
    double duration = 0;  // seconds; 0 runs until interrupted
    long frames = 0;      // stop after this many; 0 never
};

struct RecordOptions {
    std::string file;
    double duration = 0;
    long frames = 0;
    bool allSenders = false;
};

struct ReplayOptions {
    std::string file;
    double speed = 1.0;
    bool loop = false;  // start again at the end until interrupted
};

struct ExportOptions {
    std::string file;
    std::string format;             // "csv" or "trc"
    std::string out;                // empty: standard output
    std::string streamUnits = "m";  // what the stream's positions are in: m, cm or mm
    std::string units;              // what the table's are in; empty: the stream's
    double rate = 0;                // frames per second of the frame clock; 0: fitted to the capture
    std::string time = "frames";    // the time column: "frames" (the frame clock) or "arrival"
    int segment = 0;                // the part of a broken numbering to export, from 1; 0: the first, said on stderr
    double maxJump = 10;            // seconds the numbering may run ahead of the arrival times in one step
};

int RunPing(const CommonOptions& common, bool json);
int RunListen(const CommonOptions& common, const ListenOptions& options);
int RunModels(const CommonOptions& common, bool json);
int RunFrame(const CommonOptions& common, bool json);
int RunRequest(const CommonOptions& common, const std::string& command, bool json);
int RunRecord(const CommonOptions& common, const RecordOptions& options);
int RunReplay(const CommonOptions& common, const ReplayOptions& options);
int RunExport(const ExportOptions& options);

// Set by SIGINT and SIGTERM; long-running subcommands stop when they see it.
bool StopRequested();
void InstallStopSignals();

// Prints "tirzel-inspect: <message>" on standard error and returns the code.
int Failure(int exitCode, const std::string& message);
inline int Failure(const tools::CheckResult& check) { return Failure(check.exitCode, check.message); }
// Prints "tirzel-inspect: <message>" on standard error, for a run that goes on.
void Note(const std::string& message);

}  // namespace inspect
