// tirzel-dds: what its two sources (a live server, a capture file) share.
#pragma once

#include <string>

#include "bridge.h"
#include "client_session.h"
#include "dds_session.h"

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

int RunLive(const Options& options, Bridge& bridge);
int RunPcap(const Options& options, Bridge& bridge);

}  // namespace dds_bridge
