/*
 * Keeps a description of the live server up to date on a board that other threads read. A polling
 * thread wakes at least every half second, or sooner when a frame names something unknown, asks
 * the server for what is still missing and publishes the result. The frame thread only raises a
 * flag under the wake mutex; the requests run on the polling thread with that mutex released. The
 * board has its own mutex and counts changes, so readers can tell a new description by its
 * revision.
 */
#include "server_watch.h"

#include <chrono>
#include <cstring>

#include <TirzelLib.h>

#include "frame_json.h"

namespace view {
namespace {

using nlohmann::json;

constexpr auto kPoll = std::chrono::milliseconds(500);
constexpr double kStreamStopped = 1.0;  // seconds without frames after which the models are asked again

std::string VersionText(const unsigned char version[4]) {
    return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." + std::to_string(version[2]) + "." +
           std::to_string(version[3]);
}

// s_addr is in network byte order, so its bytes in memory are already in printed order on any
// machine.
std::string AddressText(const in_addr& address) {
    char text[32];
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&address.s_addr);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

}  // namespace

void InfoBoard::Publish(const json& next) {
    std::lock_guard<std::mutex> lock(mutex);
    // The watch publishes in every round, mostly the same content; without this test the revision
    // would rise each time and readers would see changes that are none.
    if (next == info) return;
    info = next;
    ++revision;
}

json InfoBoard::Info() {
    std::lock_guard<std::mutex> lock(mutex);
    return info;
}

long InfoBoard::Revision() {
    std::lock_guard<std::mutex> lock(mutex);
    return revision;
}

std::string UpAxisName(int result, const void* response, int bytes) {
    if (result != 0 || !response || bytes != 4) return "";
    const unsigned char* b = static_cast<const unsigned char*>(response);
    // The answer is read as little-endian: bytes 2, 0, 0, 0 give 2, "Z". The top byte is made
    // unsigned before the shift so it cannot overflow an int; four 0xFF bytes give -1, which the
    // range test turns into "".
    int32_t axis = static_cast<int32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
    static const char* const names[] = {"X", "Y", "Z"};
    return axis >= 0 && axis < 3 ? names[axis] : "";
}

ServerWatch::ServerWatch(tools::ClientSession& session, FrameFeed& feed, InfoBoard& board, std::string source)
    : session(session), feed(feed), board(board), source(std::move(source)) {}

ServerWatch::~ServerWatch() { Stop(); }

void ServerWatch::Start() {
    // Puts a first description on the board before the thread runs, so no lock is needed for the
    // fields it reads.
    PublishInfo();
    thread = std::thread(&ServerWatch::Run, this);
}

void ServerWatch::Stop() {
    {
        // The flag changes under the mutex so that the thread cannot test it, miss the change and
        // then sleep through the notification.
        std::lock_guard<std::mutex> lock(wakeMutex);
        stopping = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
}

void ServerWatch::OnFrame(const sFrameOfMocapData& frame) {
    // Runs for each frame, so the usual case returns before taking the lock.
    if (!definitions.ShouldAsk(frame, feed.Now())) return;
    std::lock_guard<std::mutex> lock(wakeMutex);
    definitionsChanged = true;
    wake.notify_all();
}

void ServerWatch::Run() {
    bool streamWasStopped = false;
    std::unique_lock<std::mutex> lock(wakeMutex);
    for (;;) {
        wake.wait_for(lock, kPoll, [this] { return stopping || definitionsChanged; });
        if (stopping) return;
        // Taken and cleared under the lock; a frame that raises the flag during the requests below
        // is kept for the next round.
        bool changed = definitionsChanged;
        definitionsChanged = false;
        // The requests may wait for the server, and OnFrame and Stop must not wait with them.
        lock.unlock();
        json stats = feed.Stats();
        // A value that is not a number counts as not streaming.
        bool streaming = stats["sinceLastFrame"].is_number() && stats["sinceLastFrame"].get<double>() < kStreamStopped;
        // A server that comes back may describe other models.
        if (streaming && streamWasStopped) models = nullptr;
        // After 1.2 s of silence this becomes true; the next round that sees frames drops the
        // models, and AskServer fetches them again.
        streamWasStopped = !streaming;
        if (session.ServerHeard() || streaming) AskServer(changed);
        PublishInfo();
        lock.lock();
    }
}

// The definitions held stay shown until new ones arrive.
void ServerWatch::AskServer(bool askAgain) {
    TirzelClient& client = session.Client();
    if (models.is_null() || askAgain) {
        // Without an answer `models` is left as it was: null is asked for again next round, older
        // definitions stay shown.
        if (sMocapModels* defs = client.GetBodyDefs()) {
            models = inspect::ModelsToJson(*defs)["models"];
            definitions.SetDefinitions(*defs);
            // The library allocated the definitions; they are freed only after both uses above.
            TirzelHelper::FreeBodyDefs(defs);
        }
    }
    if (!upAxisAnswered) {
        void* response = nullptr;
        int bytes = 0;
        int result = client.Request("GetUpAxis", &response, &bytes);
        upAxis = UpAxisName(result, response, bytes);
        // Any other result leaves this false, so the question is repeated in the next round.
        upAxisAnswered = result == 0 || result == 6;  // 6: the server does not know the command
    }
}

void ServerWatch::PublishInfo() {
    HostInfo host = session.Host();
    json server = {{"heard", host.bAutoConnected != 0},
                   {"address", session.ServerAddress()},
                   {"name", nullptr},
                   {"version", nullptr},
                   {"hostName", nullptr}};
    if (host.bAutoConnected) {
        // strnlen keeps the read inside the array when the name fills it without a terminator.
        server["name"] = std::string(host.hostAppName, strnlen(host.hostAppName, sizeof host.hostAppName));
        server["version"] = VersionText(host.hostAppVersion);
        server["hostName"] = std::string(host.hostName, strnlen(host.hostName, sizeof host.hostName));
        server["address"] = AddressText(host.hostAddress);
    }
    // "server": the answer to GetUpAxis, which this library's servers
    // give as Y whatever the scene; "assumed": no answer, Y is a guess.
    board.Publish({{"source", source},
                   {"replay", false},
                   {"server", server},
                   {"upAxis", upAxis.empty() ? "Y" : upAxis},
                   {"upAxisSource", upAxis.empty() ? "assumed" : "server"},
                   {"models", models}});
}

}  // namespace view
