// tirzel-osc: sends a TirzelLib stream as Open Sound Control to one or more
// receivers (creative-coding tools, sound and video software), from a live
// server or from a capture file.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <limits>

#include <CLI/CLI.hpp>

#include "client_options.h"
#include "exit_codes.h"
#include "library_messages.h"
#include "pcap.h"
#include "run.h"
#include "version.h"

namespace osc {
namespace {

// The handler only sets a flag of a type that a signal handler may write. The run loops poll it
// through StopRequested, so the session, the sockets and the closing report are handled by
// ordinary code after the loop ends.
volatile std::sig_atomic_t stopSignal = 0;
void OnSignal(int) { stopSignal = 1; }
int shownLevel = TZL_LEVEL_WARNING;

constexpr double kNoLimit = std::numeric_limits<double>::infinity();

// CLI11 keeps references to the fields of options and writes to them while parsing, so options
// must outlive app. The defaults in the help are read from the same fields here, so a default is
// changed in its struct and not in this function.
void AddOptions(CLI::App& app, Options& options) {
    inspect::AddClientOptions(app, options.common);
    inspect::AddCaptureOptions(app, "forward a capture written by tirzel-inspect record instead of a live server",
                               options.pcap, options.speed, &options.loop);
    app.add_option("--to", options.to, "a receiver as HOST:PORT; repeat it for several")->capture_default_str();
    app.add_option("--prefix", options.layout.prefix, "the addresses' first part: <prefix>/body/<name> ('' for none)")
        ->capture_default_str();
    app.add_flag("--z-up", options.layout.zUp,
                 "turn Y-up coordinates into Z-up (a quarter turn about X: x, y, z -> x, -z, y)");
    app.add_option("--rate-limit", options.rateLimit, "send at most this many frames per second (0: all)")
        ->check(inspect::NumberFrom(0, false, kNoLimit, "frames per second"));
    // A callback and not a bound bool, because the flag is the inverse of the field: giving it
    // clears bundles.
    app.add_flag("--no-bundle", [&options](std::int64_t) { options.layout.bundles = false; },
                 "send each message as a datagram of its own instead of one bundle per frame");
    app.add_option("--max-datagram", options.layout.maxDatagram,
                   "bytes a bundle may take before the frame is split over several")
        ->check(CLI::Range(kSmallestDatagram, tools::kMaxUdpPayload))
        ->capture_default_str();
    app.add_option("--stall", options.stallSeconds, "seconds without frames before saying the stream stopped")
        ->check(inspect::NumberFrom(0, true, kNoLimit, "seconds"))
        ->capture_default_str();
}

// The prefix and the receivers are checked before a socket is opened, so a mistyped command line
// ends with kExitUsage and a socket that cannot be set up with kExitNetwork. The comma in the
// returns prints the message first and then yields the exit code.
int Run(const Options& options) {
    std::string problem = PrefixProblem(options.layout.prefix);
    if (!problem.empty()) return Say(1, "--prefix " + options.layout.prefix + ": " + problem), tools::kExitUsage;
    std::vector<Receiver> parsed;
    for (const std::string& text : options.to) {
        parsed.emplace_back();
        problem = ParseReceiver(text, &parsed.back());
        if (!problem.empty()) return Say(1, problem), tools::kExitUsage;
    }
    Receivers receivers;
    problem = receivers.Open(parsed);
    if (!problem.empty()) return Say(1, problem), tools::kExitNetwork;
    // Progress keeps references to the two objects declared before it. Locals are destroyed in
    // reverse order, so keep this order of declaration.
    Forwarder forwarder(options.layout, options.rateLimit, receivers);
    Progress progress(forwarder, receivers, options.common.verbose > 0 || isatty(fileno(stderr)));
    return options.pcap.empty() ? RunLive(options, forwarder, progress) : RunPcap(options, forwarder, progress);
}

}  // namespace

std::string Destination(const Options& options) {
    std::string names;
    for (const std::string& to : options.to) names += (names.empty() ? "" : ", ") + to;
    const Layout& layout = options.layout;
    std::string prefix = layout.prefix.empty() ? "/" : layout.prefix;
    return names + " as OSC under " + prefix + " (" +
           (layout.bundles ? "a bundle per frame of at most " + std::to_string(layout.maxDatagram) + " bytes"
                           : "a datagram per message") +
           (layout.zUp ? ", turned to Z-up)" : ", axes as streamed)");
}

void SetShownLevel(int level) { shownLevel = level; }

void Say(int level, const std::string& text) {
    static const char* const kinds[] = {"", "error: ", "warning: ", "", ""};
    // One -v raises shownLevel from 2 to 3, which lets info through; detail, level 4, needs -v
    // twice.
    if (level > shownLevel) return;
    // A level outside 1 to 4 takes entry 4, which is blank, so the index stays within the table.
    std::fprintf(stderr, "tirzel-osc: %s%s\n", kinds[level >= 1 && level <= 4 ? level : 4], text.c_str());
}

void Tell(const std::string& text) { std::fprintf(stderr, "tirzel-osc: %s\n", text.c_str()); }

bool StopRequested() { return stopSignal != 0; }

}  // namespace osc

int main(int argc, char** argv) {
    osc::Options options;
    CLI::App app{"Sends a TirzelLib motion-capture stream as Open Sound Control: a bundle per frame with\n"
                 "<prefix>/frame, <prefix>/body/<name>, <prefix>/set/<name> and <prefix>/markers."};
    app.set_version_flag("--version", tools::VersionText("tirzel-osc"));
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return "tirzel-osc: error: " + std::string(e.what()) + " (see --help)\n";
    });
    osc::AddOptions(app, options);
    int exitCode = inspect::ParseCommandLine(app, argc, argv, tools::kExitUsage);
    // A negative result means that the program goes on; from 0 up it is the exit code to end with.
    if (exitCode >= 0) return exitCode;
    osc::SetShownLevel(TZL_LEVEL_WARNING + options.common.verbose);
    // The library's messages lag one -v behind the tool's own: none or one -v leaves them at
    // warnings, two add one level and three add two.
    tools::InstallLibraryMessages(TZL_LEVEL_WARNING + (options.common.verbose > 1 ? options.common.verbose - 1 : 0));
    std::signal(SIGINT, osc::OnSignal);
    std::signal(SIGTERM, osc::OnSignal);
    return osc::Run(options);
}
