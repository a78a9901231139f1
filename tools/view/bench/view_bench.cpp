// What tirzel-view costs: streams frames from a TirzelServer at a fixed rate
// to a tirzel-view child process, reads its event stream as one browser
// would, and measures the viewer's CPU time and memory from /proc.
//   view_bench --viewer PATH [--seconds N]
// Prints one Markdown table.  Run inside a private network namespace.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_frames.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kHttpPort = 18090;

struct Scenario {
    const char* name;
    tzl_bench::FrameShape shape;
    double rate;
};

struct Usage {
    double cpuSeconds = 0;
    long rssKiB = 0;
};

// CPU time comes from the stat file and resident memory from the status file. A value that is not
// found stays 0.
Usage ReadUsage(pid_t pid) {
    Usage usage;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself hold blanks or parentheses, so the
    // text is cut at the last one. Adding 2 skips ") ", which leaves the third field as the first
    // one read.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Counting starts at 3 because the process ID and the name are already cut off. Fields 14 and
    // 15 are user and system time in clock ticks.
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    // At 100 ticks per second, 200 user and 50 system ticks give 2.5 s.
    usage.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) usage.rssKiB = std::stol(line.substr(6));
    return usage;
}

// Returns only in the parent, with the child's process ID. The child either becomes the viewer or
// exits.
pid_t StartViewer(const std::string& viewer) {
    std::fflush(stdout);  // the child must not print what the parent buffered
    pid_t pid = fork();
    if (pid == 0) {
        // The viewer's own output would otherwise land in the middle of the Markdown table.
        std::freopen("/dev/null", "w", stdout);
        std::string http = "127.0.0.1:" + std::to_string(kHttpPort);
        execl(viewer.c_str(), viewer.c_str(), "--local", "127.0.0.1", "--server", "127.0.0.1", "--http", http.c_str(),
              static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and stdio buffers that the
        // child inherited from the parent.
        _exit(127);
    }
    return pid;
}

// Reads /events like a page does and counts the frame events.
class EventReader {
public:
    void Start() {
        thread = std::thread([this] {
            httplib::Client client("127.0.0.1", kHttpPort);
            // Bounds the wait in Stop: on a silent stream no data callback runs to see the flag,
            // so the time-out has to end the request.
            client.set_read_timeout(2, 0);
            client.Get("/events", [this](const char* data, std::size_t length) {
                // One piece of data may hold several events. Stepping one past each match keeps
                // the search from finding the same one again.
                for (std::size_t at = 0; (at = std::string(data, length).find("event: frame", at)) != std::string::npos; ++at)
                    ++frames;
                // Returning false makes the client drop the otherwise endless request, which lets
                // the thread finish.
                return !stop;
            });
        });
    }
    void Stop() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    // Atomic because the reader thread adds to it while Run takes its before and after values.
    std::atomic<long> frames{0};

private:
    std::atomic<bool> stop{false};
    std::thread thread;
};

// The viewer's counters as /api/stats gives them; null when it does not answer.
nlohmann::json ViewerStats() {
    httplib::Client client("127.0.0.1", kHttpPort);
    auto response = client.Get("/api/stats");
    return response && response->status == 200 ? nlohmann::json::parse(response->body) : nlohmann::json();
}

// Gives -1 when the viewer does not answer, which cannot be mistaken for a count.
long ViewerFrames() {
    nlohmann::json stats = ViewerStats();
    return stats.is_object() ? stats["frames"].get<long>() : -1;
}

// Sends rate * seconds packets: at 120 Hz for 10 s that is 1200, with packet i due i * 8.33 ms
// after the start.
void Stream(TirzelServer& server, sPacket& packet, double rate, double seconds) {
    auto start = Clock::now();
    auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    long count = static_cast<long>(rate * seconds);
    // The frame number is raised in place at the start of the payload, so the packet need not be
    // built again for each send. It runs on from warm-up to measurement because both use the same
    // packet.
    int* frameNumber = reinterpret_cast<int*>(packet.Data);
    for (long i = 0; i < count; ++i) {
        // Due times are counted from the start, not from the previous send, so sleeping late once
        // does not slow the whole stream.
        std::this_thread::sleep_until(start + period * i);
        ++*frameNumber;
        server.SendPacket(&packet);
    }
}

// Measures one scenario with a fresh viewer process, so memory and counters do not carry over from
// the row before.
void Run(const std::string& viewer, const Scenario& scenario, double seconds, TirzelServer& server) {
    tzl_bench::SampleFrame frame(scenario.shape);
    sPacket packet{};
    server.BuildPacket_FrameOfMocapData(frame.get(), &packet);
    pid_t pid = StartViewer(viewer);
    // Gives the viewer time to start listening before the reader makes its single request for the
    // event stream.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EventReader reader;
    reader.Start();
    Stream(server, packet, scenario.rate, 2.0);  // warm-up
    // Start-up and warm-up costs are already in this first reading, and the subtraction below
    // removes them.
    Usage before = ReadUsage(pid);
    long framesBefore = ViewerFrames(), eventsBefore = reader.frames;
    auto start = Clock::now();
    Stream(server, packet, scenario.rate, seconds);
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    Usage after = ReadUsage(pid);
    nlohmann::json stats = ViewerStats();
    long framesAfter = stats.is_object() ? stats["frames"].get<long>() : -1, eventsAfter = reader.frames;
    double shownHz = stats.is_object() ? stats["rateHz"].get<double>() : -1;  // what the panel says
    reader.Stop();
    // The viewer must be gone and reaped before the next scenario starts another one on the same
    // HTTP port.
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    // CPU is a share of one core: 0.5 s used in 10 s prints 5.0 %, and several busy threads can
    // exceed 100 %. Memory is divided in whole numbers, so 20000 KiB prints as 19 MiB.
    std::printf("| %s | %d B | %.0f | %.1f | %.1f | %.1f | %.1f %% | %ld -> %ld |\n", scenario.name,
                packet.nDataBytes + 4, scenario.rate, static_cast<double>(framesAfter - framesBefore) / elapsed, shownHz,
                static_cast<double>(eventsAfter - eventsBefore) / elapsed,
                100.0 * (after.cpuSeconds - before.cpuSeconds) / elapsed, before.rssKiB / 1024, after.rssKiB / 1024);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string viewer;
    double seconds = 10;
    // Arguments are taken in pairs of flag and value.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--viewer") == 0) viewer = argv[i + 1];
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    }
    if (viewer.empty()) {
        std::fprintf(stderr, "usage: view_bench --viewer PATH [--seconds N]\n");
        return 2;
    }
    // A write to a closed connection then fails with an error instead of ending the bench.
    std::signal(SIGPIPE, SIG_IGN);
    TirzelServer server;
    if (server.Initialize("127.0.0.1") != 0) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Scenario scenarios[] = {{"typical frame, 120 Hz", tzl_bench::kTypicalFrame, 120.0},
                                  {"full frame, 1 kHz", tzl_bench::kFullFrame, 1000.0}};
    std::printf("tirzel-view over %.0f s per row; one event-stream client reading as a page does\n\n", seconds);
    std::printf("| stream | datagram | sent /s | received /s | rate shown /s | pushed /s | CPU (one core) | "
                "RSS MiB start -> end |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const Scenario& scenario : scenarios) Run(viewer, scenario, seconds, server);
    return 0;
}
