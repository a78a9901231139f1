// What the page shows about the server: name, version and address from its
// ping reply, its up axis and its model definitions.  A thread asks for them
// while the client runs, again after the stream comes back or when a frame
// names a marker set or body that the definitions lack, and publishes them
// on an InfoBoard that the web server reads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "client_session.h"
#include "definitions_watch.h"
#include "frame_feed.h"

namespace view {

// The latest description of the server, with a revision that rises on
// every change.  Thread-safe.
class InfoBoard {
public:
    void Publish(const nlohmann::json& info);
    nlohmann::json Info();
    long Revision();

private:
    std::mutex mutex;
    nlohmann::json info = nlohmann::json::object();
    long revision = 0;
};

// "X", "Y" or "Z" from the answer to GetUpAxis (0, 1 or 2); "" otherwise.
std::string UpAxisName(int result, const void* response, int bytes);

class ServerWatch {
public:
    ServerWatch(tools::ClientSession& session, FrameFeed& feed, InfoBoard& board, std::string source);
    ~ServerWatch();
    ServerWatch(const ServerWatch&) = delete;
    ServerWatch& operator=(const ServerWatch&) = delete;

    void Start();
    void Stop();  // joins the thread; the client's requests have ended then
    // Called on the client's frame thread for every frame: one that names
    // what the definitions lack wakes the thread to ask for them again, at
    // most once a second.
    void OnFrame(const sFrameOfMocapData& frame);

private:
    void Run();
    void AskServer(bool askAgain);
    void PublishInfo();

    tools::ClientSession& session;
    FrameFeed& feed;
    InfoBoard& board;
    std::string source;
    std::thread thread;
    std::mutex wakeMutex;
    std::condition_variable wake;
    bool stopping = false;
    bool definitionsChanged = false;
    tools::DefinitionsWatch definitions;

    nlohmann::json models;  // null until the server answered
    std::string upAxis;     // "" until the server answered
    bool upAxisAnswered = false;
};

}  // namespace view
