// tirzel-dds: publishes a TirzelLib stream to DDS with ROS 2 types and topic
// names, from a live server or from a capture file.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <unistd.h>

#include <CLI/CLI.hpp>

#include "body_names.h"
#include "client_options.h"
#include "library_messages.h"
#include "run.h"
#include "utf8.h"
#include "version.h"

namespace dds_bridge {
namespace {

// sig_atomic_t is the integer type a signal handler may portably write, so the handler does no
// more than set this flag. The loops poll it through StopRequested, and all shutdown work then
// runs in ordinary code.
volatile std::sig_atomic_t stopSignal = 0;
void OnSignal(int) { stopSignal = 1; }
// Holds until main has parsed the command line and calls SetShownLevel; up to then errors and
// warnings get through and info does not.
int shownLevel = TZL_LEVEL_WARNING;

using inspect::NumberFrom;

constexpr double kNoLimit = std::numeric_limits<double>::infinity();

// Each option is bound to a field by reference, so options must outlive the parse.
// capture_default_str reads the field at this point, which makes the struct's initialisers the
// defaults shown in the help.
void AddOptions(CLI::App& app, Options& options) {
    inspect::AddClientOptions(app, options.common);
    inspect::AddCaptureOptions(app, "publish a capture written by tirzel-inspect record instead of a live server",
                               options.pcap, options.speed);
    // With the standard RTPS port mapping, domain d starts at port 7400 + 250 * d: 232 gives
    // 65400, while 233 would give 65650, beyond the last port, 65535.
    app.add_option("--domain", options.dds.domain, "DDS domain ID (default: ROS_DOMAIN_ID, else 0)")
        ->check(CLI::Range(0, 232));
    app.add_option("--prefix", options.bridge.prefix, "topic prefix: rt/<prefix>/<body>/pose ('' for none)")
        ->capture_default_str();
    app.add_option("--frame-id", options.bridge.frameId, "header.frame_id of every message")->capture_default_str();
    app.add_option("--rate-limit", options.bridge.rateLimit, "publish at most this many frames per second (0: all)")
        ->check(NumberFrom(0, false, kNoLimit, "frames per second"));
    app.add_flag("--z-up", options.bridge.zUp,
                 "turn Y-up coordinates into ROS's Z-up (a quarter turn about X: x, y, z -> x, -z, y)");
    app.add_option("--marker-size", options.bridge.markerSize, "sphere diameter in the marker array (stream units)")
        ->check(NumberFrom(0, true, kNoLimit, "stream units"))
        ->capture_default_str();
    app.add_option("--config", options.dds.configFile,
                   "Cyclone DDS configuration file: interfaces, unicast peers (default: CYCLONEDDS_URI)");
    app.add_flag("--reliable", options.dds.stream.reliable, "send poses and markers reliably (default: best effort)");
    app.add_option("--depth", options.dds.stream.depth, "history depth of poses and markers")
        ->check(CLI::Range(1, 10000))
        ->capture_default_str();
    app.add_option("--stall", options.stallSeconds, "seconds without frames before saying the stream stopped")
        ->check(NumberFrom(0, true, kNoLimit, "seconds"))
        ->capture_default_str();
}

// The checks on the text options come first, so that a bad one is reported before DDS is opened.
// An empty problem means success at each step. The session is declared before the bridge, and the
// bridge before its progress, so they are destroyed in reverse and none outlives what it refers
// to.
int Run(Options& options) {
    std::string problem = tools::PrefixProblem(options.bridge.prefix);
    if (!problem.empty()) return Fail(kExitSetup, "--prefix " + options.bridge.prefix + ": " + problem);
    if (options.bridge.frameId.empty()) return Fail(kExitSetup, "--frame-id must not be empty");
    if (!IsUtf8(options.bridge.frameId.c_str())) return Fail(kExitSetup, "--frame-id must be UTF-8 text");
    // getenv gives null when the variable is unset. The domain has to be settled here because
    // session.Open takes it from options.dds.
    problem = ResolveDomain(std::getenv("ROS_DOMAIN_ID"), &options.dds.domain);
    if (!problem.empty()) return Fail(kExitSetup, problem);
    options.bridge.warn = [](const std::string& text) { Say(TZL_LEVEL_WARNING, text); };
    DdsSession session;
    problem = session.Open(options.dds);
    if (!problem.empty()) return Fail(kExitSetup, problem);
    Bridge bridge(session, options.bridge);
    problem = bridge.Start();
    if (!problem.empty()) return Fail(kExitSetup, problem);
    // stderr is tested rather than stdout because the status line is written there.
    Progress progress(bridge, options.common.verbose > 0 || isatty(fileno(stderr)));
    return options.pcap.empty() ? RunLive(options, bridge, progress) : RunPcap(options, bridge, progress);
}

}  // namespace

void SetShownLevel(int level) { shownLevel = level; }

// A message passes when its level is at most shownLevel: after one -v that is 3, so info appears
// and detail does not. A level outside 1 to 4 that passes takes the entry at 4 and is printed
// without a label, which keeps the index within the array.
void Say(int level, const std::string& text) {
    static const char* const kinds[] = {"", "error: ", "warning: ", "", ""};
    if (level > shownLevel) return;
    std::fprintf(stderr, "tirzel-dds: %s%s\n", kinds[level >= 1 && level <= 4 ? level : 4], text.c_str());
}

void Tell(const std::string& text) { std::fprintf(stderr, "tirzel-dds: %s\n", text.c_str()); }

int Fail(int exitCode, const std::string& text) {
    Say(TZL_LEVEL_ERROR, text);
    return exitCode;
}

bool StopRequested() { return stopSignal != 0; }

}  // namespace dds_bridge

int main(int argc, char** argv) {
    dds_bridge::Options options;
    CLI::App app{"Publishes a TirzelLib motion-capture stream to DDS with ROS 2 types and topics:\n"
                 "rt/<prefix>/<body>/pose, rt/tf, rt/<prefix>/markers, rt/<prefix>/model_definitions."};
    app.set_version_flag("--version", tools::VersionText("tirzel-dds"));
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return "tirzel-dds: error: " + std::string(e.what()) + " (see --help)\n";
    });
    dds_bridge::AddOptions(app, options);
    int exitCode = inspect::ParseCommandLine(app, argc, argv, dds_bridge::kExitSetup);
    // A negative result means carry on; 0 or more is the code to exit with, so 0 also ends the
    // program here.
    if (exitCode >= 0) return exitCode;
    dds_bridge::SetShownLevel(TZL_LEVEL_WARNING + options.common.verbose);
    // The library's messages lag one -v behind the tool's own: with none, one, two and three -v
    // the tool shows levels 2, 3, 4 and 5, the library 2, 2, 3 and 4.
    tools::InstallLibraryMessages(TZL_LEVEL_WARNING + (options.common.verbose > 1 ? options.common.verbose - 1 : 0));
    std::signal(SIGINT, dds_bridge::OnSignal);
    std::signal(SIGTERM, dds_bridge::OnSignal);
    return dds_bridge::Run(options);
}
