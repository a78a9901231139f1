/*
 * Turns the counters of the forwarder and the receivers into the text a user reads while frames go
 * out and at the end. The source loops call Update over and over; each call collects the send
 * warnings that are due, while the status line waits for its own pace. Finish comes after
 * forwarding has ended, so its totals no longer change.
 */
#include <cstdio>

#include "run.h"

namespace osc {
namespace {

// How often a receiver that keeps failing is warned of again.
constexpr double kWarningInterval = 10.0;

}  // namespace

std::vector<std::string> StatusFields(const ForwardCounts& counts, double rate, long failedSends) {
    char hertz[32];
    std::snprintf(hertz, sizeof hertz, "%.1f Hz", rate);
    std::vector<std::string> fields{std::to_string(counts.forwarded) + " frames forwarded", hertz,
                                    "held back " + std::to_string(counts.late) + " late, " +
                                        std::to_string(counts.repeated) + " repeated"};
    // The fields from here on appear only when their count is above zero, which keeps the line
    // short in a normal run.
    if (failedSends > 0) fields.push_back(std::to_string(failedSends) + " sends failed");
    if (counts.rateLimited > 0) fields.push_back(std::to_string(counts.rateLimited) + " over the rate limit");
    if (counts.splitFrames > 0) fields.push_back(std::to_string(counts.splitFrames) + " split");
    return fields;
}

Progress::Progress(Forwarder& forwarder, Receivers& receivers, bool showStatus)
    : forwarder(forwarder), receivers(receivers), showStatus(showStatus) {}

double Progress::Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Progress::Update() {
    double now = Seconds();
    for (const std::string& line : receivers.Warnings(now, kWarningInterval)) {
        // The status line is ended first, so that the warning does not run into it.
        status.End();
        Say(2, line);
    }
    if (!pace.Due(now)) return;
    ForwardCounts counts = forwarder.Counts();
    double rate = pace.Rate(counts.forwarded, now);
    if (showStatus) status.Show(StatusFields(counts, rate, receivers.Failures()));
}

void Progress::Finish() {
    status.End();
    // An interval of 0 lifts the wait: failures since a warning 4 seconds ago are still told
    // before the program ends.
    for (const std::string& line : receivers.Warnings(Seconds(), 0)) Say(2, line);
    ForwardCounts counts = forwarder.Counts();
    Say(3, "forwarded " + std::to_string(counts.forwarded) + " of " + std::to_string(counts.received) +
               " frames in " + std::to_string(counts.datagrams) + " datagrams (" + std::to_string(counts.splitFrames) +
               " frames split); held back " + std::to_string(counts.late) + " late and " +
               std::to_string(counts.repeated) + " repeated" +
               (counts.rateLimited > 0 ? ", " + std::to_string(counts.rateLimited) + " over the rate limit" : ""));
}

}  // namespace osc
