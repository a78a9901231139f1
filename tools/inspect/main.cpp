// tirzel-inspect: looks at a live stream from the command line.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <TirzelLib.h>

#include "client_options.h"
#include "commands.h"
#include "exit_codes.h"
#include "library_messages.h"
#include "version.h"

namespace inspect {
namespace {

// volatile sig_atomic_t is a type that a signal handler may write while the normal flow of the
// program reads it.
volatile std::sig_atomic_t stopSignal = 0;
// Only sets the flag, because printing, allocating or locking is not allowed inside a signal
// handler.
void OnSignal(int) { stopSignal = 1; }

}  // namespace

// The flag is never cleared, so once a stop is requested each nested loop that asks sees it, such
// as a replay pass and the loop over passes around it.
bool StopRequested() { return stopSignal != 0; }

// Replaces the default action, which would end the process at once, so that running commands can
// leave their loops and finish in order.
void InstallStopSignals() {
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
}

// Hands the code back so that a caller can report and leave in one statement: return Failure(code,
// message).
int Failure(int exitCode, const std::string& message) {
    Note(message);
    return exitCode;
}

void Note(const std::string& message) {
    // Messages go to standard error so that they do not mix with JSON or a table on standard
    // output.
    std::fprintf(stderr, "tirzel-inspect: %s\n", message.c_str());
    std::fflush(stderr);
}

}  // namespace inspect

namespace {

using inspect::CommonOptions;

// The app owns the subcommand, so the returned pointer is valid only as long as the app is.
CLI::App* AddSubcommand(CLI::App& app, const std::string& name, const std::string& help) {
    CLI::App* sub = app.add_subcommand(name, help);
    sub->fallthrough();  // the common options may follow the subcommand too
    return sub;
}

// CLI11 keeps references to the two variables and writes them during parsing, so they must outlive
// the parse. Without the options they keep the value they came with.
void AddStopOptions(CLI::App* sub, double* duration, long* frames) {
    sub->add_option("-d,--duration", *duration, "stop after this many seconds (0: at Ctrl-C)")
        ->check(CLI::NonNegativeNumber);
    sub->add_option("-n,--frames", *frames, "stop after this many frames (0: no limit)")->check(CLI::NonNegativeNumber);
}

// A word that names no subcommand reads better as such than as a missing one.
int ParseFailure(CLI::App& app, const CLI::ParseError& error) {
    std::vector<std::string> extras = app.remaining();
    // An extra that starts with a dash is an unknown option, not a mistyped subcommand, and is
    // left to CLI11's own message, as is a call with no words at all.
    if (app.get_subcommands().empty() && !extras.empty() && extras.front().rfind("-", 0) != 0) {
        std::fprintf(stderr, "tirzel-inspect: unknown subcommand \"%s\"; choose one of: ping, listen, models, "
                             "frame, request, record, replay, export (--help explains them)\n",
                     extras.front().c_str());
        return tools::kExitUsage;
    }
    // exit() prints the help, the version or the error. It returns 0 for --help and --version,
    // which also arrive as exceptions; the various other codes of CLI11 become the one usage code.
    int code = app.exit(error);
    return code == 0 ? tools::kExitOk : tools::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    // These structs carry the defaults. The options below are bound to their fields, so parsing
    // fills them in place and an option left out keeps its default.
    CommonOptions common;
    inspect::ListenOptions listen;
    inspect::RecordOptions record;
    inspect::ReplayOptions replay;
    inspect::ExportOptions exportOptions;
    // ping, models, frame and request can share this flag because just one subcommand is accepted
    // per run; listen has its own in its options.
    bool json = false;
    std::string requestText;

    CLI::App app{"Inspects a TirzelLib motion-capture stream: ping the server, watch its frames,\n"
                 "ask for model definitions, record the stream to a pcap file, replay it and\n"
                 "export it as a table."};
    // Exactly one subcommand must be given; the chain of tests at the end relies on it.
    app.require_subcommand(1);
    app.set_version_flag("--version", tools::VersionText("tirzel-inspect"));
    inspect::AddClientOptions(app, common);

    CLI::App* ping = AddSubcommand(app, "ping", "show the server's name, version, host and round trip");
    ping->add_flag("--json", json, "print one JSON object");
    CLI::App* listenCmd = AddSubcommand(app, "listen", "show live frames: rate, gaps, datagram sizes");
    listenCmd->add_flag("--json", listen.json, "print one JSON object per frame");
    AddStopOptions(listenCmd, &listen.duration, &listen.frames);
    CLI::App* models = AddSubcommand(app, "models", "show the server's model definitions");
    models->add_flag("--json", json, "print one JSON object");
    CLI::App* frame = AddSubcommand(app, "frame", "show the server's current frame");
    frame->add_flag("--json", json, "print one JSON object");
    CLI::App* request = AddSubcommand(app, "request", "send a text command, e.g. GetContextFrameRate");
    request->add_option("text", requestText, "the command")->required();
    request->add_flag("--json", json, "print one JSON object");
    CLI::App* recordCmd = AddSubcommand(app, "record", "write the stream's datagrams to a pcap file");
    recordCmd->add_option("file", record.file, "the pcap file to write")->required();
    AddStopOptions(recordCmd, &record.duration, &record.frames);
    recordCmd->add_flag("--all-senders", record.allSenders, "keep datagrams from every sender, not only the server");
    CLI::App* replayCmd = AddSubcommand(app, "replay", "multicast a recorded stream as a server would");
    replayCmd->add_option("file", replay.file, "a pcap file written by record")->required();
    // The lower bound keeps out zero and negative speeds, with which no pace could be scaled.
    replayCmd->add_option("--speed", replay.speed, "play back this many times faster")->check(CLI::Range(0.01, 1000.0));
    replayCmd->add_flag("--loop", replay.loop, "start again at the end, until interrupted");

    CLI::App* exportCmd = AddSubcommand(app, "export", "write a capture's frames as a CSV or TRC table");
    exportCmd->add_option("file", exportOptions.file, "a pcap file written by record")->required();
    exportCmd->add_option("--format", exportOptions.format, "csv: every body and marker; trc: the markers")
        ->required()
        ->check(CLI::IsMember({"csv", "trc"}));
    exportCmd->add_option("--out", exportOptions.out, "the file to write (default: standard output)");
    exportCmd->add_option("--stream-units", exportOptions.streamUnits, "what the stream's positions are in")
        ->check(CLI::IsMember({"m", "cm", "mm"}));
    // Checks run only on values that are given, so the empty default passes and keeps its meaning
    // of "the stream's units".
    exportCmd->add_option("--units", exportOptions.units, "what the table's positions are in (default: the stream's)")
        ->check(CLI::IsMember({"m", "cm", "mm"}));
    // Zero is refused on the command line although it is the default, so a rate of 0 reaches the
    // export only when the option is left out.
    exportCmd->add_option("--rate", exportOptions.rate, "frames per second of the frame clock (default: fitted)")
        ->check(CLI::PositiveNumber);
    exportCmd->add_option("--time", exportOptions.time, "frames: (frame - first) / rate; arrival: when each arrived")
        ->check(CLI::IsMember({"frames", "arrival"}));
    // Parts count from 1. A typed 0 is refused, so 0 means that no part was chosen.
    exportCmd->add_option("--segment", exportOptions.segment,
                          "where the numbering goes back or jumps ahead: which part to export (default 1)")
        ->check(CLI::PositiveNumber);
    exportCmd->add_option("--max-jump", exportOptions.maxJump,
                          "seconds the numbering may run ahead of the arrival times before a new part starts")
        ->check(CLI::PositiveNumber);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return ParseFailure(app, e);
    }
    // With verbose at 0 the library reports at its warning level; a higher value raises the level
    // by that much.
    tools::InstallLibraryMessages(TZL_LEVEL_WARNING + common.verbose);
    // Done before any subcommand starts, so that a Ctrl-C early in its work is already seen as a
    // stop request.
    inspect::InstallStopSignals();
    if (ping->parsed()) return inspect::RunPing(common, json);
    if (listenCmd->parsed()) return inspect::RunListen(common, listen);
    if (models->parsed()) return inspect::RunModels(common, json);
    if (frame->parsed()) return inspect::RunFrame(common, json);
    if (request->parsed()) return inspect::RunRequest(common, requestText, json);
    if (recordCmd->parsed()) return inspect::RunRecord(common, record);
    // Gets no common options: an export works on its file and its own options.
    if (exportCmd->parsed()) return inspect::RunExport(exportOptions);
    // Needs no test, since parsing accepted exactly one subcommand and the others are ruled out
    // above. A new subcommand needs its own line before this one, or it would run as a replay.
    return inspect::RunReplay(common, replay);
}
