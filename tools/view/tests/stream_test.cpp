// The viewer's sources: a replay shows every frame of its capture, the
// first one too, with no socket; against a TirzelServer of this process on
// 127.0.0.1, model definitions that change while frames flow are picked up.
// ctest runs this inside a private network namespace, as root (port 1001).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <TirzelLib.h>

#include "client_session.h"
#include "frame_feed.h"
#include "library_messages.h"
#include "net_checks.h"
#include "pcap.h"
#include "pcap_player.h"
#include "serving.h"
#include "server_watch.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Waits for a condition that another thread makes true; false if it never does.
bool WaitUntil(const std::function<bool()>& condition) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A frame holding one tracked rigid body per ID.
std::unique_ptr<sFrameOfMocapData> FrameWith(int number, const std::vector<int>& bodyIds) {
    std::unique_ptr<sFrameOfMocapData> frame(new sFrameOfMocapData{});
    frame->iFrame = number;
    for (int id : bodyIds) frame->RigidBodies[frame->nRigidBodies++] = {id, 0, 1, 0, 0, 0, 0, 1, 0, nullptr};
    return frame;
}

sPacket FramePacket(int number, const std::vector<int>& bodyIds) {
    sPacket packet{};
    TirzelServer encoder;
    encoder.BuildPacket_FrameOfMocapData(FrameWith(number, bodyIds).get(), &packet);
    return packet;
}

// Definitions of one rigid body per ID, named "body<ID>".
sPacket ModelsPacket(const std::vector<int>& bodyIds) {
    std::vector<std::string> names;
    for (int id : bodyIds) names.push_back("body" + std::to_string(id));
    std::vector<int> values(bodyIds);
    char idName[] = "ID";
    char* valueNames[] = {idName};
    sMocapModels models{};
    for (std::size_t i = 0; i < bodyIds.size(); ++i)
        models.Models[models.nModels++] = {&names[i][0], 0, nullptr, 1, valueNames, &values[i]};
    sPacket packet{};
    TirzelServer encoder;
    encoder.BuildPacket_MocapModelDefintions(&models, &packet);
    return packet;
}

// What the viewer's frame handler reports to; the handler takes no context.
view::FrameFeed* feedUnderTest = nullptr;
// Set while the client delivers frames, as the viewer's own handler is.
std::atomic<view::ServerWatch*> watchUnderTest{nullptr};
void OnFrame(sFrameOfMocapData* frame) {
    feedUnderTest->OnFrame(*frame);
    if (view::ServerWatch* watch = watchUnderTest.load()) watch->OnFrame(*frame);
}

long FramesShown(view::FrameFeed& feed) { return feed.Stats()["frames"].get<long>(); }

class ViewerClient : public ::testing::Test {
protected:
    view::FrameFeed feed;
    tools::ClientSession session;

    void SetUp() override {
        tools::InstallLibraryMessages(TZL_LEVEL_ERROR);
        feedUnderTest = &feed;
        session.Client().SetDataHandlerFunc(OnFrame);
    }
    void TearDown() override {
        session.Stop();  // no frame handler call runs after this
        watchUnderTest = nullptr;
    }
    void StartClient() {
        tools::CommonOptions options;
        tools::CheckResult started = session.Start(options, true);
        ASSERT_TRUE(started.Ok()) << started.message;
    }
};

// ---- Replays ----

// A UDP port of this computer held for the life of the object.
class TakenPort {
public:
    explicit TakenPort(int port) : fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~TakenPort() {
        if (fd >= 0) ::close(fd);
    }
    bool bound = false;

private:
    int fd;
};

// A capture played straight into the feed, with the ports a server would
// use taken by someone else: a replay needs neither.
class Replay : public ::testing::Test {
protected:
    // One file per process: builds side by side may run this test at once.
    std::string path = ::testing::TempDir() + "tirzel_view_replay_" + std::to_string(::getpid()) + ".pcap";
    view::FrameFeed feed;
    view::InfoBoard board;
    TakenPort commands{TZL_COMMAND_PORT};
    TakenPort data{TZL_DATA_PORT};

    void TearDown() override { std::remove(path.c_str()); }

    // Frames numbered 1..frames, 10 ms apart; the definitions, when given,
    // as a reply to a client between the first frame and the second.
    void WriteCapture(int frames, const std::vector<int>& defined = {}) {
        tools::PcapWriter writer;
        std::string error;
        ASSERT_TRUE(writer.Open(path, &error)) << error;
        for (int i = 1; i <= frames; ++i) {
            ASSERT_TRUE(writer.Write(Recorded(FramePacket(i, {1}), TZL_MULTICAST_GROUP, i), &error)) << error;
            if (i == 1 && !defined.empty()) {
                ASSERT_TRUE(writer.Write(Recorded(ModelsPacket(defined), "127.0.0.1", i), &error)) << error;
            }
        }
        ASSERT_TRUE(writer.Close(&error)) << error;
    }
    static tools::CapturedDatagram Recorded(const sPacket& packet, const char* to, int tick) {
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&packet);
        tools::CapturedDatagram datagram;
        datagram.seconds = 1000;
        datagram.micros = tick * 10000;
        tools::ParseDotted("127.0.0.1", reinterpret_cast<in_addr*>(&datagram.sourceAddress));
        tools::ParseDotted(to, reinterpret_cast<in_addr*>(&datagram.destinationAddress));
        datagram.sourcePort = 40000;
        datagram.destinationPort = std::string(to) == TZL_MULTICAST_GROUP ? TZL_DATA_PORT : 50000;
        datagram.payload.assign(bytes, bytes + 4 + packet.nDataBytes);
        return datagram;
    }
    json Position() { return feed.Stats()["replay"]; }
};

TEST_F(Replay, EveryRecordedFrameIsShownWithItsDefinitionsAndPosition) {
    for (int frames : {1, 3}) {
        SCOPED_TRACE(std::to_string(frames) + " frames");
        WriteCapture(frames, {1});
        view::FrameFeed fresh;
        view::PcapPlayer player({path, 1.0, false}, fresh, board, "test");
        tools::CheckResult started = player.Start();
        ASSERT_TRUE(started.Ok()) << started.message;
        ASSERT_TRUE(WaitUntil([&] { return player.Finished(); }));
        EXPECT_EQ(player.Failure(), "");
        EXPECT_EQ(FramesShown(fresh), frames);
        json position = fresh.Stats()["replay"];
        EXPECT_EQ(position["pass"], 1);
        EXPECT_EQ(position["frame"], frames);
        EXPECT_EQ(position["frames"], frames);
        EXPECT_EQ(position["ended"], true);
        json info = board.Info();
        ASSERT_EQ(info["models"].size(), 1u) << info.dump();
        EXPECT_EQ(info["models"][0]["name"], "body1");
        EXPECT_EQ(info["replay"], true);
        EXPECT_EQ(info["upAxisSource"], "assumed");
    }
}

// Each pass starts at frame 1 again: that is neither a gap nor a restart.
TEST_F(Replay, ALoopCountsItsPassesAndNoRestart) {
    WriteCapture(3);
    view::PcapPlayer player({path, 100.0, true}, feed, board, "test");
    ASSERT_TRUE(player.Start().Ok());
    ASSERT_TRUE(WaitUntil([&] { return Position()["pass"].get<long>() >= 4; })) << Position().dump();
    player.Stop();
    json stats = feed.Stats();
    EXPECT_GE(stats["frames"].get<long>(), 9);
    EXPECT_EQ(stats["restarts"], 0);
    EXPECT_EQ(stats["late"], 0);
    EXPECT_EQ(stats["gaps"], 0);
    EXPECT_EQ(stats["replay"]["loop"], true);
    EXPECT_EQ(player.Failure(), "");
}

TEST_F(Replay, AFileThatIsNoCaptureIsRefusedBeforePlaying) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("not a capture", file);
    std::fclose(file);
    view::PcapPlayer player({path, 1.0, false}, feed, board, "test");
    tools::CheckResult started = player.Start();
    EXPECT_FALSE(started.Ok());
    EXPECT_NE(started.message.find(path), std::string::npos) << started.message;
    EXPECT_EQ(FramesShown(feed), 0);
}

// ---- Model definitions that change while frames flow ----

// A server application that streams frames at 100 Hz and answers requests
// for its definitions; both can be changed while it runs.
class ChangingServer {
public:
    ChangingServer() {
        active = this;
        server.SetRequestHandlerFunc(Answer);
    }
    ~ChangingServer() {
        stop = true;
        if (sender.joinable()) sender.join();
        server.SetRequestHandlerFunc(nullptr);
        active = nullptr;
    }
    bool Start() {
        if (server.Initialize("127.0.0.1") != 0) return false;
        if (tools::WaitForDataSocket(server, "test server") <= 0) return false;
        sender = std::thread([this] { Send(); });
        return true;
    }
    void Stream(const std::vector<int>& framed, const std::vector<int>& defined) {
        std::lock_guard<std::mutex> lock(mutex);
        bodiesInFrames = framed;
        definitions = ModelsPacket(defined);
    }
    int ModelRequests() const { return modelRequests.load(); }

private:
    void Send() {
        for (int number = 1; !stop; ++number) {
            sPacket packet;
            {
                std::lock_guard<std::mutex> lock(mutex);
                packet = FramePacket(number, bodiesInFrames);
            }
            server.SendPacket(&packet);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    static int Answer(sPacket* in, sPacket* out) {
        if (in->iMessage != TZL_REQUEST_MODELDEF) return 0;
        ++active->modelRequests;
        std::lock_guard<std::mutex> lock(active->mutex);
        *out = active->definitions;
        return 1;
    }

    static ChangingServer* active;
    TirzelServer server;
    std::thread sender;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<int> bodiesInFrames;
    sPacket definitions{};
    std::atomic<int> modelRequests{0};
};

ChangingServer* ChangingServer::active = nullptr;

class ChangingModels : public ViewerClient {
protected:
    view::InfoBoard board;
    ChangingServer server;
    std::unique_ptr<view::ServerWatch> watch;

    void StartWatch() {
        watch.reset(new view::ServerWatch(session, feed, board, "test"));
        watchUnderTest = watch.get();
        watch->Start();
    }

    std::size_t ModelsShown() {
        json models = board.Info()["models"];
        return models.is_array() ? models.size() : 0;
    }
};

TEST_F(ChangingModels, ANewBodyInTheStreamBringsItsDefinitionWithoutAPause) {
    server.Stream({1}, {1});
    ASSERT_TRUE(server.Start());
    StartClient();
    StartWatch();
    ASSERT_TRUE(WaitUntil([&] { return ModelsShown() == 1; }));
    // The library answers the up-axis request itself: the page is told it is the server's answer.
    ASSERT_TRUE(WaitUntil([&] { return board.Info()["upAxisSource"] == "server"; })) << board.Info().dump();
    EXPECT_EQ(board.Info()["upAxis"], "Y");

    server.Stream({1, 2}, {1, 2});
    EXPECT_TRUE(WaitUntil([&] { return ModelsShown() == 2; })) << board.Info().dump();

    // A body the server never defines is asked about about once a second,
    // not once a frame (the stream sends 100 frames a second).
    server.Stream({1, 2, 3}, {1, 2});
    int before = server.ModelRequests();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    int asked = server.ModelRequests() - before;
    EXPECT_GE(asked, 1);
    EXPECT_LE(asked, 6);
}

}  // namespace
