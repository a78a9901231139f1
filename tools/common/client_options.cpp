/*
 * Declares the command-line options that client programs share and runs the parse. The options are
 * bound to the caller's variables, which CLI11 fills during ParseCommandLine, so these must still
 * exist then.
 */
#include "client_options.h"

#include <cmath>
#include <cstdlib>

namespace inspect {

void AddClientOptions(CLI::App& app, tools::CommonOptions& common) {
    app.add_option("-l,--local", common.local, "this computer's address on the server's network")->capture_default_str();
    app.add_option("-s,--server", common.server, "the server's address or host name (default: the --local address)");
    app.add_flag("-v,--verbose", common.verbose, "show more of the library's messages (repeat for more)");
}

void AddCaptureOptions(CLI::App& app, const std::string& pcapHelp, std::string& file, double& speed, bool* loop) {
    CLI::Option* pcap = app.add_option("--pcap", file, pcapHelp);
    app.add_option("--speed", speed, "with --pcap: play the capture back this many times faster")
        ->check(NumberFrom(0.01, false, 1000, "times faster"))
        ->needs(pcap);
    if (loop) app.add_flag("--loop", *loop, "with --pcap: start again at the end")->needs(pcap);
}

CLI::Validator NumberFrom(double low, bool aboveLow, double high, const std::string& unit) {
    std::string range = CLI::detail::to_string(low);
    if (std::isfinite(high))
        range = "from " + range + " to " + CLI::detail::to_string(high);
    else
        range = aboveLow ? "more than " + range : range + " or more";
    range += " (" + unit + ")";
    // The lambda holds copies of the bounds and the text, since it runs during the parse, after
    // this function has returned.
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            char* end = nullptr;
            double value = std::strtod(text.c_str(), &end);
            // The whole text must be a finite number: "2x" stops at the x, and "nan" parses but is
            // not finite. Empty text needs its own test, as its end is already the terminator.
            bool number = !text.empty() && *end == '\0' && std::isfinite(value);
            if (number && (aboveLow ? value > low : value >= low) && value <= high) return "";
            return "must be " + range + ", not " + text;
        },
        range);
}

int ParseCommandLine(CLI::App& app, int argc, char** argv, int usageCode) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 prints the help or the error here; its own nonzero codes are replaced by
        // usageCode.
        return app.exit(e) == 0 ? 0 : usageCode;
    }
    return -1;
}

}  // namespace inspect
