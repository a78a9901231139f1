// A client's lifetime against its own callbacks and other threads: a client
// destroyed or stopped from inside its frame handler or message callback,
// member calls from several threads at once, and host-name lookups that
// never answer.  Meant to run under AddressSanitizer and ThreadSanitizer
// too, inside a private network namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TirzelLib.h"
#include "client/client_impl.h"
#include "client/client_test_support.h"
#include "client/host_lookup.h"
#include "helpers/platform.h"
#include "helpers/trace.h"
#include "support/act_on_trace.h"
#include "support/heap_bytes.h"
#include "support/trace_capture.h"

using namespace client_test;
using tzl_test::ActOnTrace;

namespace {

int Start(TirzelClient& client) {
    char my[16] = "127.0.0.1";
    char server[16] = "127.0.0.1";
    return client.Initialize(my, server);
}

int Threads() { return CountEntries("/proc/self/task"); }

// The thread count once a client has started and ended: a sanitizer's
// background thread starts on first use and would otherwise count as leaked.
int ThreadsAfterWarmUp() {
    {
        TirzelClient warmUp;
        Start(warmUp);
    }
    return Threads();
}

// Waits until the threads that ended their client on their own have gone.
bool ThreadsBackTo(int count) {
    return WaitUntil([&] { return Threads() <= count; }, 5000);
}

std::vector<char> PingReply(const char* name) {
    return MakeDatagram(TZL_PINGREPLY, SenderPayload(name, {1, 2, 3, 4}));
}

// Multicasts frames of the server until the condition holds.
bool SendFramesUntil(const std::function<bool()>& condition) {
    RawUdp server("127.0.0.1");
    return WaitUntil([&] {
        server.SendTo(SampleFrame(1).Datagram(), "225.1.1.1", TZL_DATA_PORT);
        return WaitUntil(condition, 50);
    });
}

// ---- Destroyed or stopped from its own callbacks ----

// Read by reader threads that end on their own, after the test that set it.
std::atomic<TirzelClient*> handlerClient{nullptr};
std::atomic<int> handlerCalls{0};

void DestroyingHandler(sFrameOfMocapData*) {
    if (handlerCalls++ == 0) delete handlerClient.load();
}

TEST(ClientLifetime, DestroyedFromItsFrameHandler) {
    tzl_test::TraceCapture quiet(0);
    int threads = ThreadsAfterWarmUp();
    handlerCalls = 0;
    handlerClient = new TirzelClient;
    handlerClient.load()->SetDataHandlerFunc(&DestroyingHandler);
    ASSERT_EQ(0, Start(*handlerClient.load()));
    ASSERT_TRUE(SendFramesUntil([] { return handlerCalls.load() > 0; }));
    EXPECT_TRUE(ThreadsBackTo(threads)) << "both readers end and nothing waits for them";
    EXPECT_EQ(1, handlerCalls.load());
}

// Each message is traced on a different library thread: the command
// reader, the frame reader and a host-name lookup.
struct CallbackCase {
    const char* name;
    const char* fragment;
    bool exitOnly;  // Exit from the callback instead of destruction
};

// Printed in test names and failure messages: the case's name, not its bytes.
void PrintTo(const CallbackCase& c, std::ostream* os) { *os << c.name; }

class FromMessageCallback : public ::testing::TestWithParam<CallbackCase> {};

bool FailingLookup(uint32_t, char*, size_t) { return false; }

TEST_P(FromMessageCallback, ClientEndsCleanly) {
    const CallbackCase& c = GetParam();
    FakeServer fake([](const Datagram& d) {
        return tzl_test::HeaderId(d.bytes) == TZL_PING ? PingReply("Fake") : std::vector<char>();
    });
    tzl::reverseLookup = &FailingLookup;
    int threads = ThreadsAfterWarmUp();
    TirzelClient* client = new TirzelClient;
    std::atomic<int> exitResult{-99};
    {
        ActOnTrace act(c.fragment, [&] {
            if (c.exitOnly)
                exitResult = client->Exit();
            else
                delete client;
        });
        // Destroyed while Initialize still runs, the client is stopped again and Initialize returns 3.
        int started = Start(*client);
        EXPECT_TRUE(started == 0 || (!c.exitOnly && started == 3)) << started;
        if (std::string(c.fragment).find("Client handling") != std::string::npos)
            SendFramesUntil([] { return ActOnTrace::Acted(); });
        EXPECT_TRUE(WaitUntil([] { return ActOnTrace::Acted(); }));
    }
    if (c.exitOnly) {
        EXPECT_EQ(0, exitResult.load());
        EXPECT_EQ(-1, client->Exit());
        EXPECT_EQ(0, Start(*client)) << "the ended reader is joined and the client starts again";
        EXPECT_EQ(0, client->Exit());
        delete client;
    }
    EXPECT_TRUE(ThreadsBackTo(threads));
    EXPECT_TRUE(WaitUntil([] { return tzl::LookupThreadsRunning() == 0; }));
    tzl::reverseLookup = &tzl::os::ReverseLookup;
}

INSTANTIATE_TEST_SUITE_P(
    Threads, FromMessageCallback,
    ::testing::Values(CallbackCase{"DestroyOnCommandReader", "CommandReplyReader received", false},
                      CallbackCase{"DestroyOnFrameReader", "Client handling packet", false},
                      CallbackCase{"DestroyOnLookup", "Unable to get HostHost name information", false},
                      CallbackCase{"ExitOnCommandReader", "CommandReplyReader received", true},
                      CallbackCase{"ExitOnLookup", "Unable to get HostHost name information", true}),
    [](const ::testing::TestParamInfo<CallbackCase>& info) { return std::string(info.param.name); });

long VirtualMemoryKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
    return -1;
}

TEST(ClientLifetime, ExitFromTheCommandReaderLeaksNoThreadStack) {
#if defined(_WIN32)
    GTEST_SKIP() << "reads /proc/self/status";
#endif
    FakeServer fake([](const Datagram& d) {
        return tzl_test::HeaderId(d.bytes) == TZL_PING ? PingReply("Fake") : std::vector<char>();
    });
    TirzelClient client;
    auto cycle = [&] {
        ActOnTrace act("AutoConnected to:", [&] { client.Exit(); });
        ASSERT_EQ(0, Start(client));
        ASSERT_TRUE(WaitUntil([] { return ActOnTrace::Acted(); }));
    };
    cycle();
    long before = VirtualMemoryKiB();
    const int cycles = 30;
    for (int i = 0; i < cycles; ++i) cycle();
    // A reader that is never joined keeps its whole stack (8 MiB each).
    EXPECT_LT(VirtualMemoryKiB() - before, cycles * 8192L / 2);
}

// An Initialize on another thread joins the frame reader that stopped
// itself, while that reader's handler destroys the client.
std::atomic<bool> initializeStarted{false};

void ExitThenDestroyHandler(sFrameOfMocapData*) {
    if (handlerCalls++ != 0) return;
    handlerClient.load()->Exit();
    WaitUntil([] { return initializeStarted.load(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // Initialize now waits for this reader
    delete handlerClient.load();
}

TEST(ClientLifetime, DestroyedFromTheHandlerWhileAnotherThreadInitializes) {
    tzl_test::TraceCapture quiet(0);
    int threads = ThreadsAfterWarmUp();
    handlerCalls = 0;
    initializeStarted = false;
    handlerClient = new TirzelClient;
    handlerClient.load()->SetDataHandlerFunc(&ExitThenDestroyHandler);
    ASSERT_EQ(0, Start(*handlerClient.load()));
    std::atomic<int> restart{-99};
    std::thread starter([&] {
        WaitUntil([] { return handlerCalls.load() > 0; }, 5000);
        TirzelClient* client = handlerClient;
        initializeStarted = true;
        restart = Start(*client);  // the client is destroyed while this runs
    });
    SendFramesUntil([] { return handlerCalls.load() > 0; });
    starter.join();
    EXPECT_EQ(3, restart.load());
    EXPECT_TRUE(ThreadsBackTo(threads));
}

// Runs `call` on a thread of its own.  A call that has not returned after
// timeoutMs is taken for a deadlock, which ends the test program: threads
// that wait for each other can never be joined.
void EndProgramOnDeadlock(const std::function<void()>& call, int timeoutMs, const std::string& what) {
    std::atomic<bool> done{false};
    std::thread runner([&] {
        call();
        done = true;
    });
    if (!WaitUntil([&] { return done.load(); }, timeoutMs)) {
        std::fprintf(stderr, "deadlock: %s\n", what.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    runner.join();
}

// The frame handler stops the client, then calls Exit again and again while
// another thread restarts the client, and so joins this very reader.
std::atomic<bool> exitAgainArmed{false};
std::atomic<bool> handlerHasExited{false};
std::atomic<bool> restartBegun{false};

void ExitsAgainDuringRestartHandler(sFrameOfMocapData*) {
    if (!exitAgainArmed.exchange(false)) return;
    handlerClient.load()->Exit();
    handlerHasExited = true;
    while (!restartBegun) std::this_thread::yield();
    for (int i = 0; i < 2000; ++i) handlerClient.load()->Exit();
}

TEST(ClientLifetime, ReaderExitsAgainWhileAnotherThreadInitializes) {
    tzl_test::TraceCapture quiet(0);
    TirzelClient client;
    handlerClient = &client;
    client.SetDataHandlerFunc(&ExitsAgainDuringRestartHandler);
    ASSERT_EQ(0, Start(client));
    for (int attempt = 0; attempt < 40; ++attempt) {
        handlerHasExited = false;
        restartBegun = false;
        exitAgainArmed = true;
        ASSERT_TRUE(SendFramesUntil([] { return handlerHasExited.load(); })) << "attempt " << attempt;
        int restart = -99;
        EndProgramOnDeadlock(
            [&] {
                restartBegun = true;
                restart = Start(client);
            },
            20000, "Initialize joins the reader whose Exit waits for that Initialize, attempt " +
                       std::to_string(attempt));
        ASSERT_EQ(0, restart) << "attempt " << attempt;
    }
    EXPECT_EQ(0, client.Exit());
}

// ---- Exit and destruction wait for the handler on application threads ----

// Who stops the client while its frame handler still runs, and what an
// application thread does meanwhile.
struct StopCase {
    const char* name;
    bool handlerStops;  // the handler's own Exit stopped it; else another application thread's Exit
    bool destroy;       // the application thread destroys the client; else it calls Exit
};

class WhileAHandlerRuns : public ::testing::TestWithParam<StopCase> {};

ClientImpl* slowClient = nullptr;
std::atomic<bool> slowHandlerStops{false};
std::atomic<int> slowCalls{0};
std::atomic<bool> stopUnderWay{false};
std::atomic<bool> callMade{false};
std::atomic<bool> handlerReturned{false};

void StillWorkingHandler(sFrameOfMocapData*) {
    if (slowCalls++ != 0) return;
    if (slowHandlerStops)
        slowClient->Exit();
    else  // the other thread's Exit has ended the command reader, which closes its socket
        WaitUntil([] { return slowClient->CommandSocket() == tzl::os::kInvalidSocket; }, 10000);
    stopUnderWay = true;
    WaitUntil([] { return callMade.load(); }, 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // still at work when that call is made
    handlerReturned = true;
}

TEST_P(WhileAHandlerRuns, ExitAndDestructionReturnOnlyOnceItHasReturned) {
    const StopCase& c = GetParam();
    tzl_test::TraceCapture quiet(0);
    slowHandlerStops = c.handlerStops;
    slowCalls = 0;
    stopUnderWay = false;
    callMade = false;
    handlerReturned = false;
    slowClient = new ClientImpl;  // holds the owner's hold, as a TirzelClient does
    slowClient->SetDataHandlerFunc(&StillWorkingHandler);
    char my[16] = "127.0.0.1";
    char server[16] = "127.0.0.1";
    ASSERT_EQ(0, slowClient->Initialize(my, server));
    std::thread stopper;
    if (!c.handlerStops)
        stopper = std::thread([] {
            WaitUntil([] { return slowCalls.load() > 0; }, 10000);
            slowClient->Retain();  // a member call holds the state, as TirzelClient's do
            EXPECT_EQ(0, slowClient->Exit());
            slowClient->Release();
        });
    ASSERT_TRUE(SendFramesUntil([] { return stopUnderWay.load(); }));

    callMade = true;
    int result = -99;
    if (c.destroy)
        slowClient->Abandon();
    else
        result = slowClient->Exit();
    EXPECT_TRUE(handlerReturned.load()) << "the call returned while the frame handler still ran";

    if (stopper.joinable()) stopper.join();
    if (!c.destroy) {
        EXPECT_EQ(-1, result) << "another thread stopped the client";
        slowClient->Abandon();
    }
    // The next case starts only once this handler has ended.
    EXPECT_TRUE(WaitUntil([] { return handlerReturned.load(); }, 10000));
    EXPECT_EQ(1, slowCalls.load());
}

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Stops, WhileAHandlerRuns,
    ::testing::Values(StopCase{"HandlerStoppedItThenExit", true, false},
                      StopCase{"HandlerStoppedItThenDestroy", true, true},
                      StopCase{"OtherThreadStopsItThenExit", false, false},
                      StopCase{"OtherThreadStopsItThenDestroy", false, true}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// ---- Member calls from several threads ----

TEST(ClientConcurrency, TwoThreadsInitializeAtOnce) {
    tzl_test::TraceCapture quiet(0);
    for (int round = 0; round < 20; ++round) {
        TirzelClient client;
        int results[2] = {-99, -99};
        std::thread a([&] { results[0] = Start(client); });
        std::thread b([&] { results[1] = Start(client); });
        a.join();
        b.join();
        EXPECT_EQ(1, results[0] + results[1]) << "one starts, the other finds it started";
        EXPECT_EQ(0, client.Exit());
        EXPECT_EQ(-1, client.Exit());
    }
}

struct WaitCase {
    const char* name;
    std::function<bool(TirzelClient&)> call;  // true when it returned its failure value
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class DestroyWhileWaiting : public ::testing::TestWithParam<WaitCase> {};

TEST_P(DestroyWhileWaiting, TheCallReturnsItsFailureAndNothingHangs) {
    tzl_test::TraceCapture quiet(0);
    FakeServer silent;  // takes requests, never answers
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "Exit");
        TirzelClient* client = new TirzelClient;
        ASSERT_EQ(0, Start(*client));
        std::atomic<bool> failed{false};
        std::atomic<long> tookMs{-1};
        int requests = silent.CountOf(TZL_REQUEST) + silent.CountOf(TZL_REQUEST_MODELDEF) +
                       silent.CountOf(TZL_REQUEST_FRAMEOFDATA);
        std::thread caller([&] {
            auto start = Clock::now();
            failed = GetParam().call(*client);
            tookMs = ElapsedMs(start);
        });
        ASSERT_TRUE(WaitUntil([&] {
            return silent.CountOf(TZL_REQUEST) + silent.CountOf(TZL_REQUEST_MODELDEF) +
                       silent.CountOf(TZL_REQUEST_FRAMEOFDATA) > requests;
        }));
        auto start = Clock::now();
        if (destroy)
            delete client;
        else
            EXPECT_EQ(0, client->Exit());
        caller.join();
        // Below the 500 ms that a current-frame wait lasts when nothing ends it.
        EXPECT_LT(ElapsedMs(start), 450) << "the wait ends when the client stops";
        EXPECT_TRUE(failed.load());
        if (!destroy) delete client;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, DestroyWhileWaiting,
    ::testing::Values(WaitCase{"Request",
                               [](TirzelClient& c) {
                                   void* response;
                                   int n;
                                   return c.Request("Hello", &response, &n) == 4;
                               }},
                      WaitCase{"GetBodyDefs", [](TirzelClient& c) { return c.GetBodyDefs() == nullptr; }},
                      WaitCase{"GetCurrentFrame", [](TirzelClient& c) { return c.GetCurrentFrame() == nullptr; }}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

// The fake answers a text command with the text itself, once: a command
// sent again because the machine was slow gets no second, late reply that
// would answer the next request.  A frame request is answered with frame 5.
FakeServer::Answer EchoEachCommandOnce() {
    auto seen = std::make_shared<std::set<std::string>>();
    return [seen](const Datagram& d) {
        uint16_t id = tzl_test::HeaderId(d.bytes);
        if (id == TZL_REQUEST_FRAMEOFDATA) return SampleFrame(5).Datagram();
        if (id != TZL_REQUEST) return std::vector<char>();
        std::string command(d.bytes.data() + 4);
        if (!seen->insert(command).second) return std::vector<char>();
        return MakeDatagram(TZL_RESPONSE, Text(command));
    };
}

TirzelClient* frameClient = nullptr;
std::atomic<int> framesAnswered{0};
std::atomic<int> framesWrong{0};
std::atomic<bool> frameClientExiting{false};

void CurrentFrameHandler(sFrameOfMocapData*) {
    sFrameOfMocapData* current = frameClient->GetCurrentFrame();
    // Frames still queued when the test ends may ask while Exit runs; Exit
    // ends that wait with nothing, as it should.
    if (frameClientExiting) return;
    if (current && current->iFrame == 5 && current->iCarriedValue == SampleFrame(5).frame.iCarriedValue)
        ++framesAnswered;
    else
        ++framesWrong;
}

TEST(ClientConcurrency, EveryCallerGetsItsOwnReply) {
    tzl_test::TraceCapture quiet(0);
    FakeServer fake(EchoEachCommandOnce());
    TirzelClient client;
    frameClient = &client;
    framesAnswered = 0;
    framesWrong = 0;
    frameClientExiting = false;
    client.SetDataHandlerFunc(&CurrentFrameHandler);
    ASSERT_EQ(0, Start(client));
    std::atomic<bool> stop{false};
    std::thread frames([&] {
        RawUdp server("127.0.0.1");
        while (!stop) {
            server.SendTo(SampleFrame(1).Datagram(), "225.1.1.1", TZL_DATA_PORT);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    auto ask = [&](const std::string& prefix, int* own) {
        for (int i = 0; i < 30; ++i) {
            std::string command = prefix + std::to_string(i);
            void* response;
            int n;
            if (client.Request(command.c_str(), &response, &n) == 0 && command == static_cast<char*>(response))
                ++*own;
        }
    };
    // The frame handler's own requests go on while both threads ask: the
    // first one answered shows that frames flow before the askers start.
    ASSERT_TRUE(WaitUntil([] { return framesAnswered > 0; }, 30000)) << "no frame handler got its current frame";
    int ownA = 0, ownB = 0;
    std::thread other([&] { ask("other-", &ownB); });
    ask("main-", &ownA);
    other.join();
    stop = true;
    frames.join();
    frameClientExiting = true;
    EXPECT_EQ(0, client.Exit());
    EXPECT_EQ(30, ownA);
    EXPECT_EQ(30, ownB);
    EXPECT_EQ(0, framesWrong.load());
}

TEST(ClientConcurrency, AnAnswerStaysValidForItsThreadWhileAnotherThreadAsks) {
    FakeServer fake(EchoEachCommandOnce());
    TirzelClient client;
    ASSERT_EQ(0, Start(client));
    void* mine;
    int n;
    ASSERT_EQ(0, client.Request("mine", &mine, &n));
    std::thread([&] {
        void* theirs;
        int m;
        EXPECT_EQ(0, client.Request("theirs", &theirs, &m));
        EXPECT_STREQ("theirs", static_cast<char*>(theirs));
    }).join();
    EXPECT_STREQ("mine", static_cast<char*>(mine));
    EXPECT_EQ(0, client.Exit());
}

TEST(ClientConcurrency, AnswerSlotsOfEveryThreadAreFreedByExit) {
    using tzl_test::HeapBytesInUse;
    if (!tzl_test::kHeapBytesKnown) GTEST_SKIP() << "reads the heap statistics of glibc or of a sanitizer";
    tzl_test::TraceCapture quiet(0);
    FakeServer fake(EchoEachCommandOnce());
    TirzelClient client;
    ASSERT_EQ(0, Start(client));
    const int askers = 16;
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int i = 0; i < askers; ++i)
        threads.emplace_back([&, i] {
            // A busy machine may keep an answer past a request's time: ask
            // again, each time anew, as the fake server answers a command once.
            void* response;
            int n;
            for (int attempt = 0; attempt < 20; ++attempt) {
                std::string command = "asker-" + std::to_string(i) + "-" + std::to_string(attempt);
                if (client.Request(command.c_str(), &response, &n) == 0) {
                    ++answered;
                    break;
                }
            }
        });
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(askers, answered.load());

    size_t before = HeapBytesInUse();
    EXPECT_EQ(0, client.Exit());
    size_t after = HeapBytesInUse();
    // Each answering thread's slot holds at least a whole frame record.
    EXPECT_GE(static_cast<double>(before) - static_cast<double>(after),
              static_cast<double>(askers * sizeof(sFrameOfMocapData)));

    void* response = &response;
    int n;
    EXPECT_EQ(4, client.Request("stopped", &response, &n)) << "a stopped client answers nothing";
    EXPECT_EQ(nullptr, response);
    EXPECT_LE(HeapBytesInUse(), after + sizeof(sFrameOfMocapData) / 2) << "and makes no slot for it";
}

// ---- Host-name lookups ----

// A resolver that answers only when the test lets it.
struct HangingResolver {
    static inline std::mutex mutex;
    static inline std::condition_variable released;
    static inline bool open = false;
    static inline std::atomic<int> calls{0};
    static inline std::atomic<int> inFlight{0};
    static inline std::atomic<int> mostInFlight{0};

    static bool Lookup(uint32_t, char* name, size_t capacity) {
        ++calls;
        int now = ++inFlight;
        if (now > mostInFlight) mostInFlight = now;
        std::unique_lock<std::mutex> lock(mutex);
        released.wait(lock, [] { return open; });
        --inFlight;
        std::strncpy(name, "late", capacity);
        return true;
    }
    static void Release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        released.notify_all();
    }
};

TEST(ClientLookups, AHangingResolverHoldsNothingUp) {
    tzl_test::TraceCapture quiet(0);
    HangingResolver::open = false;
    tzl::reverseLookup = &HangingResolver::Lookup;
    FakeServer fake([](const Datagram& d) {
        return tzl_test::HeaderId(d.bytes) == TZL_PING ? PingReply("Fake") : std::vector<char>();
    });
    TirzelClient* client = new TirzelClient;
    ASSERT_EQ(0, Start(*client));
    ASSERT_TRUE(WaitUntil([] { return HangingResolver::calls.load() >= 1; }));
    for (int i = 0; i < 5; ++i) {  // each start is answered by the same server again
        ASSERT_EQ(0, client->Exit());
        ASSERT_EQ(0, Start(*client));
    }
    RawUdp replier("127.0.0.1");
    for (int i = 0; i < 200; ++i) replier.SendTo(PingReply("Again"), "127.0.0.1", fake.ClientPort());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1, HangingResolver::mostInFlight.load());
    EXPECT_EQ(1, tzl::LookupThreadsRunning());

    auto start = Clock::now();
    EXPECT_EQ(0, client->Exit());
    delete client;
    EXPECT_LT(ElapsedMs(start), 500) << "neither Exit nor the destructor waits for a resolver";
    HangingResolver::Release();  // the lookup ends now, with its client gone
    EXPECT_TRUE(WaitUntil([] { return tzl::LookupThreadsRunning() == 0; }));
    EXPECT_EQ(1, HangingResolver::calls.load());
    tzl::reverseLookup = &tzl::os::ReverseLookup;
}

std::atomic<int> countedLookups{0};

bool CountedLookup(uint32_t, char* name, size_t capacity) {
    ++countedLookups;
    std::strncpy(name, "counted", capacity);
    return true;
}

TEST(ClientLookups, AKnownNameIsReusedForTheSameServer) {
    tzl_test::TraceCapture quiet(0);
    countedLookups = 0;
    tzl::reverseLookup = &CountedLookup;
    FakeServer fake([](const Datagram& d) {
        return tzl_test::HeaderId(d.bytes) == TZL_PING ? PingReply("Fake") : std::vector<char>();
    });
    TirzelClient client;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, Start(client));
        HostInfo info;
        EXPECT_TRUE(WaitUntil([&] { return client.GetHostInfo(&info) == 0 && info.hostName[0] != '\0'; }));
        EXPECT_STREQ("counted", info.hostName);
        EXPECT_EQ(0, client.Exit());
    }
    EXPECT_TRUE(WaitUntil([] { return tzl::LookupThreadsRunning() == 0; }));
    EXPECT_EQ(1, countedLookups.load());
    tzl::reverseLookup = &tzl::os::ReverseLookup;
}

}  // namespace
