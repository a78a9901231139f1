// End to end over loopback multicast: the library (TirzelServer to
// TirzelClient) against its raw twin, a plain POSIX sender and receiver on
// the same path with the same datagram sizes, which is the limit the
// library is judged against.  Both sides live in this one process.
//
// Ports 1001 and 1510 are fixed, so the two sides of each pair run one
// after the other, in alternating order from round to round.  Every figure
// of every round is printed as
//     RESULT <test> <metric> <side> <value>
// (side: lib, raw, or raw_handoff for the request twin that hands replies
// over between threads as the client does), and bench/report.py turns the
// rounds into medians and ratios.  --only latency|stream|requests|c runs one
// group; --rounds N sets the rounds.
//
// The group c sets the C library's client (libtirzel, tirzel.h) beside the
// C++ client on the same stream from the same C++ server: one-way latency
// (sides c and cpp) and the heap allocations per received frame, counted by
// the allocator of alloc_counter.cpp, which this program links.
//
// Refuses to run unless lo is the only network interface (a private network
// namespace, see scripts/bench): nothing it sends can leave the machine.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TirzelLib.h"
#include "alloc_counter.h"
#include "bench_frames.h"
#include "tirzel.h"

namespace {

using tzl_bench::SampleFrame;

constexpr char kLoopback[] = "127.0.0.1";
constexpr char kGroup[] = "225.1.1.1";
constexpr int kReceiveBuffer = 1048576;  // what the library's data socket asks for
constexpr int64_t kArrivalTimeoutNs = 50'000'000;
constexpr int64_t kReadyTimeoutNs = 3'000'000'000;
constexpr int kDrainQuietMs = 30;

struct Options {
    int rounds = 5;
    int latencySamples = 3000;
    int smallFrames = 400000;
    int largeFrames = 400000;
    int requestSamples = 300;
    double maxSendSeconds = 0.3;
    int pacedRate = 20000;  // frames per second
    double pacedSeconds = 0.25;
    std::string only;  // latency, stream or requests; empty: all
    bool pinRequests = true;  // request round trips on one CPU
};

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void Report(const char* test, const char* metric, const char* side, double value) {
    std::printf("RESULT %s %s %s %.3f\n", test, metric, side, value);
    std::fflush(stdout);
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(std::lround(p * static_cast<double>(values.size() - 1)));
    return values[index];
}

bool OnlyLoopback() {
    struct if_nameindex* names = if_nameindex();
    if (!names) return false;
    bool onlyLo = true;
    for (struct if_nameindex* n = names; n->if_index != 0; ++n)
        if (std::strcmp(n->if_name, "lo") != 0) onlyLo = false;
    if_freenameindex(names);
    return onlyLo;
}

sockaddr_in SocketAddress(const char* dotted, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = inet_addr(dotted);
    return sa;
}

// The frame number is the first payload word: it carries the sequence
// number on both sides without encoding the frame again.
void SetSequence(sPacket* packet, int sequence) {
    uint32_t v = static_cast<uint32_t>(sequence);
    for (int i = 0; i < 4; ++i) packet->Data[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

int SequenceOf(const char* payload) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(payload[i])) << (8 * i);
    return static_cast<int>(v);
}

int Wire(const sPacket& packet) { return packet.nDataBytes + 4; }

// ---- What arrived, written by the receiving thread of either side ----

struct Arrivals {
    std::vector<int64_t> at;  // receive time by sequence number
    std::atomic<int> lastSequence{-1};
    std::atomic<int64_t> count{0};
    std::atomic<int64_t> lastAt{0};

    void Reset(size_t sequences) {
        at.assign(sequences, 0);
        lastSequence.store(-1);
        count.store(0);
        lastAt.store(0);
    }
    void Take(int sequence) {
        int64_t now = NowNs();
        if (sequence >= 0 && static_cast<size_t>(sequence) < at.size()) at[static_cast<size_t>(sequence)] = now;
        lastAt.store(now, std::memory_order_relaxed);
        count.fetch_add(1, std::memory_order_relaxed);
        lastSequence.store(sequence, std::memory_order_release);
    }
};

Arrivals arrivals;

void OnFrame(sFrameOfMocapData* frame) { arrivals.Take(frame->iFrame); }
void OnCFrame(const tzl_frame* frame, void* user) { static_cast<Arrivals*>(user)->Take(frame->number); }

void OnMessage(int level, char* message) {
    if (level <= TZL_LEVEL_ERROR) std::fprintf(stderr, "library: %s\n", message);
}

// Waits until the receiving side has the datagram of this sequence number.
// Yields while it waits, so that a receiving thread on the same CPU runs.
bool AwaitSequence(int sequence) {
    int64_t deadline = NowNs() + kArrivalTimeoutNs;
    while (arrivals.lastSequence.load(std::memory_order_acquire) != sequence) {
        if (NowNs() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// The request round trips run with the process on one CPU: in this kind of
// virtual machine, waking a thread on an idle second CPU can cost tens of
// microseconds, and where the scheduler happens to put the three or four
// threads of a round trip would decide the figures of either side.  Threads inherit
// the mask of the thread that starts them, so the library's and the raw
// twin's threads started during the test stay on that CPU too.
class PinnedToOneCpu {
public:
    explicit PinnedToOneCpu(bool enabled) {
        if (!enabled || sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
        int cpu = -1;
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &saved_)) cpu = c;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pinned_ = cpu >= 0 && sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~PinnedToOneCpu() {
        if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
    }
    PinnedToOneCpu(const PinnedToOneCpu&) = delete;
    PinnedToOneCpu& operator=(const PinnedToOneCpu&) = delete;

private:
    cpu_set_t saved_;
    bool pinned_ = false;
};

// Sends warm-up datagrams until one arrives: group membership is taken by
// the receiving thread and may not be in place yet.
template <typename Side>
bool AwaitStream(Side& side, sPacket* packet) {
    arrivals.Reset(0);
    int64_t deadline = NowNs() + kReadyTimeoutNs;
    while (arrivals.count.load() == 0) {
        if (NowNs() > deadline) return false;
        SetSequence(packet, -1);
        side.Send(packet);
        SleepMs(2);
    }
    SleepMs(5);
    return true;
}

// ---- The library's side ----

class LibStream {
public:
    bool Start() {
        if (server_.Initialize(kLoopback) != 0) return false;
        client_.SetDataHandlerFunc(OnFrame);
        char me[32] = "127.0.0.1", host[32] = "127.0.0.1";
        return client_.Initialize(me, host) == 0;
    }
    int Send(sPacket* packet) { return server_.SendPacket(packet); }
    TirzelServer& Server() { return server_; }
    TirzelClient& Client() { return client_; }

private:
    TirzelServer server_;
    TirzelClient client_;  // destroyed first
};

// ---- The C library's client, fed by the same C++ server ----

class CStream {
public:
    ~CStream() { tzl_client_close(client_); }  // before the server goes
    bool Start() {
        if (server_.Initialize(kLoopback) != 0) return false;
        return tzl_client_open(kLoopback, kLoopback, &client_) == TZL_OK &&
               tzl_client_on_frame(client_, OnCFrame, &arrivals) == TZL_OK;
    }
    int Send(sPacket* packet) { return server_.SendPacket(packet); }

private:
    TirzelServer server_;
    tzl_client* client_ = nullptr;
};

// ---- The C library's client polled by a thread of its own ----

// A program that polls instead of taking a callback: one thread waits in
// tzl_client_next_frame and notes each frame it is handed, then frees the
// copy, as such a program does.
class CPollStream {
public:
    ~CPollStream() {
        stop_.store(true);
        tzl_client_close(client_);  // ends the waiting poll at once
        if (poller_.joinable()) poller_.join();
    }
    bool Start() {
        if (server_.Initialize(kLoopback) != 0 || tzl_client_open(kLoopback, kLoopback, &client_) != TZL_OK)
            return false;
        poller_ = std::thread([this] { Poll(); });
        return true;
    }
    int Send(sPacket* packet) { return server_.SendPacket(packet); }

private:
    void Poll() {
        while (!stop_.load()) {
            tzl_frame* frame = nullptr;
            if (tzl_client_next_frame(client_, -1, &frame) != TZL_OK) continue;
            arrivals.Take(frame->number);
            tzl_frame_free(frame);
        }
    }

    TirzelServer server_;
    tzl_client* client_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread poller_;
};

// ---- The raw twin: plain sockets with the library's options ----

class RawStream {
public:
    ~RawStream() {
        stop_.store(true);
        if (receiver_ >= 0) shutdown(receiver_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        if (receiver_ >= 0) close(receiver_);
        if (sender_ >= 0) close(sender_);
    }
    bool Start() {
        receiver_ = socket(AF_INET, SOCK_DGRAM, 0);
        sender_ = socket(AF_INET, SOCK_DGRAM, 0);
        if (receiver_ < 0 || sender_ < 0) return false;
        int one = 1, buffer = kReceiveBuffer, ttl = TZL_MULTICAST_TTL;
        sockaddr_in group = SocketAddress(kGroup, TZL_DATA_PORT), local = SocketAddress(kLoopback, 0);
        ip_mreq membership{};
        membership.imr_multiaddr.s_addr = inet_addr(kGroup);
        membership.imr_interface.s_addr = inet_addr(kLoopback);
        in_addr iface{};
        iface.s_addr = inet_addr(kLoopback);
        if (setsockopt(receiver_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            bind(receiver_, reinterpret_cast<sockaddr*>(&group), sizeof group) != 0 ||
            setsockopt(receiver_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
            return false;
        if (setsockopt(receiver_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
            setsockopt(receiver_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        if (bind(sender_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            setsockopt(sender_, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) != 0 ||
            setsockopt(sender_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
            return false;
        reader_ = std::thread([this] { Receive(); });
        return true;
    }
    int Send(sPacket* packet) {
        return static_cast<int>(sendto(sender_, packet, static_cast<size_t>(Wire(*packet)), 0,
                                       reinterpret_cast<const sockaddr*>(&group_), sizeof group_));
    }

private:
    void Receive() {
        char buffer[TZL_MAX_PACKETSIZE];
        while (!stop_.load()) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ssize_t n = recvfrom(receiver_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (stop_.load()) return;
            if (n >= 8) arrivals.Take(SequenceOf(buffer + 4));
        }
    }

    int receiver_ = -1, sender_ = -1;
    const sockaddr_in group_ = SocketAddress(kGroup, TZL_DATA_PORT);
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// ---- Latency: one datagram at a time, send to arrival ----

template <typename Side>
void RunLatency(Side& side, sPacket packet, int samples, const char* test, const char* name) {
    if (!AwaitStream(side, &packet)) {
        std::fprintf(stderr, "%s %s: the stream never arrived\n", test, name);
        return;
    }
    arrivals.Reset(static_cast<size_t>(samples));
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(samples));
    int lost = 0;
    uint64_t allocationsBefore = tzl_bench::AllocationCount();
    for (int i = 0; i < samples; ++i) {
        SetSequence(&packet, i);
        int64_t sent = NowNs();
        side.Send(&packet);
        if (AwaitSequence(i))
            micros.push_back(static_cast<double>(arrivals.at[static_cast<size_t>(i)] - sent) / 1000.0);
        else
            ++lost;
    }
    double allocations = static_cast<double>(tzl_bench::AllocationCount() - allocationsBefore);
    Report(test, "p50_us", name, Percentile(micros, 0.50));
    Report(test, "p99_us", name, Percentile(micros, 0.99));
    Report(test, "lost", name, lost);
    Report(test, "allocs_per_frame", name, allocations / samples);
}

// ---- Throughput: as fast as the sender can go ----

template <typename Side>
void RunThroughput(Side& side, sPacket packet, int frames, double maxSeconds, const char* test, const char* name) {
    if (!AwaitStream(side, &packet)) {
        std::fprintf(stderr, "%s %s: the stream never arrived\n", test, name);
        return;
    }
    arrivals.Reset(0);
    SetSequence(&packet, 0);
    int64_t start = NowNs(), limit = start + static_cast<int64_t>(maxSeconds * 1e9);
    int sent = 0;
    for (int i = 0; i < frames; ++i) {
        if (side.Send(&packet) == Wire(packet)) ++sent;
        if ((i & 255) == 0 && NowNs() > limit) break;
    }
    int64_t sendEnd = NowNs();
    for (int64_t seen = -1; seen != arrivals.count.load();) {
        seen = arrivals.count.load();
        SleepMs(kDrainQuietMs);
    }
    int64_t delivered = arrivals.count.load();
    int64_t span = std::max<int64_t>(arrivals.lastAt.load(), sendEnd) - start;
    Report(test, "delivered_fps", name, static_cast<double>(delivered) / (static_cast<double>(span) / 1e9));
    Report(test, "sent_fps", name, sent / (static_cast<double>(sendEnd - start) / 1e9));
    Report(test, "delivered_pct", name, sent ? 100.0 * static_cast<double>(delivered) / sent : 0.0);
}

// ---- Paced stream: a high but steady rate, where nothing should be lost ----

template <typename Side>
void RunPaced(Side& side, sPacket packet, int rate, double seconds, const char* test, const char* name) {
    if (!AwaitStream(side, &packet)) {
        std::fprintf(stderr, "%s %s: the stream never arrived\n", test, name);
        return;
    }
    arrivals.Reset(0);
    const int frames = static_cast<int>(rate * seconds);
    const int64_t interval = 1'000'000'000 / rate;
    int64_t next = NowNs();
    int sent = 0;
    for (int i = 0; i < frames; ++i, next += interval) {
        while (NowNs() < next) {
        }
        if (side.Send(&packet) == Wire(packet)) ++sent;
    }
    for (int64_t seen = -1; seen != arrivals.count.load();) {
        seen = arrivals.count.load();
        SleepMs(kDrainQuietMs);
    }
    Report(test, "delivered_pct", name, sent ? 100.0 * static_cast<double>(arrivals.count.load()) / sent : 0.0);
}

// ---- Requests: round trip on the command port ----

sPacket framePacket, modelPacket;  // what the request handlers answer with

int AnswerRequest(sPacket* in, sPacket* out) {
    const sPacket& answer = in->iMessage == TZL_REQUEST_FRAMEOFDATA ? framePacket : modelPacket;
    std::memcpy(out, &answer, static_cast<size_t>(Wire(answer)));
    return 1;
}

template <typename Call>
std::vector<double> RoundTrips(int samples, Call call) {
    std::vector<double> micros;
    for (int i = 0; i < samples; ++i) {
        int64_t start = NowNs();
        bool ok = call();
        int64_t end = NowNs();
        if (ok) micros.push_back(static_cast<double>(end - start) / 1000.0);
    }
    return micros;
}

void ReportRoundTrips(const char* metric, const char* name, const std::vector<double>& micros, int samples) {
    Report("requests", metric, name, Percentile(micros, 0.50));
    Report("requests", (std::string(metric) + "_failed").c_str(), name, samples - static_cast<double>(micros.size()));
}

constexpr char kCommand[] = "GetUpAxis";

void LibRequests(LibStream& lib, int samples) {
    TirzelClient& client = lib.Client();
    lib.Server().SetRequestHandlerFunc(AnswerRequest);
    auto request = [&client] {
        void* response = nullptr;
        int n = 0;
        return client.Request(kCommand, &response, &n) == 0 && n == 4;
    };
    auto currentFrame = [&client] { return client.GetCurrentFrame() != nullptr; };
    std::vector<sMocapModels*> taken;
    auto bodyDefs = [&client, &taken] {
        sMocapModels* models = client.GetBodyDefs();
        if (models) taken.push_back(models);
        return models != nullptr;
    };
    RoundTrips(20, request);  // warm-up
    ReportRoundTrips("request_us", "lib", RoundTrips(samples, request), samples);
    ReportRoundTrips("current_frame_us", "lib", RoundTrips(samples, currentFrame), samples);
    taken.reserve(static_cast<size_t>(samples) + 1);
    ReportRoundTrips("body_defs_us", "lib", RoundTrips(samples, bodyDefs), samples);
    for (sMocapModels* models : taken) TirzelHelper::FreeBodyDefs(models);
}

// A plain UDP server on the command port that answers each request with a
// datagram of the size the library's server would send, and a plain client.
// With handOff the client's replies are received by a reader thread that
// wakes the requesting thread through a mutex and condition variable, the
// shape of the library's client: it tells how much of the library's round
// trip is that extra hop.
class RawRequests {
public:
    explicit RawRequests(bool handOff = false) : handOff_(handOff) {}
    ~RawRequests() {
        stop_.store(true);
        if (server_ >= 0) shutdown(server_, SHUT_RDWR);
        if (client_ >= 0) shutdown(client_, SHUT_RDWR);
        if (serverThread_.joinable()) serverThread_.join();
        if (readerThread_.joinable()) readerThread_.join();
        if (server_ >= 0) close(server_);
        if (client_ >= 0) close(client_);
    }
    bool Start() {
        server_ = socket(AF_INET, SOCK_DGRAM, 0);
        client_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in command = SocketAddress(kLoopback, TZL_COMMAND_PORT), local = SocketAddress(kLoopback, 0);
        timeval wait{0, 100000};
        if (server_ < 0 || client_ < 0 || bind(server_, reinterpret_cast<sockaddr*>(&command), sizeof command) != 0 ||
            bind(client_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
            return false;
        serverThread_ = std::thread([this] { Serve(); });
        if (handOff_) readerThread_ = std::thread([this] { ReadReplies(); });
        return true;
    }
    // Sends a request of `bytes` bytes and waits for the reply.
    bool RoundTrip(uint16_t id, int bytes) {
        sPacket request{};
        request.iMessage = id;
        request.nDataBytes = static_cast<unsigned short>(bytes - 4);
        if (id == TZL_REQUEST) std::memcpy(request.Data, kCommand, sizeof kCommand);
        if (handOff_) {
            std::unique_lock<std::mutex> lock(mutex_);
            replied_ = false;
        }
        sendto(client_, &request, static_cast<size_t>(bytes), 0, reinterpret_cast<const sockaddr*>(&command_),
               sizeof command_);
        if (handOff_) {
            std::unique_lock<std::mutex> lock(mutex_);
            return replyArrived_.wait_for(lock, std::chrono::milliseconds(100), [this] { return replied_; });
        }
        char reply[TZL_MAX_PACKETSIZE];
        return recv(client_, reply, sizeof reply, 0) > 0;
    }

private:
    void Serve() {
        sPacket in, out{};
        while (!stop_.load()) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ssize_t n = recvfrom(server_, &in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (stop_.load()) return;
            if (n < 4) continue;
            if (in.iMessage == TZL_REQUEST) {
                out.iMessage = TZL_RESPONSE;
                out.nDataBytes = 4;
                int32_t upAxis = 1;
                std::memcpy(out.Data, &upAxis, 4);
            } else {
                AnswerRequest(&in, &out);
            }
            sendto(server_, &out, static_cast<size_t>(Wire(out)), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }
    void ReadReplies() {
        char reply[TZL_MAX_PACKETSIZE];
        while (!stop_.load()) {
            ssize_t n = recv(client_, reply, sizeof reply, 0);
            if (stop_.load()) return;
            if (n <= 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            replied_ = true;
            replyArrived_.notify_one();
        }
    }

    bool handOff_;
    const sockaddr_in command_ = SocketAddress(kLoopback, TZL_COMMAND_PORT);
    int server_ = -1, client_ = -1;
    std::atomic<bool> stop_{false};
    std::thread serverThread_, readerThread_;
    std::mutex mutex_;
    std::condition_variable replyArrived_;
    bool replied_ = false;
};

void RawRequestRounds(RawRequests& raw, int samples) {
    const int commandBytes = 4 + static_cast<int>(sizeof kCommand);
    auto request = [&raw, commandBytes] { return raw.RoundTrip(TZL_REQUEST, commandBytes); };
    auto currentFrame = [&raw] { return raw.RoundTrip(TZL_REQUEST_FRAMEOFDATA, 4); };
    auto bodyDefs = [&raw] { return raw.RoundTrip(TZL_REQUEST_MODELDEF, 4); };
    RoundTrips(20, request);  // warm-up
    ReportRoundTrips("request_us", "raw", RoundTrips(samples, request), samples);
    ReportRoundTrips("current_frame_us", "raw", RoundTrips(samples, currentFrame), samples);
    ReportRoundTrips("body_defs_us", "raw", RoundTrips(samples, bodyDefs), samples);
}

// The hand-off variant's Request round trip, reported as a third side.
void HandOffRequestRounds(int samples) {
    RawRequests raw(true);
    if (!raw.Start()) return;
    const int commandBytes = 4 + static_cast<int>(sizeof kCommand);
    auto request = [&raw, commandBytes] { return raw.RoundTrip(TZL_REQUEST, commandBytes); };
    RoundTrips(20, request);
    ReportRoundTrips("request_us", "raw_handoff", RoundTrips(samples, request), samples);
}

// ---- Rounds ----

struct Packets {
    sPacket typical, small, large;
};

bool Encode(SampleFrame&& frame, sPacket* packet) {
    TirzelServer encoder;  // encoding uses no server state
    return encoder.BuildPacket_FrameOfMocapData(frame.get(), packet) == 0 && packet->nDataBytes == frame.Bytes();
}

bool EncodePackets(Packets* p) {
    tzl_bench::SampleModels models;
    TirzelServer encoder;
    if (encoder.BuildPacket_MocapModelDefintions(models.get(), &modelPacket) != 0) return false;
    return Encode(SampleFrame(tzl_bench::kTypicalFrame), &p->typical) &&
           Encode(SampleFrame(tzl_bench::kSmallFrame), &p->small) &&
           Encode(SampleFrame(tzl_bench::kFullFrame), &p->large) && Encode(SampleFrame(tzl_bench::kTypicalFrame), &framePacket);
}

// Runs one test on a fresh side of the given kind.
template <typename Side, typename Test>
void OnFreshSide(const char* name, Test test) {
    Side side;
    if (!side.Start()) {
        std::fprintf(stderr, "%s: could not start (root inside a private network namespace is needed)\n", name);
        return;
    }
    test(side);
}

// Runs the test on a fresh First side named firstName and then on a fresh
// Second side, or the other way round.
template <typename First, typename Second, typename Test>
void PairOf(bool firstFirst, const char* firstName, const char* secondName, Test test) {
    auto first = [&] { OnFreshSide<First>(firstName, [&](First& s) { test(s, firstName); }); };
    auto second = [&] { OnFreshSide<Second>(secondName, [&](Second& s) { test(s, secondName); }); };
    if (firstFirst) {
        first();
        second();
    } else {
        second();
        first();
    }
}

template <typename Test>
void Pair(bool libFirst, Test test) {
    PairOf<LibStream, RawStream>(libFirst, "lib", "raw", test);
}

void RequestPair(bool libFirst, int samples) {
    auto lib = [samples] { OnFreshSide<LibStream>("lib", [samples](LibStream& s) { LibRequests(s, samples); }); };
    auto raw = [samples] { OnFreshSide<RawRequests>("raw", [samples](RawRequests& r) { RawRequestRounds(r, samples); }); };
    // The hand-off twin runs between the pair, so that all three see alike load.
    if (libFirst) {
        lib();
        HandOffRequestRounds(samples);
        raw();
    } else {
        raw();
        HandOffRequestRounds(samples);
        lib();
    }
}

void RunRound(const Options& o, Packets& p, int round) {
    bool libFirst = round % 2 == 0;
    auto wanted = [&o](const char* group) { return o.only.empty() || o.only == group; };
    std::printf("ROUND %d\n", round + 1);
    if (wanted("latency"))
        Pair(libFirst, [&](auto& side, const char* name) {
            RunLatency(side, p.typical, o.latencySamples, "latency", name);
        });
    if (wanted("c")) {
        PairOf<CStream, LibStream>(libFirst, "c", "cpp", [&](auto& side, const char* name) {
            RunLatency(side, p.typical, o.latencySamples, "c_latency", name);
        });
        PairOf<CStream, LibStream>(!libFirst, "c", "cpp", [&](auto& side, const char* name) {
            RunLatency(side, p.large, o.latencySamples, "c_latency_2004B", name);
        });
        PairOf<CPollStream, CStream>(libFirst, "c_poll", "c", [&](auto& side, const char* name) {
            RunLatency(side, p.typical, o.latencySamples, "c_poll_latency", name);
        });
    }
    if (wanted("stream")) {
        Pair(!libFirst, [&](auto& side, const char* name) {
            RunThroughput(side, p.small, o.smallFrames, o.maxSendSeconds, "stream_136B", name);
        });
        Pair(libFirst, [&](auto& side, const char* name) {
            RunThroughput(side, p.large, o.largeFrames, o.maxSendSeconds, "stream_2004B", name);
        });
        Pair(!libFirst, [&](auto& side, const char* name) {
            RunPaced(side, p.large, o.pacedRate, o.pacedSeconds, "paced_2004B", name);
        });
    }
    if (wanted("requests")) {
        PinnedToOneCpu pin(o.pinRequests);
        RequestPair(libFirst, o.requestSamples);
    }
}

Options ParseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        int value = std::atoi(argv[i + 1]);
        if (key == "--only") o.only = argv[i + 1];
        else if (key == "--pin-requests") o.pinRequests = value != 0;
        else if (key == "--rounds") o.rounds = value;
        else if (key == "--latency-samples") o.latencySamples = value;
        else if (key == "--small-frames") o.smallFrames = value;
        else if (key == "--large-frames") o.largeFrames = value;
        else if (key == "--request-samples") o.requestSamples = value;
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    if (!OnlyLoopback()) {
        std::fprintf(stderr, "refusing to run: lo must be the only interface (run it through scripts/in-netns)\n");
        return 2;
    }
    Options options = ParseOptions(argc, argv);
    TirzelHelper::User_VerbosityLevel = TZL_LEVEL_ERROR;
    TirzelHelper::SetErrorMsgHandlerFunc(OnMessage);
    Packets packets;
    if (!EncodePackets(&packets)) {
        std::fprintf(stderr, "the sample frames do not encode\n");
        return 1;
    }
    std::printf("SIZES typical=%d small=%d large=%d models=%d\n", Wire(packets.typical), Wire(packets.small),
                Wire(packets.large), Wire(modelPacket));
    for (int round = 0; round < options.rounds; ++round) RunRound(options, packets, round);
    return 0;
}
