// Closing handles and replacing callbacks while the library's threads call
// them: once tzl_client_close, tzl_server_close, tzl_client_on_frame or
// tzl_set_trace has returned, the earlier callback never runs again, and a
// handle may be closed from inside its own callback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "capi/capi_support.h"
#include "tirzel.h"

using namespace capi_test;

namespace {

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A callback's record: how often it ran, and how often it ran, or was
// running, once the test declared it finished.
struct Watched {
    std::atomic<int> calls{0};
    std::atomic<int> running{0};
    std::atomic<bool> finished{false};
    std::atomic<int> callsAfterFinish{0};
    int pauseMs = 1;

    void Run() {
        ++running;
        if (finished.load()) ++callsAfterFinish;
        ++calls;
        Pause(pauseMs);  // widens the window in which a close meets a call in progress
        --running;
    }
    void Finish() {
        finished.store(true);
        if (running.load() > 0) ++callsAfterFinish;
    }
    static void OnFrame(const tzl_frame*, void* user) { static_cast<Watched*>(user)->Run(); }
    static void OnTrace(int, const char*, void* user) { static_cast<Watched*>(user)->Run(); }
    static void OnRequest(int, tzl_reply*, void* user) { static_cast<Watched*>(user)->Run(); }
};

// A server that keeps sending frames on a thread of its own.
class FrameFeed {
public:
    FrameFeed() {
        EXPECT_EQ(TZL_OK, tzl_server_open("127.0.0.1", &server_));
        thread_ = std::thread([this] {
            for (int32_t n = 1; !stop_.load(); ++n) {
                SampleFrame sample(n);
                tzl_server_send_frame(server_, &sample.frame);
                Pause(1);
            }
        });
    }
    ~FrameFeed() {
        stop_.store(true);
        thread_.join();
        tzl_server_close(server_);
    }
    tzl_server* Server() { return server_; }

private:
    tzl_server* server_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

tzl_client* OpenClient() {
    tzl_client* client = nullptr;
    EXPECT_EQ(TZL_OK, tzl_client_open("127.0.0.1", "127.0.0.1", &client));
    return client;
}

TEST(Lifetime, NoFrameCallbackRunsAfterCloseReturns) {
    FrameFeed feed;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Watched watched;
        tzl_client* client = OpenClient();
        ASSERT_NE(nullptr, client);
        ASSERT_EQ(TZL_OK, tzl_client_on_frame(client, &Watched::OnFrame, &watched));
        ASSERT_TRUE(WaitUntil([&] { return watched.calls.load() >= 3; }));
        tzl_client_close(client);
        watched.Finish();
        Pause(50);  // frames keep coming
        EXPECT_EQ(0, watched.callsAfterFinish.load());
    }
}

TEST(Lifetime, ReplacedFrameCallbackNeverRunsAgain) {
    FrameFeed feed;
    Watched old, current;
    old.pauseMs = 5;
    tzl_client* client = OpenClient();
    ASSERT_NE(nullptr, client);
    ASSERT_EQ(TZL_OK, tzl_client_on_frame(client, &Watched::OnFrame, &old));
    ASSERT_TRUE(WaitUntil([&] { return old.calls.load() >= 3; }));
    ASSERT_EQ(TZL_OK, tzl_client_on_frame(client, &Watched::OnFrame, &current));
    old.Finish();
    ASSERT_TRUE(WaitUntil([&] { return current.calls.load() >= 3; }));
    tzl_client_close(client);
    EXPECT_EQ(0, old.callsAfterFinish.load());
}

TEST(Lifetime, ClientClosesItselfFromItsFrameCallback) {
    FrameFeed feed;
    struct SelfClosing {
        tzl_client* client = nullptr;
        std::atomic<int> calls{0};
        std::atomic<bool> closed{false};  // the callback's last touch of this record
        static void OnFrame(const tzl_frame*, void* user) {
            SelfClosing* self = static_cast<SelfClosing*>(user);
            if (self->calls++ > 0) return;
            tzl_client_close(self->client);
            self->closed.store(true);
        }
    } closing;
    closing.client = OpenClient();
    ASSERT_NE(nullptr, closing.client);
    ASSERT_EQ(TZL_OK, tzl_client_on_frame(closing.client, &SelfClosing::OnFrame, &closing));
    ASSERT_TRUE(WaitUntil([&] { return closing.closed.load(); }));
    Pause(50);  // frames keep coming
    EXPECT_EQ(1, closing.calls.load());
}

// Requests keep coming from a client thread while the server is closed.
TEST(Lifetime, NoRequestCallbackRunsAfterServerCloseReturns) {
    tzl_server* server = nullptr;
    ASSERT_EQ(TZL_OK, tzl_server_open("127.0.0.1", &server));
    Watched watched;
    watched.pauseMs = 2;
    ASSERT_EQ(TZL_OK, tzl_server_on_request(server, &Watched::OnRequest, &watched));
    tzl_client* client = OpenClient();
    ASSERT_NE(nullptr, client);
    std::atomic<bool> stop{false};
    std::thread asking([&] {
        while (!stop.load()) {
            tzl_models* models = nullptr;
            tzl_client_models(client, &models);
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return watched.calls.load() >= 3; }));
    tzl_server_close(server);
    watched.Finish();
    Pause(50);
    stop.store(true);
    asking.join();
    tzl_client_close(client);
    EXPECT_EQ(0, watched.callsAfterFinish.load());
}

TEST(Lifetime, ServerClosesItselfFromItsRequestCallbackAndStillAnswers) {
    struct SelfClosing {
        tzl_server* server = nullptr;
        SampleModels models;
        std::atomic<bool> closed{false};  // the callback's last touch of this record
        static void OnRequest(int, tzl_reply* reply, void* user) {
            SelfClosing* self = static_cast<SelfClosing*>(user);
            tzl_reply_models(reply, self->models.models, 1);
            tzl_server_close(self->server);
            self->closed.store(true);
        }
    } closing;
    ASSERT_EQ(TZL_OK, tzl_server_open("127.0.0.1", &closing.server));
    ASSERT_EQ(TZL_OK, tzl_server_on_request(closing.server, &SelfClosing::OnRequest, &closing));
    tzl_client* client = OpenClient();
    ASSERT_NE(nullptr, client);
    tzl_models* models = nullptr;
    ASSERT_EQ(TZL_OK, tzl_client_models(client, &models));
    ExpectSampleModels(*models);
    tzl_models_free(models);
    EXPECT_EQ(TZL_E_NO_REPLY, tzl_client_models(client, &models)) << "the server is gone";
    ASSERT_TRUE(WaitUntil([&] { return closing.closed.load(); }));
    tzl_client_close(client);
    // Its port is free again.
    tzl_server* again = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return tzl_server_open("127.0.0.1", &again) == TZL_OK; }));
    tzl_server_close(again);
}

// Detail traces come from the frame thread with every datagram.
TEST(Lifetime, NoTraceCallbackRunsAfterItIsRemoved) {
    FrameFeed feed;
    Watched watched;
    tzl_client* client = OpenClient();
    ASSERT_NE(nullptr, client);
    ASSERT_EQ(TZL_OK, tzl_set_trace(&Watched::OnTrace, &watched));
    tzl_set_trace_level(TZL_TRACE_DETAIL);
    ASSERT_TRUE(WaitUntil([&] { return watched.calls.load() >= 3; }));
    ASSERT_EQ(TZL_OK, tzl_set_trace(nullptr, nullptr));
    watched.Finish();
    Pause(50);
    tzl_set_trace_level(TZL_TRACE_WARNING);
    tzl_client_close(client);
    EXPECT_EQ(0, watched.callsAfterFinish.load());
}

}  // namespace
