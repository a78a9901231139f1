// tirzel-dds: what its two sources (a live server, a capture file) share.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "bridge.h"
#include "client_session.h"
#include "dds_session.h"
#include "status_line.h"

namespace dds_bridge {

enum ExitCode {
    kExitOk = 0,
    kExitFailure = 1,
    kExitSetup = 2,  // bad option or address, no server, unusable DDS configuration
    kExitFile = 5,   // the capture cannot be read
};

struct Options {
    tools::CommonOptions common;
    std::string pcap;        // "" bridges the live server
    double speed = 1.0;      // capture playback
    double stallSeconds = 1.0;
    double serverWait = 3.0;  // for the server's first answer
    DdsOptions dds;
    BridgeOptions bridge;
};

// Messages go to standard error when their level (1 error, 2 warning,
// 3 info, 4 detail) is at most the level shown (2 + the count of -v).
void SetShownLevel(int level);
void Say(int level, const std::string& text);
// Says the text whatever the level: the start-up line, the stream coming back.
void Tell(const std::string& text);
// Says the text at level 1 and returns the code.
int Fail(int exitCode, const std::string& text);

bool StopRequested();

// The fields of the status line, most important first.
std::vector<std::string> StatusFields(const PublishCounts& counts, double rate, long failedWrites);

// Once a second, the status line (with -v, or on a terminal); at the end,
// what was published and held back.  Update and Finish run on one thread;
// WriteFailed may be called on any.
class Progress {
public:
    Progress(const Bridge& bridge, bool showStatus) : bridge(bridge), showStatus(showStatus) {}
    void WriteFailed() { failedWrites.fetch_add(1, std::memory_order_relaxed); }
    void Update();
    void Finish();

private:
    double Seconds() const;

    const Bridge& bridge;
    const bool showStatus;
    tools::StatusLine status{stderr};
    tools::StatusPace pace;
    std::atomic<long> failedWrites{0};
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

int RunLive(const Options& options, Bridge& bridge, Progress& progress);
int RunPcap(const Options& options, Bridge& bridge, Progress& progress);

}  // namespace dds_bridge
