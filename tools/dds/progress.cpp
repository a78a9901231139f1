/*
 * Turns the bridge's counters and the number of failed writes into what the user reads: a status
 * line while frames flow, and totals at the end. Update and Finish each take their own snapshot
 * from bridge.Counts(), and both read the atomic failure count that other threads may raise.
 * Finish closes the status line, so it belongs after the last Update.
 */
#include <cstdio>

#include "run.h"

namespace dds_bridge {

std::vector<std::string> StatusFields(const PublishCounts& counts, double rate, long failedWrites) {
    char hertz[32];
    std::snprintf(hertz, sizeof hertz, "%.1f Hz", rate);
    std::vector<std::string> fields{std::to_string(counts.published) + " frames published", hertz,
                                    "held back " + std::to_string(counts.late) + " late, " +
                                        std::to_string(counts.repeated) + " repeated"};
    // These two fields appear only when their counts are above zero; otherwise the line has three
    // fields.
    if (failedWrites > 0) fields.push_back(std::to_string(failedWrites) + " not fully written");
    if (counts.rateLimited > 0) fields.push_back(std::to_string(counts.rateLimited) + " over the rate limit");
    return fields;
}

double Progress::Seconds() const {
    // The steady clock keeps the pace and the rate unaffected when the system time is changed.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Progress::Update() {
    double now = Seconds();
    // Callers may call this after every packet: the counters are fetched only when an update is
    // due.
    if (!pace.Due(now)) return;
    PublishCounts counts = bridge.Counts();
    double rate = pace.Rate(counts.published, now);
    if (showStatus) status.Show(StatusFields(counts, rate, failedWrites.load(std::memory_order_relaxed)));
}

void Progress::Finish() {
    // Ended first, so that the totals are not printed onto the status line.
    status.End();
    PublishCounts counts = bridge.Counts();
    Say(TZL_LEVEL_INFO, "published " + std::to_string(counts.published) + " of " + std::to_string(counts.received) +
                            " frames; held back " + std::to_string(counts.late) + " late and " +
                            std::to_string(counts.repeated) + " repeated" +
                            (counts.rateLimited > 0 ? ", " + std::to_string(counts.rateLimited) +
                                                          " over the rate limit" : ""));
    long failed = failedWrites.load(std::memory_order_relaxed);
    if (failed > 0) Say(TZL_LEVEL_WARNING, std::to_string(failed) + " frames were not fully written to DDS");
}

}  // namespace dds_bridge
