// What a program that passes a live stream on (the DDS bridge, the OSC
// sender) does beside handling each frame: it waits for the server's first
// answer, asks for the model definitions (again when a frame names what they
// lack, and when the stream comes back, as a restarted server may have new
// ones) and says once when the stream stops and once when it comes back.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include <TirzelLib.h>

#include "client_session.h"
#include "definitions_watch.h"

namespace tools {

class StreamFollower {
public:
    // Says a line: level 2 a warning, 3 info, 0 whatever the level shown.
    using Say = std::function<void(int level, const std::string& text)>;
    // Takes definitions just received; returns what to say about them at
    // level 3 ("" for nothing).  Called on the thread that runs Follow.
    using TakeDefinitions = std::function<std::string(const sMocapModels& models)>;

    StreamFollower(ClientSession& session, Say say) : session(session), say(std::move(say)) {}

    // Called on the client's frame thread for every frame, after the
    // program handled it.
    void OnFrame(const sFrameOfMocapData& frame);
    // True once the server answered or a frame arrived; false after
    // `seconds` or when `stop` says so.
    bool WaitForServer(double seconds, const std::function<bool()>& stop);
    // Follows the stream until `stop` says so, calling `tick` every 50 ms.
    void Follow(double stallSeconds, const std::function<bool()>& stop, const TakeDefinitions& take,
                const std::function<void()>& tick);
    long Frames() const { return frames; }

private:
    using Clock = std::chrono::steady_clock;
    bool FetchDefinitions(const TakeDefinitions& take);
    double SecondsSinceLastFrame() const;

    ClientSession& session;
    Say say;
    std::atomic<long> frames{0};
    std::atomic<Clock::rep> lastFrame{0};  // steady-clock ticks of the latest frame
    DefinitionsWatch watch;
    std::atomic<bool> definitionsOutdated{false};  // set on the frame thread, taken by Follow
};

}  // namespace tools
