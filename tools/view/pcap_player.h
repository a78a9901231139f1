// Plays a capture file through a TirzelServer of this process, at the
// recorded pace (or --speed times faster), once or in a loop.  The viewer's
// own client receives it like any live stream, so a recorded session is
// shown exactly as it was streamed.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include <TirzelLib.h>

#include "net_checks.h"

namespace view {

struct PlayOptions {
    std::string file;
    double speed = 1.0;
    bool loop = false;
};

// Reads the whole capture once: a damaged record, a datagram for the group
// that is not a TirzelLib packet, or a capture without frames is an error
// that names the file and the record.
tools::CheckResult CheckCapture(const std::string& file, long* frames);

class PcapPlayer {
public:
    explicit PcapPlayer(PlayOptions options) : options(std::move(options)) {}
    ~PcapPlayer();
    PcapPlayer(const PcapPlayer&) = delete;
    PcapPlayer& operator=(const PcapPlayer&) = delete;

    // Starts the server on the local address; nothing is played yet.
    tools::CheckResult Start(const std::string& local);
    // Starts playing once the group is heard on this computer: until then a
    // short text goes to the group every few milliseconds, and the library
    // of the viewer's client reports each one it receives (which it does
    // once tools::InstallLibraryMessages has run).  Call it after the client
    // started, so that its first frame is not sent before the client joined.
    void Begin();
    void Stop();
    // True once the last pass ended (never while looping).
    bool Finished() const { return finished.load(); }
    // A send or read failure on the playing thread, "" if none.
    std::string Failure() const;

private:
    void Play();
    bool PlayOnce();
    void AwaitListener();

    PlayOptions options;
    TirzelServer server;
    std::string local;
    bool started = false;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> listenerHeard{false};
    mutable std::mutex failureMutex;
    std::string failure;
};

}  // namespace view
