// Latency of tirzel-osc beside its two legs, and the cost of 1 kHz.
//
//   tirzel leg  SendPacket on a TirzelServer -> the TirzelClient's frame handler
//   osc leg     send() of a full frame's OSC datagrams, made once as
//               tirzel-osc makes them, on a UDP socket -> liblo's handler of
//               the frame's last message in this process
//   sender      SendPacket -> tirzel-osc -> liblo's handler of the last message
//
// Every leg sends full 2000-byte frames at the same rate, in rounds; a frame
// has arrived when the /markers message that ends it has.  Then a run of
// full frames at 1 kHz: how many tirzel-osc forwarded, its resident memory
// over the run and its share of a core.  Prints a Markdown table.  Run inside
// a private network namespace (scripts/bench).
//   tzl_osc_bench --osc PATH [--frames N] [--rate HZ] [--rounds R] [--soak-seconds S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <TirzelLib.h>
#include <lo/lo.h>

#include "bench_frames.h"
#include "frame_encoder.h"

// Times frames by their number: the main thread stamps a frame as it sends it, and the thread that
// receives it finds the stamp by the same number and stores the difference. The receiving
// callbacks reach the current round's Latencies through a global pointer, set before the measured
// sends and cleared after a short wait for stragglers. Each leg adds its round to a Pooled, and
// Report turns the pools and the figures of the 1 kHz run into the table and the exit code. One
// OscReceiver serves all rounds, so it must exist before the first leg that sends OSC.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMeasuredBase = 1000000;  // frame numbers of measured frames start here
constexpr int kReceiverPort = 9000;
// Where a bundle holds the frame number: after the bundle's header (16),
// the element's length (4), "/tirzel/frame" padded (16) and ",i" padded (4).
constexpr std::size_t kFrameNumberOffset = 40;

int64_t NowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

Clock::duration Period(double rate) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
}

// Latencies of one leg in one round, one slot per measured frame; -1 where none arrived.
struct Latencies {
    // Both vectors get their full size here because an atomic can't be copied or moved, so micros
    // could not grow later; for the same reason the -1 marks are stored in a loop.
    explicit Latencies(int frames) : sentAt(static_cast<std::size_t>(frames), 0), micros(static_cast<std::size_t>(frames)) {
        for (auto& m : micros) m = -1;
    }
    void Sent(int index) { sentAt[static_cast<std::size_t>(index)] = NowNanos(); }
    // Numbers outside the measured range, such as those of a warm-up, are dropped: 200 gives index
    // -999800, while 1000002 gives slot 2. The division turns nanoseconds into microseconds.
    void Arrived(int frameNumber) {
        int index = frameNumber - kMeasuredBase;
        if (index < 0 || index >= static_cast<int>(micros.size())) return;
        micros[static_cast<std::size_t>(index)] = static_cast<double>(NowNanos() - sentAt[static_cast<std::size_t>(index)]) / 1000.0;
    }
    std::vector<int64_t> sentAt;
    std::vector<std::atomic<double>> micros;
};

// Joins the rounds of one leg. A slot counts as expected whether or not its frame arrived, so a
// lost frame lowers the received count without entering the percentiles.
struct Pooled {
    std::vector<double> values;
    long expected = 0;
    void Add(const Latencies& run) {
        for (const auto& m : run.micros) {
            ++expected;
            if (m >= 0) values.push_back(m);
        }
    }
    // Sorts in place and takes the element at the rank rounded down, without interpolation: of
    // 15000 values, 0.5 gives 7499.5 and so index 7499, and 0.99 gives index 14849. An empty pool
    // gives 0.
    double Percentile(double p) {
        if (values.empty()) return 0;
        std::sort(values.begin(), values.end());
        return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
    }
};

// ---- The OSC receiver: liblo in this process ----

std::atomic<Latencies*> oscTarget{nullptr};
std::atomic<long> framesEnded{0};    // /markers messages: frames complete
std::atomic<long> measuredEnded{0};  // ... of frames numbered from kMeasuredBase
int currentFrame = 0;              // on the receiving thread only

// Keeps the number for the /markers message that ends the frame, which carries none itself. It
// relies on /frame being dispatched before the rest of its bundle.
int OnFrameNumber(const char*, const char*, lo_arg** argv, int, lo_message, void*) {
    currentFrame = argv[0]->i;
    return 0;
}

// Measured frames are counted apart from the target because SoakRun sets no target and needs only
// how many of them came through.
int OnFrameEnd(const char*, const char*, lo_arg**, int, lo_message, void*) {
    if (Latencies* target = oscTarget.load()) target->Arrived(currentFrame);
    ++framesEnded;
    if (currentFrame >= kMeasuredBase) ++measuredEnded;
    return 0;
}

class OscReceiver {
public:
    OscReceiver() {
        server = lo_server_new(std::to_string(kReceiverPort).c_str(), nullptr);
        lo_server_add_method(server, "/tirzel/frame", "i", OnFrameNumber, nullptr);
        lo_server_add_method(server, "/tirzel/markers", nullptr, OnFrameEnd, nullptr);
        // Each call waits at most 20 ms for a message, so the loop soon notices the stopping flag.
        // The thread starts last, once the handlers are in place.
        thread = std::thread([this] {
            while (!stopping) lo_server_recv_noblock(server, 20);
        });
    }
    ~OscReceiver() {
        stopping = true;
        thread.join();
        lo_server_free(server);
    }
    bool Ok() const { return server != nullptr; }

private:
    lo_server server;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// ---- Child processes ----

pid_t Spawn(const std::vector<std::string>& args, int* errors) {
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must therefore outlive the spawn.
    // posix_spawn takes argv[0] as a path and does not search PATH.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[2] = {-1, -1};
    if (pipe(fds) == 0) {
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its own write end, or the read loop in StopChild would never see the
    // end of the stream.
    close(fds[1]);
    *errors = fds[0];
    return pid;
}

// Reads until the child has closed the pipe and only then waits for it: waiting first could hang
// if the child were blocked on a full pipe. The text holds what it wrote to standard error since
// its start.
std::string StopChild(pid_t pid, int errors) {
    kill(pid, SIGINT);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(errors, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    close(errors);
    waitpid(pid, nullptr, 0);
    return text;
}

// Resident kB and CPU seconds (user + system) of a process.
long ResidentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name in parentheses may itself hold spaces or parentheses, so fields are counted
    // from the last ')'. Two characters on is the state letter; ten more fields are skipped to
    // reach user and system time, both in clock ticks. At 100 ticks a second, 150 + 50 ticks make
    // 2 seconds.
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    unsigned long user = 0, system = 0;
    std::sscanf(text.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system);
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---- The legs ----

struct Settings {
    std::string osc;
    int frames = 3000;
    double rate = 1000;
    int rounds = 5;
    double soakSeconds = 20;
};

// Each frame is due at a time fixed by the schedule, not by the end of the last send, so delays
// don't add up: at 1000 Hz, after a 3 ms delay the next frames go out without sleep until the
// schedule is met. When run is given, first must be kMeasuredBase, because Sent goes by i and
// Arrived by the number less that base.
void SendFrames(TirzelServer& server, sFrameOfMocapData* frame, int first, int count, double rate, Latencies* run) {
    sPacket packet{};
    auto next = Clock::now();
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_until(next);
        next += Period(rate);
        frame->iFrame = first + i;
        server.BuildPacket_FrameOfMocapData(frame, &packet);
        // Stamped after the packet is built and before it is sent, so a latency covers the send
        // but not the building.
        if (run) run->Sent(i);
        server.SendPacket(&packet);
    }
}

bool StartServer(TirzelServer& server) {
    if (server.Initialize("127.0.0.1") != 0) return false;
    sPacket hello{};
    hello.iMessage = TZL_MESSAGESTRING;
    hello.nDataBytes = 1;
    // Tries for about two seconds, 200 times 10 ms, with a one-byte message, and takes the first
    // send that reports a positive result as the sign that frames can go out.
    for (int i = 0; i < 200; ++i) {  // the data socket appears shortly after Initialize
        if (server.SendPacket(&hello) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

Latencies* handlerTarget = nullptr;
void OnFrame(sFrameOfMocapData* frame) {
    if (handlerTarget) handlerTarget->Arrived(frame->iFrame);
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
    handlerTarget = &run;
    SendFrames(server, frame.get(), 1, 200, settings.rate, nullptr);  // warm-up
    SendFrames(server, frame.get(), kMeasuredBase, settings.frames, settings.rate, &run);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    client.Exit();
    handlerTarget = nullptr;
    pooled->Add(run);
    return true;
}

// The frame's datagrams, made once as tirzel-osc makes them, sent on a plain
// socket with only the frame number written into each: a plain OSC send.
bool OscLeg(const Settings& settings, Pooled* pooled, std::size_t* datagramsPerFrame) {
    tzl_bench::SampleFrame frame(tzl_bench::kFullFrame);
    osc::FrameEncoder encoder(osc::Layout{});
    // A copy, since the encoder's buffers are its own and the frame number is written into these
    // for each send.
    std::vector<std::vector<char>> datagrams = encoder.Encode(*frame.get());
    *datagramsPerFrame = datagrams.size();
    int out = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kReceiverPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (out < 0 || connect(out, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
    Latencies run(settings.frames);
    // Writes the number at the same offset in every datagram, which works because each bundle
    // starts with /frame and the default prefix is in use. Index -1 marks a warm-up frame, sent
    // without a stamp.
    auto send = [&](int number, int index) {
        uint32_t wire = htonl(static_cast<uint32_t>(number));
        if (index >= 0) run.Sent(index);
        for (auto& d : datagrams) {
            std::memcpy(d.data() + kFrameNumberOffset, &wire, 4);
            ::send(out, d.data(), d.size(), 0);
        }
    };
    auto next = Clock::now();
    for (int i = 0; i < 200; ++i, next += Period(settings.rate)) std::this_thread::sleep_until(next), send(1 + i, -1);
    oscTarget = &run;
    for (int i = 0; i < settings.frames; ++i, next += Period(settings.rate))
        std::this_thread::sleep_until(next), send(kMeasuredBase + i, i);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    oscTarget = nullptr;
    close(out);
    pooled->Add(run);
    return true;
}

std::vector<std::string> SenderArgs(const Settings& settings) {
    return {settings.osc, "--local", "127.0.0.1", "--server", "127.0.0.1", "--to",
            "127.0.0.1:" + std::to_string(kReceiverPort), "-v"};
}

// Waits until frames come through tirzel-osc.
bool WarmUp(TirzelServer& server, sFrameOfMocapData* frame, double rate) {
    // framesEnded runs on over the whole program, so only its growth counts. At most 100 batches
    // of ten go out, numbered 1 to 1000 without a repeat, because the forwarder holds back numbers
    // that aren't new.
    long before = framesEnded;
    for (int i = 0; i < 100 && framesEnded - before < 50; ++i) SendFrames(server, frame, 1 + i * 10, 10, rate, nullptr);
    return framesEnded - before >= 50;
}

bool SenderLeg(const Settings& settings, Pooled* pooled) {
    tzl_bench::SampleFrame frame(tzl_bench::kFullFrame);
    TirzelServer server;
    if (!StartServer(server)) return false;
    int errors = -1;
    pid_t sender = Spawn(SenderArgs(settings), &errors);
    // The result is kept to the end instead of returned at once, so the child is stopped and the
    // round pooled even when the warm-up failed.
    bool warm = WarmUp(server, frame.get(), settings.rate);
    Latencies run(settings.frames);
    oscTarget = &run;
    SendFrames(server, frame.get(), kMeasuredBase, settings.frames, settings.rate, &run);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    oscTarget = nullptr;
    StopChild(sender, errors);
    pooled->Add(run);
    return warm;
}

struct Soak {
    long sent = 0, forwarded = 0, arrived = 0;
    long rssAfterWarmUp = 0, rssMiddle = 0, rssEnd = 0;
    double coreShare = 0;
    std::string totals;
};

bool SoakRun(const Settings& settings, Soak* soak) {
    tzl_bench::SampleFrame frame(tzl_bench::kFullFrame);
    TirzelServer server;
    if (!StartServer(server)) return false;
    int errors = -1;
    pid_t sender = Spawn(SenderArgs(settings), &errors);
    if (!WarmUp(server, frame.get(), settings.rate)) return false;
    // Numbers 2000 to 3999 follow the warm-up's and stay below kMeasuredBase, so these frames are
    // not counted as measured.
    SendFrames(server, frame.get(), 2000, 2000, settings.rate, nullptr);  // two seconds for buffers to settle
    soak->rssAfterWarmUp = ResidentKb(sender);
    double cpuBefore = CpuSeconds(sender);
    // The measured frames of the earlier rounds have already raised this counter.
    measuredEnded = 0;
    auto start = Clock::now();
    int frames = static_cast<int>(settings.soakSeconds * 1000);
    // The run is cut in two only to read the memory halfway: 20 s give 20000 frames, sent as two
    // times 10000 with the numbers running on. The rate is fixed at 1000 here, whatever --rate
    // says.
    SendFrames(server, frame.get(), kMeasuredBase, frames / 2, 1000, nullptr);
    soak->rssMiddle = ResidentKb(sender);
    SendFrames(server, frame.get(), kMeasuredBase + frames / 2, frames - frames / 2, 1000, nullptr);
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    // CPU seconds over elapsed seconds: 1 s of work in 20 s is 0.05, printed as 5.0 %. It is taken
    // before the wait below, which would dilute it.
    soak->coreShare = (CpuSeconds(sender) - cpuBefore) / wall;
    soak->rssEnd = ResidentKb(sender);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    soak->sent = frames;
    soak->arrived = measuredEnded;
    std::string text = StopChild(sender, errors);
    std::size_t at = text.find("tirzel-osc: forwarded ");
    if (at != std::string::npos) soak->totals = text.substr(at, text.find('\n', at) - at);
    return true;
}

int Report(const Settings& settings, Pooled& tirzel, Pooled& plain, Pooled& sender, std::size_t datagrams,
           const Soak& soak) {
    tzl_bench::SampleFrame frame(tzl_bench::kFullFrame);
    std::printf("OSC sender: %d rounds of %d full frames (%d payload bytes; %zu OSC datagrams a frame) at %.0f Hz\n\n",
                settings.rounds, settings.frames, frame.Bytes(), datagrams, settings.rate);
    std::printf("| Leg | p50 us | p99 us | received |\n|---|---|---|---|\n");
    auto row = [](const char* name, Pooled& p) {
        std::printf("| %s | %.1f | %.1f | %ld of %ld |\n", name, p.Percentile(0.5), p.Percentile(0.99),
                    static_cast<long>(p.values.size()), p.expected);
    };
    row("Tirzel: SendPacket to client handler", tirzel);
    row("OSC: send of the datagrams to liblo handler (plain)", plain);
    row("Sender: SendPacket to liblo handler via tirzel-osc", sender);
    // The medians of the legs are added, not the times of single frames: 50 and 60 us make 110,
    // and a sender median of 121 then gives 1.10x, inside the 1.2 target.
    double sum50 = tirzel.Percentile(0.5) + plain.Percentile(0.5);
    std::printf("| Sum of the two legs | %.1f | %.1f | |\n", sum50, tirzel.Percentile(0.99) + plain.Percentile(0.99));
    double ratio = sum50 > 0 ? sender.Percentile(0.5) / sum50 : 0;
    bool latencyMet = ratio <= 1.2;
    bool allForwarded = soak.arrived == soak.sent;
    long growth = soak.rssEnd - soak.rssAfterWarmUp;
    bool flat = growth <= 64;
    std::printf("\n| Target | Figure | Met |\n|---|---|---|\n");
    std::printf("| sender p50 <= 1.2 x (Tirzel + OSC) p50 | %.2fx | %s |\n", ratio, latencyMet ? "yes" : "NO");
    std::printf("| 1 kHz full frames for %.0f s, every frame forwarded | %ld of %ld | %s |\n", settings.soakSeconds,
                soak.arrived, soak.sent, allForwarded ? "yes" : "NO");
    std::printf("| resident memory flat (after warm-up, middle, end) | %ld, %ld, %ld kB (%+ld kB) | %s |\n",
                soak.rssAfterWarmUp, soak.rssMiddle, soak.rssEnd, growth, flat ? "yes" : "NO");
    std::printf("| share of a core at 1 kHz | %.1f %% | (reported) |\n", 100 * soak.coreShare);
    if (!soak.totals.empty()) std::printf("\ntirzel-osc -v: %s\n", soak.totals.c_str());
    // The result is 0 only if latency, forwarding and memory all meet their targets; main keeps 2
    // for a run that couldn't be carried out. The core share has no say.
    return latencyMet && allForwarded && flat ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    CLI::App app{"Latency of tirzel-osc beside its two legs, and the cost of 1 kHz."};
    app.add_option("--osc", settings.osc, "the tirzel-osc program")->required();
    app.add_option("--frames", settings.frames, "measured frames per leg and round");
    app.add_option("--rate", settings.rate, "frames per second of the latency rounds");
    app.add_option("--rounds", settings.rounds);
    app.add_option("--soak-seconds", settings.soakSeconds, "seconds of the 1 kHz run");
    CLI11_PARSE(app, argc, argv);
    OscReceiver receiver;
    if (!receiver.Ok()) {
        std::fprintf(stderr, "tzl_osc_bench: port %d is taken\n", kReceiverPort);
        return 2;
    }
    Pooled tirzel, plain, sender;
    std::size_t datagrams = 0;
    for (int round = 0; round < settings.rounds; ++round) {
        std::fprintf(stderr, "round %d of %d\n", round + 1, settings.rounds);
        // The legs take turns within each round, so a slow spell of the machine tends to weigh on
        // all three and not on one.
        if (!TirzelLeg(settings, &tirzel) || !OscLeg(settings, &plain, &datagrams) || !SenderLeg(settings, &sender)) {
            std::fprintf(stderr, "tzl_osc_bench: a leg failed to run\n");
            return 2;
        }
    }
    std::fprintf(stderr, "1 kHz for %.0f s\n", settings.soakSeconds);
    Soak soak;
    if (!SoakRun(settings, &soak)) {
        std::fprintf(stderr, "tzl_osc_bench: the 1 kHz run failed\n");
        return 2;
    }
    return Report(settings, tirzel, plain, sender, datagrams, soak);
}
