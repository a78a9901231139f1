// Polling a client for frames: the newest frame with its arrival time,
// frames a slow poller skipped, and a close that ends a waiting poll.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#ifndef _WIN32
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "capi/capi_support.h"
#include "tirzel.h"

using namespace capi_test;

namespace {

class Polling : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(TZL_OK, tzl_server_open("127.0.0.1", &server));
        ASSERT_EQ(TZL_OK, tzl_client_open("127.0.0.1", "127.0.0.1", &client));
        ASSERT_EQ(TZL_OK, tzl_client_wait_host(client, 10000, nullptr));
    }
    void TearDown() override {
        tzl_client_close(client);
        tzl_server_close(server);
    }
    void Send(int32_t number) {
        SampleFrame sample(number);
        ASSERT_EQ(TZL_OK, tzl_server_send_frame(server, &sample.frame));
    }
    // Waits for the frame with this number or a later one.
    tzl_frame* NextReaching(int32_t number) {
        for (;;) {
            tzl_frame* frame = nullptr;
            if (tzl_client_next_frame(client, 10000, &frame) != TZL_OK) return nullptr;
            if (frame->number >= number) return frame;
            tzl_frame_free(frame);
        }
    }

    tzl_server* server = nullptr;
    tzl_client* client = nullptr;
};

int64_t MonotonicNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TEST_F(Polling, HandsOutEachNewFrameOnceWithItsArrivalTime) {
    tzl_frame* frame = reinterpret_cast<tzl_frame*>(this);
    EXPECT_EQ(TZL_E_NO_FRAME, tzl_client_latest_frame(client, &frame));
    EXPECT_EQ(TZL_E_NO_FRAME, tzl_client_next_frame(client, 0, &frame));
    EXPECT_EQ(TZL_E_NO_FRAME, tzl_client_next_frame(client, 20, &frame));
    EXPECT_EQ(reinterpret_cast<tzl_frame*>(this), frame);
    EXPECT_STREQ(tzl_error_text(TZL_E_NO_FRAME), tzl_last_error_text());

    int64_t sentAfter = MonotonicNowNs();
    Send(1);
    frame = NextReaching(1);
    ASSERT_TRUE(frame);
    SampleFrame expected(1);
    EXPECT_TRUE(SameFrame(expected.frame, *frame));
#if defined(__linux__)
    // The library's clock is the one steady_clock reads here.
    EXPECT_GE(frame->received_ns, sentAfter);
    EXPECT_LE(frame->received_ns, MonotonicNowNs());
#else
    (void)sentAfter;
    EXPECT_GT(frame->received_ns, 0);
#endif
    int64_t firstArrival = frame->received_ns;
    tzl_frame_free(frame);

    // Nothing newer yet: next waits in vain, latest gives the same frame again.
    EXPECT_EQ(TZL_E_NO_FRAME, tzl_client_next_frame(client, 0, &frame));
    ASSERT_EQ(TZL_OK, tzl_client_latest_frame(client, &frame));
    EXPECT_EQ(1, frame->number);
    EXPECT_EQ(firstArrival, frame->received_ns);
    tzl_frame_free(frame);

    Send(2);
    frame = NextReaching(2);
    ASSERT_TRUE(frame);
    EXPECT_GT(frame->received_ns, firstArrival);
    tzl_frame_free(frame);

    EXPECT_EQ(TZL_E_ARGUMENT, tzl_client_next_frame(client, -2, &frame));
    EXPECT_EQ(TZL_E_ARGUMENT, tzl_client_next_frame(client, 0, nullptr));
    EXPECT_EQ(TZL_E_ARGUMENT, tzl_client_latest_frame(nullptr, &frame));
}

// Polling and a frame callback see the same frames, with the same arrival
// time; a copy made in the callback keeps the fields of 1.0.
TEST_F(Polling, WorksBesideAFrameCallback) {
    struct Seen {
        std::atomic<int32_t> number{0};
        std::atomic<int64_t> arrival{0};
        std::atomic<int64_t> copiedArrival{-1};
        static void OnFrame(const tzl_frame* frame, void* user) {
            Seen* self = static_cast<Seen*>(user);
            tzl_frame* copy = nullptr;
            if (tzl_frame_copy(frame, &copy) == TZL_OK) self->copiedArrival = copy->received_ns;
            tzl_frame_free(copy);
            self->arrival = frame->received_ns;
            self->number = frame->number;
        }
    } seen;
    ASSERT_EQ(TZL_OK, tzl_client_on_frame(client, &Seen::OnFrame, &seen));
    Send(5);
    tzl_frame* frame = NextReaching(5);
    ASSERT_TRUE(frame);
    ASSERT_TRUE(WaitUntil([&] { return seen.number.load() == 5; }));
    EXPECT_EQ(seen.arrival.load(), frame->received_ns);
    EXPECT_EQ(0, seen.copiedArrival.load());
    tzl_frame_free(frame);
}

// A poller that takes frames more slowly than they come gets the newest,
// and the frames it never saw are counted.
TEST_F(Polling, CountsTheFramesASlowPollerSkipped) {
    constexpr int32_t kFrames = 40;
    tzl_frame* frame = nullptr;
    ASSERT_EQ(TZL_E_NO_FRAME, tzl_client_latest_frame(client, &frame));  // polling begins
    struct Count {
        std::atomic<int> frames{0};
        std::atomic<int32_t> last{0};
        static void OnFrame(const tzl_frame* frame, void* user) {
            Count* self = static_cast<Count*>(user);
            ++self->frames;
            self->last = frame->number;
        }
    } arrived;
    ASSERT_EQ(TZL_OK, tzl_client_on_frame(client, &Count::OnFrame, &arrived));
    for (int32_t n = 1; n <= kFrames; ++n) Send(n);
    ASSERT_TRUE(WaitUntil([&] { return arrived.last.load() == kFrames; }));
    ASSERT_EQ(TZL_OK, tzl_client_next_frame(client, 0, &frame));
    EXPECT_EQ(kFrames, frame->number);
    tzl_frame_free(frame);
    uint64_t skipped = tzl_client_skipped_frames(client);
    EXPECT_EQ(static_cast<uint64_t>(arrived.frames.load() - 1), skipped);

    // A poller that keeps up skips nothing.
    for (int32_t n = kFrames + 1; n <= kFrames + 5; ++n) {
        Send(n);
        frame = NextReaching(n);
        ASSERT_TRUE(frame);
        tzl_frame_free(frame);
    }
    EXPECT_EQ(skipped, tzl_client_skipped_frames(client));
    EXPECT_EQ(0u, tzl_client_skipped_frames(nullptr));
}

#ifndef _WIN32
// Whether the thread sleeps (in a wait), from its state in /proc.
bool Sleeping(long thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t end = line.rfind(')');
    return end != std::string::npos && line.size() > end + 2 && line[end + 2] == 'S';
}
#endif

TEST(PollingClose, EndsAWaitingNextFrameAtOnce) {
    tzl_client* client = nullptr;
    ASSERT_EQ(TZL_OK, tzl_client_open("127.0.0.1", "127.0.0.1", &client));
    std::atomic<long> waiter{0};
    std::atomic<int> result{-1};
    std::thread polling([&] {
#ifndef _WIN32
        waiter = static_cast<long>(syscall(SYS_gettid));
#else
        waiter = 1;
#endif
        tzl_frame* frame = nullptr;
        result = tzl_client_next_frame(client, -1, &frame);
    });
    ASSERT_TRUE(WaitUntil([&] { return waiter.load() != 0; }));
#ifndef _WIN32
    // The handle may be closed only while the poll is inside the call.
    ASSERT_TRUE(WaitUntil([&] { return Sleeping(waiter.load()) && result.load() == -1; }));
#else
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
#endif
    tzl_client_close(client);
    ASSERT_TRUE(WaitUntil([&] { return result.load() != -1; }));
    polling.join();
    EXPECT_EQ(TZL_E_STATE, result.load());
}

}  // namespace
