/*
 * Keeps a client supplied with current model definitions and reports stalls of the stream.
 * OnFrame, on the frame thread, only stores the arrival time, counts and raises a flag; Follow
 * polls these atomics on its own thread and does the slow work, the request and the messages,
 * there.
 */
#include "stream_follower.h"

#include <cstdio>
#include <memory>
#include <thread>

namespace tools {

void StreamFollower::OnFrame(const sFrameOfMocapData& frame) {
    Clock::time_point now = Clock::now();
    // Stored as a raw tick count, since the atomic holds an integer; SecondsSinceLastFrame turns
    // it back into a time point.
    lastFrame = now.time_since_epoch().count();
    ++frames;
    if (watch.ShouldAsk(frame, std::chrono::duration<double>(now.time_since_epoch()).count()))
        definitionsOutdated = true;
}

bool StreamFollower::WaitForServer(double seconds, const std::function<bool()>& stop) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (!session.ServerHeard() && frames == 0 && !stop()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

double StreamFollower::SecondsSinceLastFrame() const {
    return std::chrono::duration<double>(Clock::now() - Clock::time_point(Clock::duration(lastFrame.load()))).count();
}

// Asks for the definitions; true once the program took them.
bool StreamFollower::FetchDefinitions(const TakeDefinitions& take) {
    std::unique_ptr<sMocapModels, int (*)(sMocapModels*)> models(session.Client().GetBodyDefs(),
                                                                 TirzelHelper::FreeBodyDefs);
    // A failed request leaves the watch and the flag untouched, so Follow tries again later.
    if (!models) return false;
    watch.SetDefinitions(*models);
    definitionsOutdated = false;  // frames until now were held against the older definitions
    std::string said = take(*models);
    if (!said.empty()) say(3, said);
    return true;
}

void StreamFollower::Follow(double stallSeconds, const std::function<bool()>& stop, const TakeDefinitions& take,
                            const std::function<void()>& tick) {
    bool haveDefinitions = FetchDefinitions(take);
    bool stalled = false;
    auto nextTry = Clock::now() + std::chrono::seconds(1);
    // Starts the quiet time now; otherwise a stream without frames so far would look stalled since
    // the clock's epoch.
    lastFrame = Clock::now().time_since_epoch().count();
    while (!stop()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (tick) tick();
        double quiet = SecondsSinceLastFrame();
        if (!stalled && quiet >= stallSeconds) {
            stalled = true;
            char text[160];
            std::snprintf(text, sizeof text, "no frames from %s for %.1f s; still running, waiting for them",
                          session.ServerAddress().c_str(), quiet);
            say(2, text);
        } else if (stalled && quiet < stallSeconds) {
            stalled = false;
            // A restarted server may have other definitions, so they are fetched again even though
            // no frame has shown a mismatch.
            haveDefinitions = false;
            say(0, "frames are coming again");
        }
        // exchange reads and clears in one step, so a flag raised by the frame thread in between
        // is not lost.
        if (definitionsOutdated.exchange(false)) haveDefinitions = false;
        // At most one request a second, and none while stalled.
        if (!haveDefinitions && !stalled && Clock::now() >= nextTry) {
            haveDefinitions = FetchDefinitions(take);
            nextTry = Clock::now() + std::chrono::seconds(1);
        }
    }
}

}  // namespace tools
