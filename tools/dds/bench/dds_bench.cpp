// Latency of the DDS bridge and of its two legs, and loss at 1 kHz.
//
//   tirzel leg  SendPacket on a TirzelServer -> the TirzelClient's frame handler
//   cyclone leg dds_write of a Markers sample of the same shape in another
//               process -> this process's reader callback (the twin publisher)
//   bridge      SendPacket -> tirzel-dds -> this process's Markers callback
//
// Every leg sends full 2000-byte frames (or their Markers samples) at the
// same rate, in rounds; the bridge leg has a second subscriber process that
// counts what it receives.  Prints a Markdown table.  Run inside a private
// network namespace with CYCLONEDDS_URI keeping DDS on lo (scripts/bench).
//   tzl_dds_bench --bridge PATH [--frames N] [--rate HZ] [--rounds R]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <TirzelLib.h>
#include <dds/dds.h>

#include "bench_frames.h"
#include "ros2_common.h"
#include "take_samples.h"
#include "tirzel_msgs.h"

// POSIX leaves this declaration to the program. Spawn passes the environment on unchanged, so the
// bridge, twin and counter processes run with the same CYCLONEDDS_URI as this one.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Warm-up frames have numbers up to 1099, far below this, so a receiver can tell from the number
// alone whether a frame is measured.
constexpr int kMeasuredBase = 1000000;  // frame numbers of measured frames start here
constexpr const char* kTwinTopic = "rt/twin/markers";
// kBridgeTopic contains this prefix; change both together, or the readers wait on a topic the
// bridge does not write.
constexpr const char* kBridgePrefix = "bench";
constexpr const char* kBridgeTopic = "rt/bench/markers";  // tirzel-dds --prefix bench

// Steady-clock times can be compared between processes on one Linux machine, which the cyclone leg
// needs: the twin takes the send time and this process the arrival. They mean nothing across
// machines.
int64_t NowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void SleepUntil(Clock::time_point when) { std::this_thread::sleep_until(when); }

// The rate must be above 0; 1000 gives 1 ms.
Clock::duration Period(double rate) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
}

// Latencies of one leg, one slot per measured frame; -1 where none arrived.
struct Latencies {
    // Both vectors get their full size here, so a receiving thread can write its slot while the
    // sender goes on and nothing is reallocated. Atomics cannot be copied, hence the loop that
    // sets them to -1.
    explicit Latencies(int frames) : sentAt(frames, 0), micros(frames) {
        for (auto& m : micros) m = -1;
    }
    void Sent(int index) { sentAt[static_cast<std::size_t>(index)] = NowNanos(); }
    // Frame 1000007 goes to slot 7; warm-up frames give a negative index and are dropped. A
    // nonzero sentNanos is the sender's own time and takes precedence over the slot in sentAt. A
    // frame that arrives twice keeps the later latency.
    void Arrived(int frameNumber, int64_t sentNanos) {
        int index = frameNumber - kMeasuredBase;
        if (index < 0 || index >= static_cast<int>(micros.size())) return;
        int64_t from = sentNanos ? sentNanos : sentAt[static_cast<std::size_t>(index)];
        micros[static_cast<std::size_t>(index)] = static_cast<double>(NowNanos() - from) / 1000.0;
    }
    std::vector<int64_t> sentAt;
    std::vector<std::atomic<double>> micros;
};

// Works on a copy, so the caller's order is kept. With an even count it takes the upper of the two
// middle values: 1, 2, 3, 4 gives 3.
double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One leg's results over all rounds: every latency for the percentiles, and each round's median
// for the progress output.
struct Pooled {
    std::vector<double> values;
    std::vector<double> roundMedians;
    long expected = 0;
    void Add(const Latencies& run) {
        std::vector<double> round;
        for (const auto& m : run.micros) {
            // Counted for lost frames too. They add no latency, so loss shows in the received
            // column and does not distort the percentiles.
            ++expected;
            if (m >= 0) round.push_back(m);
        }
        values.insert(values.end(), round.begin(), round.end());
        roundMedians.push_back(Median(round));
    }
    // Sorts the pooled values in place, which is why it is not const. The position is rounded
    // down: of 15000 values, p = 0.99 takes index 14849.
    double Percentile(double p) {
        if (values.empty()) return 0;
        std::sort(values.begin(), values.end());
        return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
    }
};

// ---- DDS reader with a callback ----

Latencies* readerTarget = nullptr;
std::atomic<long> readerCount{0};  // measured frames
std::atomic<long> warmCount{0};    // any frames

void OnMarkers(dds_entity_t reader, void*) {
    dds_bridge::TakeEach<tirzel_msgs_msg_dds__Markers_>(reader, [](const tirzel_msgs_msg_dds__Markers_& m) {
        if (m.frame_number >= kMeasuredBase) ++readerCount;
        ++warmCount;
        // The twin puts its send time (steady clock) into the stamp; the bridge its wall clock.
        int64_t twinSent = std::strcmp(m.header.frame_id, "twin") == 0
                               ? int64_t{m.header.stamp.sec} * 1000000000 + m.header.stamp.nanosec
                               : 0;
        // With twinSent 0, Arrived uses the send time that SendFrames noted in this process.
        if (readerTarget) readerTarget->Arrived(m.frame_number, twinSent);
    });
}

dds_entity_t MarkersReader(dds_entity_t participant, const std::string& topicName, dds_on_data_available_fn callback) {
    dds_entity_t topic =
        dds_create_topic(participant, &tirzel_msgs_msg_dds__Markers__desc, topicName.c_str(), nullptr, nullptr);
    dds_qos_t* qos = dds_create_qos();
    // Best effort does not send lost samples again, so a loss stays a loss here and does not turn
    // into a long latency.
    dds_qset_reliability(qos, DDS_RELIABILITY_BEST_EFFORT, 0);
    // Up to 16 unread samples wait here when the callback falls behind; with a depth of 1, a short
    // delay would count as loss.
    dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 16);
    dds_listener_t* listener = dds_create_listener(nullptr);
    dds_lset_data_available(listener, callback);
    dds_entity_t reader = dds_create_reader(participant, topic, qos, listener);
    // The reader has its own copy of the listener and the QoS, so both can go. The topic is left
    // to the participant, whose deletion removes it.
    dds_delete_listener(listener);
    dds_delete_qos(qos);
    return reader;
}

// `reader` selects the status to ask for, since a reader and a writer report matches through
// different calls. One match is enough for true.
bool WaitMatched(dds_entity_t entity, bool reader, double seconds) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < deadline) {
        uint32_t current = 0;
        if (reader) {
            dds_subscription_matched_status_t status;
            if (dds_get_subscription_matched_status(entity, &status) == 0) current = status.current_count;
        } else {
            dds_publication_matched_status_t status;
            if (dds_get_publication_matched_status(entity, &status) == 0) current = status.current_count;
        }
        if (current > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// ---- Child processes ----

// Starts a program; with `output`, its standard output (or error) comes through a pipe.
pid_t Spawn(const std::vector<std::string>& args, int* output = nullptr, int stream = STDOUT_FILENO) {
    // The pointers lead into the strings of `args`, which live until the spawn call is over; the
    // list must end with a null pointer.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[2] = {-1, -1};
    if (output && pipe(fds) == 0) {
        posix_spawn_file_actions_adddup2(&actions, fds[1], stream);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
    }
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the first argument has to be a path to the program.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (output) {
        // The parent must give up its write end, or ReadAll would never see the end of the pipe.
        close(fds[1]);
        *output = fds[0];
    }
    return pid;
}

// The exit code, or -1 when the child was ended by a signal or never started. The check on pid
// matters: kill with -1 would signal every process this user may signal.
int StopChild(pid_t pid, int sig) {
    if (pid <= 0) return -1;
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads until no process holds the write end any more, so it blocks while the child runs; call it
// after StopChild. What the child wrote stays in the pipe after its exit.
std::string ReadAll(int fd) {
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

// The handler only sets this flag, as little else is allowed in a signal handler; RunCounter looks
// at it every 5 ms.
volatile sig_atomic_t stopChild = 0;
void OnStop(int) { stopChild = 1; }

// The second subscriber: counts the Markers samples of measured frames
// until SIGTERM, then prints the count.
std::atomic<long> counted{0};
void OnCounted(dds_entity_t reader, void*) {
    dds_bridge::TakeEach<tirzel_msgs_msg_dds__Markers_>(reader, [](const tirzel_msgs_msg_dds__Markers_& m) {
        if (m.frame_number >= kMeasuredBase) ++counted;
    });
}

int RunCounter(const std::string& topic) {
    // Without the handler SIGTERM would end the process before it could print its count.
    signal(SIGTERM, OnStop);
    dds_entity_t participant = dds_create_participant(DDS_DOMAIN_DEFAULT, nullptr, nullptr);
    MarkersReader(participant, topic, OnCounted);
    std::printf("ready\n");
    std::fflush(stdout);
    while (!stopChild) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Deleting the participant ends the reader's callbacks, so the count printed next is final.
    dds_delete(participant);
    std::printf("%ld\n", counted.load());
    return 0;
}

// The Markers sample of a frame, built as the bridge builds it.
struct MarkersSample {
    explicit MarkersSample(const sFrameOfMocapData& f) {
        // Counts all points first: Borrow takes addresses inside `points` before they are filled,
        // and a reallocation would leave earlier sequences pointing at freed memory. Sets of 3 and
        // 2 markers with 4 others reserve 9 and start at 0, 3 and 5. The names are borrowed from
        // `f`, which must outlive the sample.
        int total = f.nOtherMarkers;
        for (int s = 0; s < f.nMarkerSets; ++s) total += f.MarkerSets[s].nMarkers;
        points.reserve(static_cast<std::size_t>(total));  // the sequences point into it
        for (int s = 0; s < f.nMarkerSets; ++s) {
            tirzel_msgs_msg_dds__MarkerSet_ set{};
            set.name = const_cast<char*>(f.MarkerSets[s].szName);
            Borrow(&set.points, points.data() + points.size(), static_cast<uint32_t>(f.MarkerSets[s].nMarkers));
            for (int m = 0; m < f.MarkerSets[s].nMarkers; ++m) points.push_back(Point(f.MarkerSets[s].Markers[m]));
            sets.push_back(set);
        }
        Borrow(&sample.other_markers, points.data() + points.size(), static_cast<uint32_t>(f.nOtherMarkers));
        for (int m = 0; m < f.nOtherMarkers; ++m) points.push_back(Point(f.OtherMarkers[m]));
        Borrow(&sample.marker_sets, sets.data(), static_cast<uint32_t>(sets.size()));
        // OnMarkers recognises the twin by this text and only then reads the stamp as a
        // steady-clock send time.
        sample.header.frame_id = const_cast<char*>("twin");
    }
    static geometry_msgs_msg_dds__Point_ Point(const sMarker& m) { return {m.x, m.y, m.z}; }
    template <typename Sequence, typename Item>
    static void Borrow(Sequence* sequence, Item* items, uint32_t count) {
        sequence->_maximum = sequence->_length = count;
        sequence->_buffer = count ? items : nullptr;
        // Tells Cyclone DDS that the buffer is not its to free; the vectors own it.
        sequence->_release = false;
    }
    // Bytes of the sample in plain CDR (XCDR1: doubles aligned to 8).
    std::size_t CdrBytes() const {
        std::size_t at = 0;
        // Rounds up to a multiple of n: 13 aligned to 8 becomes 16.
        auto align = [&at](std::size_t n) { at = (at + n - 1) / n * n; };
        auto text = [&](const char* t) { align(4); at += 4 + std::strlen(t) + 1; };
        // With the frame id "twin", the text ends at 8 + 4 + 5 = 17; frame_number is aligned to 20
        // and ends at 24, and the set count ends at 28.
        at = 8;  // stamp
        text(sample.header.frame_id);
        align(4), at += 4;  // frame_number
        align(4), at += 4;  // set count
        for (const auto& set : sets) {
            text(set.name);
            align(4), at += 4;
            // A point is three doubles, 24 bytes. An empty sequence has no element to align, so it
            // adds no padding.
            if (set.points._length) align(8), at += 24 * set.points._length;
        }
        align(4), at += 4;
        if (sample.other_markers._length) align(8), at += 24 * sample.other_markers._length;
        return at;
    }
    std::vector<geometry_msgs_msg_dds__Point_> points;
    std::vector<tirzel_msgs_msg_dds__MarkerSet_> sets;
    tirzel_msgs_msg_dds__Markers_ sample{};
};

// Publishes `frames` Markers samples at `rate`, each stamped with its send time.
int RunTwin(int frames, double rate) {
    // Must outlive `markers`, whose set names point into it.
    tzl_bench::SampleFrame frame(tzl_bench::kFullFrame);
    MarkersSample markers(*frame.get());
    dds_entity_t participant = dds_create_participant(DDS_DOMAIN_DEFAULT, nullptr, nullptr);
    dds_entity_t topic = dds_create_topic(participant, &tirzel_msgs_msg_dds__Markers__desc, kTwinTopic, nullptr, nullptr);
    dds_qos_t* qos = dds_create_qos();
    dds_qset_reliability(qos, DDS_RELIABILITY_BEST_EFFORT, 0);
    dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 1);
    dds_entity_t writer = dds_create_writer(participant, topic, qos, nullptr);
    dds_delete_qos(qos);
    // Exit code 1 makes CycloneLeg report a failed leg.
    if (!WaitMatched(writer, false, 10)) return 1;
    // WaitMatched returns at the first reader; the pause gives the other one time to be matched
    // too.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto next = Clock::now();
    for (int i = 0; i < frames; ++i) {
        SleepUntil(next);
        // Advances from the schedule and not from the current time, so a late write is followed by
        // quicker ones and the average rate holds.
        next += Period(rate);
        int64_t now = NowNanos();
        // Splits the nanoseconds as OnMarkers joins them again: 5000000123 becomes 5 s and 123 ns.
        markers.sample.header.stamp.sec = static_cast<int32_t>(now / 1000000000);
        markers.sample.header.stamp.nanosec = static_cast<uint32_t>(now % 1000000000);
        markers.sample.frame_number = kMeasuredBase + i;
        dds_write(writer, &markers.sample);
    }
    // Lets the last samples reach the readers before the writer disappears.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    dds_delete(participant);
    return 0;
}

// ---- The legs, measured from this process ----

struct Settings {
    std::string self;
    std::string bridge;
    int frames = 3000;
    double rate = 1000;
    int rounds = 5;
};

// Sends the frame `count` times at the rate, numbered from `first`; with
// `latencies`, the send time of each is kept.
void SendFrames(TirzelServer& server, sFrameOfMocapData* frame, int first, int count, double rate,
                Latencies* latencies) {
    sPacket packet{};
    auto next = Clock::now();
    for (int i = 0; i < count; ++i) {
        SleepUntil(next);
        next += Period(rate);
        frame->iFrame = first + i;
        server.BuildPacket_FrameOfMocapData(frame, &packet);
        // Taken after the packet is built, so building is left out of the latency while the send
        // call is part of it. The slot must be filled before the frame can arrive.
        if (latencies) latencies->Sent(i);
        server.SendPacket(&packet);
    }
}

Latencies* handlerTarget = nullptr;
void OnFrame(sFrameOfMocapData* frame) {
    if (handlerTarget) handlerTarget->Arrived(frame->iFrame, 0);
}

bool StartServer(TirzelServer& server) {
    if (server.Initialize("127.0.0.1") != 0) return false;
    sPacket hello{};
    hello.iMessage = TZL_MESSAGESTRING;
    // The zeroed packet makes this one byte an empty, terminated string.
    hello.nDataBytes = 1;
    // Gives up after about 2 s: 200 tries, 10 ms apart.
    for (int i = 0; i < 200; ++i) {  // the data socket appears shortly after Initialize
        if (server.SendPacket(&hello) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool TirzelLeg(const Settings& settings, Pooled* pooled) {
    tzl_bench::SampleFrame frame(tzl_bench::kFullFrame);
    Latencies run(settings.frames);
    TirzelServer server;
    if (!StartServer(server)) return false;
    TirzelClient client;
    char local[32] = "127.0.0.1", remote[32] = "127.0.0.1";
    client.SetDataHandlerFunc(OnFrame);
    if (client.Initialize(local, remote) != 0) return false;
    // May be set before the warm-up, because Arrived drops frames numbered below kMeasuredBase.
    handlerTarget = &run;
    SendFrames(server, frame.get(), 1, 200, settings.rate, nullptr);  // warm-up
    SendFrames(server, frame.get(), kMeasuredBase, settings.frames, settings.rate, &run);
    // Time for the last frames on their way; whatever arrives later counts as lost.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    client.Exit();
    handlerTarget = nullptr;
    pooled->Add(run);
    return true;
}

bool CycloneLeg(const Settings& settings, dds_entity_t participant, Pooled* pooled) {
    Latencies run(settings.frames);
    readerTarget = &run;
    dds_entity_t reader = MarkersReader(participant, kTwinTopic, OnMarkers);
    int counterOut = -1;
    // Its count is thrown away in this leg. It runs so that the twin writes to two subscribers, as
    // the bridge does.
    pid_t counter = Spawn({settings.self, "--count", kTwinTopic}, &counterOut);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // found before the twin's writer waits for a reader
    pid_t twin = Spawn({settings.self, "--twin", "--frames", std::to_string(settings.frames), "--rate",
                        std::to_string(settings.rate)});
    int status = 0;
    // The twin ends by itself after its last frame, so it is waited for without a signal.
    waitpid(twin, &status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    dds_delete(reader);  // waits for a callback in progress
    readerTarget = nullptr;
    StopChild(counter, SIGTERM);
    close(counterOut);
    pooled->Add(run);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Sums over all rounds: measured frames sent, and how many of them reached this process (`first`)
// and the counter process (`second`).
struct LossCount {
    long sent = 0, first = 0, second = 0;
};

// The bridge's own figure, from its last words at -v: "publishing a frame took 9 us (p50), 21 us (p99)".
struct OwnWork {
    // One entry per round whose bridge printed its figure; Report takes the medians.
    std::vector<double> p50, p99;
};

void ReadOwnWork(const std::string& text, OwnWork* work) {
    std::size_t at = text.find("publishing a frame took ");
    int p50 = 0, p99 = 0;
    // Both numbers must parse, or neither list grows, so the two stay equally long.
    if (at != std::string::npos && std::sscanf(text.c_str() + at, "publishing a frame took %d us (p50), %d us (p99)",
                                               &p50, &p99) == 2) {
        work->p50.push_back(p50);
        work->p99.push_back(p99);
    }
}

bool BridgeLeg(const Settings& settings, dds_entity_t participant, Pooled* pooled, LossCount* loss,
               OwnWork* publishing) {
    tzl_bench::SampleFrame frame(tzl_bench::kFullFrame);
    Latencies run(settings.frames);
    TirzelServer server;
    if (!StartServer(server)) return false;
    dds_entity_t reader = MarkersReader(participant, kBridgeTopic, OnMarkers);
    int counterOut = -1;
    pid_t counter = Spawn({settings.self, "--count", kBridgeTopic}, &counterOut);
    int bridgeErr = -1;
    pid_t bridge = Spawn({settings.bridge, "--local", "127.0.0.1", "--server", "127.0.0.1", "--prefix", kBridgePrefix, "-v"},
                         &bridgeErr, STDERR_FILENO);
    // Warm up until frames come through the bridge, then give the counter time to be found.
    readerTarget = nullptr;
    // The twin's samples in the cyclone leg raised this count too; without the reset the warm-up
    // would end before the bridge passed anything on.
    warmCount = 0;
    // Batches of 10 with consecutive numbers, 1 to 10, then 11 to 20, until 50 samples have come
    // through. After 100 batches, 1000 frames, the leg goes on regardless, and a silent bridge
    // then shows up as loss.
    for (int i = 0; i < 100 && warmCount < 50; ++i) SendFrames(server, frame.get(), 1 + i * 10, 10, settings.rate, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    SendFrames(server, frame.get(), 1000, 100, settings.rate, nullptr);
    // Clears the twin's samples, which carry measured numbers as well and were counted by the same
    // callback.
    readerCount = 0;
    readerTarget = &run;
    SendFrames(server, frame.get(), kMeasuredBase, settings.frames, settings.rate, &run);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    readerTarget = nullptr;
    loss->sent += settings.frames;
    loss->first += readerCount;
    // SIGTERM makes the counter print its total, so it has to be stopped before its output is
    // read.
    StopChild(counter, SIGTERM);
    std::string text = ReadAll(counterOut);
    // Looks for the newline before the final one. In "ready\n3000\n", 11 characters, the search
    // starts at index 9 and finds index 5, so the number is read from index 6.
    std::size_t lastLine = text.find_last_of('\n', text.size() > 1 ? text.size() - 2 : 0);
    loss->second += std::atol(text.c_str() + (lastLine == std::string::npos ? 0 : lastLine + 1));
    // The bridge gives its own figure in its last words, so its error output is read once it has
    // ended. A nonzero exit code fails the leg, though its latencies are still pooled.
    int bridgeExit = StopChild(bridge, SIGINT);
    ReadOwnWork(ReadAll(bridgeErr), publishing);
    dds_delete(reader);
    pooled->Add(run);
    return bridgeExit == 0;
}

void Row(const char* figure, Pooled& pooled) {
    std::printf("| %s | %.1f | %.1f | %ld of %ld |\n", figure, pooled.Percentile(0.5), pooled.Percentile(0.99),
                static_cast<long>(pooled.values.size()), pooled.expected);
}

int Report(const Settings& settings, Pooled& tirzel, Pooled& cyclone, Pooled& bridged, const LossCount& loss,
           const OwnWork& publishing) {
    // Rebuilt only to state the payload and sample sizes in the heading.
    tzl_bench::SampleFrame frame(tzl_bench::kFullFrame);
    MarkersSample markers(*frame.get());
    std::printf("DDS bridge: %d rounds of %d full frames (%d payload bytes; Markers sample %zu bytes) at %.0f Hz\n\n",
                settings.rounds, settings.frames, frame.Bytes(), markers.CdrBytes(), settings.rate);
    std::printf("| Leg | p50 us | p99 us | received |\n|---|---|---|---|\n");
    Row("Tirzel: SendPacket to client handler", tirzel);
    Row("Cyclone DDS: write to remote reader callback (twin)", cyclone);
    Row("Bridge: SendPacket to DDS reader callback via tirzel-dds", bridged);
    // Adds the percentiles of two separate legs, a yardstick for the bridge and not a percentile
    // of any measured path.
    std::printf("| Sum of the two legs | %.1f | %.1f | |\n", tirzel.Percentile(0.5) + cyclone.Percentile(0.5),
                tirzel.Percentile(0.99) + cyclone.Percentile(0.99));
    std::printf("| tirzel-dds's own work per frame (handler entry to last write) | %.0f | %.0f | median of the rounds |\n",
                Median(publishing.p50), Median(publishing.p99));
    double sum50 = tirzel.Percentile(0.5) + cyclone.Percentile(0.5);
    double sum99 = tirzel.Percentile(0.99) + cyclone.Percentile(0.99);
    // With legs of 20 and 30 us the sum is 50, and a bridge at 60 us just meets the target of 1.2.
    double ratio50 = sum50 > 0 ? bridged.Percentile(0.5) / sum50 : 0;
    double ratio99 = sum99 > 0 ? bridged.Percentile(0.99) / sum99 : 0;
    bool latencyMet = ratio50 <= 1.2;
    // One frame missing at either subscriber in any round is enough to miss this target.
    bool lossMet = loss.first == loss.sent && loss.second == loss.sent;
    std::printf("\n| Target | Figure | Met |\n|---|---|---|\n");
    std::printf("| bridge p50 <= 1.2 x (Tirzel + Cyclone) p50 | %.2fx (p99: %.2fx) | %s |\n", ratio50, ratio99,
                latencyMet ? "yes" : "NO");
    std::printf("| %.0f Hz full frames to two subscribers without loss | %ld and %ld of %ld | %s |\n", settings.rate,
                loss.first, loss.second, loss.sent, lossMet ? "yes" : "NO");
    // The p99 ratio is printed but does not decide. Exit code 1 means a missed target; RunDriver
    // uses 2 when the benchmark could not run.
    return latencyMet && lossMet ? 0 : 1;
}

int RunDriver(const Settings& settings) {
    dds_entity_t participant = dds_create_participant(DDS_DOMAIN_DEFAULT, nullptr, nullptr);
    if (participant < 0) {
        std::fprintf(stderr, "tzl_dds_bench: no DDS participant: %s\n", dds_strretcode(participant));
        return 2;
    }
    Pooled tirzel, cyclone, bridged;
    LossCount loss;
    OwnWork publishing;
    for (int round = 0; round < settings.rounds; ++round) {
        std::fprintf(stderr, "round %d of %d\n", round + 1, settings.rounds);
        if (!TirzelLeg(settings, &tirzel) || !CycloneLeg(settings, participant, &cyclone) ||
            !BridgeLeg(settings, participant, &bridged, &loss, &publishing)) {
            std::fprintf(stderr, "tzl_dds_bench: a leg failed to run\n");
            return 2;
        }
        // A leg that returned true has added its round, so back() has an element to return.
        std::fprintf(stderr, "  p50 us: tirzel %.1f, cyclone %.1f, bridge %.1f\n", tirzel.roundMedians.back(),
                     cyclone.roundMedians.back(), bridged.roundMedians.back());
    }
    int code = Report(settings, tirzel, cyclone, bridged, loss, publishing);
    dds_delete(participant);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    bool twin = false;
    std::string countTopic;
    CLI::App app{"Latency of the DDS bridge beside its two legs, and loss at 1 kHz."};
    app.add_option("--bridge", settings.bridge, "the tirzel-dds program");
    app.add_option("--frames", settings.frames, "measured frames per leg and round");
    app.add_option("--rate", settings.rate, "frames per second");
    app.add_option("--rounds", settings.rounds);
    app.add_flag("--twin", twin, "(internal) the Cyclone DDS twin publisher");
    app.add_option("--count", countTopic, "(internal) the second subscriber, on this topic");
    CLI11_PARSE(app, argc, argv);
    settings.self = "/proc/self/exe";
    char path[4096];
    // readlink adds no terminating zero, so the length it returns sets the end. If it fails, the
    // /proc path itself stays in use for starting the child processes.
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length > 0) settings.self.assign(path, static_cast<std::size_t>(length));
    // The two internal modes come before the check for --bridge, which Spawn does not pass to
    // them.
    if (twin) return RunTwin(settings.frames, settings.rate);
    if (!countTopic.empty()) return RunCounter(countTopic);
    if (settings.bridge.empty()) {
        std::fprintf(stderr, "tzl_dds_bench: name the bridge with --bridge\n");
        return 2;
    }
    return RunDriver(settings);
}
