// The viewer's client side against a TirzelServer in this process, on
// 127.0.0.1: a replay shows every frame of its capture, the first one too,
// and model definitions that change while frames flow are picked up.
// ctest runs this inside a private network namespace, as root (port 1001).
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
view::ServerWatch* watchUnderTest = nullptr;
void OnFrame(sFrameOfMocapData* frame) {
    feedUnderTest->OnFrame(*frame);
    if (watchUnderTest) watchUnderTest->OnFrame(*frame);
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

struct ReplayCase {
    int frames;
};

void PrintTo(const ReplayCase& c, std::ostream* out) { *out << c.frames << " frames"; }

class Replay : public ViewerClient, public ::testing::WithParamInterface<ReplayCase> {
protected:
    // One file per process: builds side by side may run this test at once.
    std::string path = ::testing::TempDir() + "tirzel_view_replay_" + std::to_string(::getpid()) + ".pcap";
    void TearDown() override {
        ViewerClient::TearDown();
        std::remove(path.c_str());
    }
    void WriteCapture(int frames) {
        tools::PcapWriter writer;
        std::string error;
        ASSERT_TRUE(writer.Open(path, &error)) << error;
        for (int i = 1; i <= frames; ++i) {
            sPacket packet = FramePacket(i, {1});
            const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&packet);
            tools::CapturedDatagram datagram;
            datagram.seconds = 1000;
            datagram.micros = i * 10000;
            tools::ParseDotted("127.0.0.1", reinterpret_cast<in_addr*>(&datagram.sourceAddress));
            tools::ParseDotted(TZL_MULTICAST_GROUP, reinterpret_cast<in_addr*>(&datagram.destinationAddress));
            datagram.sourcePort = 40000;
            datagram.destinationPort = TZL_DATA_PORT;
            datagram.payload.assign(bytes, bytes + 4 + packet.nDataBytes);
            ASSERT_TRUE(writer.Write(datagram, &error)) << error;
        }
        ASSERT_TRUE(writer.Close(&error)) << error;
    }
};

// The viewer's order: the replaying server, then its own client, then play.
TEST_P(Replay, EveryRecordedFrameIsShown) {
    int frames = GetParam().frames;
    WriteCapture(frames);
    view::PcapPlayer player({path, 1.0, false});
    tools::CheckResult started = player.Start("127.0.0.1");
    ASSERT_TRUE(started.Ok()) << started.message;
    StartClient();
    player.Begin();
    ASSERT_TRUE(WaitUntil([&] { return player.Finished(); }));
    EXPECT_EQ(player.Failure(), "");
    WaitUntil([&] { return FramesShown(feed) == frames; });
    EXPECT_EQ(FramesShown(feed), frames);
    player.Stop();
}

INSTANTIATE_TEST_SUITE_P(Captures, Replay, ::testing::Values(ReplayCase{1}, ReplayCase{3}),
                         [](const ::testing::TestParamInfo<ReplayCase>& info) {
                             return std::to_string(info.param.frames) + "Frames";
                         });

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
