// tirzel-osc: what its two sources (a live server, a capture file) share.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "client_session.h"
#include "forwarder.h"
#include "receivers.h"
#include "status_line.h"

namespace osc {

struct Options {
    tools::CommonOptions common;
    std::vector<std::string> to{kDefaultReceiver};
    Layout layout;
    double rateLimit = 0;  // frames per second at most; 0: every frame
    std::string pcap;      // "" forwards the live server
    double speed = 1.0;
    bool loop = false;
    double stallSeconds = 1.0;
    double serverWait = 3.0;  // for the server's first answer
};

// Messages go to standard error when their level (1 error, 2 warning,
// 3 info, 4 detail) is at most the level shown (2 + the count of -v).
void SetShownLevel(int level);
void Say(int level, const std::string& text);
// Says the text whatever the level: the start-up line, the stream coming back.
void Tell(const std::string& text);
bool StopRequested();

// Once a second: the warnings of failed sends, and the status line on a
// terminal or with -v.  Called from the main thread.
class Progress {
public:
    Progress(Forwarder& forwarder, Receivers& receivers, bool showStatus);
    void Update();
    // Ends the status line and says what was forwarded and held back.
    void Finish();

private:
    double Seconds() const;

    Forwarder& forwarder;
    Receivers& receivers;
    tools::StatusLine status{stderr};
    tools::StatusPace pace;
    const bool showStatus;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// The fields of the status line, most important first.
std::vector<std::string> StatusFields(const ForwardCounts& counts, double rate, long failedSends);

// Where the datagrams go and how, for the start-up line.
std::string Destination(const Options& options);

int RunLive(const Options& options, Forwarder& forwarder, Progress& progress);
int RunPcap(const Options& options, Forwarder& forwarder, Progress& progress);

}  // namespace osc
