// What the page shows about the server: name, version and address from its
// ping reply, its up axis and its model definitions.  A thread asks for them
// while the client runs, again after the stream comes back, and publishes
// them on an InfoBoard that the web server reads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "client_session.h"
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

private:
    void Run();
    void AskServer();
    void PublishInfo();

    tools::ClientSession& session;
    FrameFeed& feed;
    InfoBoard& board;
    std::string source;
    std::thread thread;
    std::mutex stopMutex;
    std::condition_variable stopSignal;
    bool stopping = false;

    nlohmann::json models;  // null until the server answered
    std::string upAxis;     // "" until the server answered
    bool upAxisAnswered = false;
};

}  // namespace view
