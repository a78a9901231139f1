// Plays a capture file into the viewer: every recorded frame for the group
// is decoded with the library's codec and handed to the feed at the
// recorded pace (or --speed times faster), once or in a loop; recorded
// model definitions are published as the server's.  No socket is opened,
// so a replay needs no network, no free port and no privilege.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <TirzelLib.h>

#include "frame_feed.h"
#include "net_checks.h"
#include "server_watch.h"

namespace view {

struct PlayOptions {
    std::string file;
    double speed = 1.0;
    bool loop = false;
};

// What a capture holds, found by reading it once.
struct CaptureSummary {
    long frames = 0;      // frames sent to the group
    double seconds = 0;   // from the first frame to the last, as recorded
};

// Reads the whole capture once: a damaged record, a datagram for the group
// that is not a TirzelLib packet, or a capture without frames is an error
// that names the file and the record.
tools::CheckResult CheckCapture(const std::string& file, CaptureSummary* summary);

// The description of a replay: no server, the up axis assumed, the
// recorded definitions (null until the replay reached them).
nlohmann::json ReplayInfo(const std::string& source, const nlohmann::json& models);

class PcapPlayer {
public:
    PcapPlayer(PlayOptions options, FrameFeed& feed, InfoBoard& board, std::string source);
    ~PcapPlayer();
    PcapPlayer(const PcapPlayer&) = delete;
    PcapPlayer& operator=(const PcapPlayer&) = delete;

    // Checks the capture, publishes the replay's description and starts
    // playing on a thread of its own: Prepare, then Begin.
    tools::CheckResult Start();
    // Checks the capture and publishes the replay's description and its
    // position before the first frame.
    tools::CheckResult Prepare();
    // Starts playing, after Prepare succeeded; once.
    void Begin();
    void Stop();
    // True once the last pass ended (never while looping).
    bool Finished() const { return finished.load(); }
    // A read failure on the playing thread, "" if none.
    std::string Failure() const;

private:
    void Play();
    bool PlayOnce(long pass);
    void ShowModels(const sPacket& packet);
    void ShowPosition(long pass, long frame, double seconds, bool ended);

    PlayOptions options;
    FrameFeed& feed;
    InfoBoard& board;
    std::string source;
    CaptureSummary capture;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> finished{false};
    mutable std::mutex failureMutex;
    std::string failure;
};

}  // namespace view
