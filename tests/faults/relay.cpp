// tzl-fault-relay: a small network with faults, for tests.
//
// It makes two network namespaces, "client" and "server", each holding one
// TUN device (tzlf0) and nothing else that leads anywhere, and copies every
// IP packet that one side sends to the other side, playing loss,
// duplication, reordering, corruption, delay with jitter and outages on the
// way.  The server side is 10.78.0.1, the client side 10.78.0.2, both /24
// on their TUN, so unicast between them (the command port) and multicast
// sent by the server on its interface (the data group) both cross the relay.
//
// Each namespace is made by one of the relay's own threads, which then
// reads that side's TUN for as long as the relay runs: the namespaces live
// as long as the relay or anything started inside them.  Programs join them
// through the paths on the ready line (nsenter --net=PATH, or setns).
//
// Standard output: one "ready ..." line once both sides are up, "ok" or
// "error ..." for each control line, and the counts on "stats" and at exit.
// Standard input takes control lines (see Usage); the relay ends at the end
// of its input, on SIGINT or SIGTERM, or when its parent ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "usage: tzl-fault-relay [--loss P] [--dup P] [--reorder P] [--reorder-ms MS] [--corrupt P]\n"
    "                       [--delay-ms MS] [--jitter-ms MS] [--mtu BYTES] [--seed N]\n"
    "  P is a probability from 0 to 1 applied to each IP packet, in each direction.\n"
    "  --reorder holds a packet back an extra --reorder-ms (default 20) so later ones overtake it.\n"
    "  --corrupt flips one byte of a UDP payload and clears the UDP checksum, so the damage\n"
    "  reaches the receiving program instead of being dropped by the kernel.\n"
    "  --delay-ms D --jitter-ms J delays each packet by D plus a uniform -J..+J (at least 0).\n"
    "control lines on standard input:\n"
    "  set NAME VALUE   change loss, dup, reorder, reorder-ms, corrupt, delay-ms or jitter-ms\n"
    "  down | up        start or end an outage: every packet is dropped while down\n"
    "  outage MS        an outage of MS milliseconds, starting now\n"
    "  stats            print the counts of each direction\n";

constexpr char kServerAddress[] = "10.78.0.1";
constexpr char kClientAddress[] = "10.78.0.2";
constexpr char kDevice[] = "tzlf0";

// The faults played, changed by control lines while the relay runs.
struct Faults {
    double loss = 0, dup = 0, reorder = 0, corrupt = 0;
    double delayMs = 0, jitterMs = 0, reorderMs = 20;
};

// An option or a "set" line; false for an unknown name or a value out of range.
bool SetFault(Faults* faults, const std::string& name, double value) {
    std::map<std::string, double*> probabilities = {
        {"loss", &faults->loss}, {"dup", &faults->dup}, {"reorder", &faults->reorder}, {"corrupt", &faults->corrupt}};
    std::map<std::string, double*> durations = {
        {"delay-ms", &faults->delayMs}, {"jitter-ms", &faults->jitterMs}, {"reorder-ms", &faults->reorderMs}};
    if (probabilities.count(name) && value >= 0 && value <= 1) {
        *probabilities[name] = value;
        return true;
    }
    if (durations.count(name) && value >= 0) {
        *durations[name] = value;
        return true;
    }
    return false;
}

struct Counts {
    uint64_t received = 0, delivered = 0, dropped = 0, duplicated = 0, reordered = 0, corrupted = 0;
};

struct Pending {
    Clock::time_point due;
    uint64_t order;  // among packets due at once, the earlier one goes first
    int toFd;
    std::vector<unsigned char> bytes;
    bool operator>(const Pending& other) const {
        return due != other.due ? due > other.due : order > other.order;
    }
};

// One side of the network: its namespace and its TUN.
struct Side {
    const char* name;
    const char* address;
    int tunFd = -1;
    pid_t thread = 0;
    Counts fromHere;  // packets this side sent towards the other one
};

class Relay {
public:
    Relay(const Faults& initial, unsigned seed) : faults(initial), random_(seed) {}

    Faults faults;
    Side sides[2] = {{"client", kClientAddress, -1, 0, {}}, {"server", kServerAddress, -1, 0, {}}};

    // Called by a side's reader for each packet it read.
    void Forward(Side& from, Side& to, std::vector<unsigned char> packet) {
        std::lock_guard<std::mutex> lock(mutex_);
        Counts& counts = from.fromHere;
        ++counts.received;
        if (Down() || Chance(faults.loss)) {
            ++counts.dropped;
            return;
        }
        if (Chance(faults.corrupt) && Corrupt(&packet)) ++counts.corrupted;
        int copies = 1;
        if (Chance(faults.dup)) {
            ++copies;
            ++counts.duplicated;
        }
        for (int i = 0; i < copies; ++i) {
            double ms = DelayMs();
            if (Chance(faults.reorder)) {
                ms += faults.reorderMs;
                ++counts.reordered;
            }
            auto due = Clock::now() + std::chrono::microseconds(static_cast<int64_t>(ms * 1000));
            queue_.push({due, nextOrder_++, to.tunFd, packet});
            ++counts.delivered;
        }
        wake_.notify_one();
    }

    // Writes each queued packet when it is due; runs for good.
    void Deliver() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (queue_.empty()) {
                wake_.wait(lock);
                continue;
            }
            Clock::time_point due = queue_.top().due;
            if (Clock::now() < due) {
                wake_.wait_until(lock, due);  // or until an earlier packet comes
                continue;
            }
            Pending next = queue_.top();
            queue_.pop();
            lock.unlock();
            // A write that fails is a loss like any other.
            ssize_t written = write(next.toFd, next.bytes.data(), next.bytes.size());
            (void)written;
            lock.lock();
        }
    }

    // One control line; the answer to print.
    std::string Control(const std::string& line) {
        std::istringstream words(line);
        std::string verb, name;
        words >> verb;
        std::lock_guard<std::mutex> lock(mutex_);
        if (verb == "down" || verb == "up") {
            downUntil_ = verb == "down" ? Clock::time_point::max() : Clock::time_point::min();
            return "ok";
        }
        if (verb == "outage") {
            double ms = -1;
            words >> ms;
            if (ms < 0) return "error outage wants milliseconds";
            downUntil_ = Clock::now() + std::chrono::microseconds(static_cast<int64_t>(ms * 1000));
            return "ok";
        }
        if (verb == "stats") return StatsLocked();
        if (verb == "set") {
            double value = 0;
            if (!(words >> name >> value)) return "error set wants a name and a value";
            return SetFault(&faults, name, value) ? "ok" : "error unknown setting or value out of range: " + name;
        }
        return "error unknown command: " + verb;
    }

    std::string Stats() {
        std::lock_guard<std::mutex> lock(mutex_);
        return StatsLocked();
    }

private:
    std::string StatsLocked() {
        std::string text;
        for (const Side& side : sides) {
            const Counts& c = side.fromHere;
            char line[256];
            std::snprintf(line, sizeof line,
                          "stats from-%s received=%llu delivered=%llu dropped=%llu duplicated=%llu reordered=%llu "
                          "corrupted=%llu",
                          side.name, static_cast<unsigned long long>(c.received),
                          static_cast<unsigned long long>(c.delivered), static_cast<unsigned long long>(c.dropped),
                          static_cast<unsigned long long>(c.duplicated), static_cast<unsigned long long>(c.reordered),
                          static_cast<unsigned long long>(c.corrupted));
            text += text.empty() ? line : std::string("\n") + line;
        }
        return text;
    }

    bool Down() const { return Clock::now() < downUntil_; }
    bool Chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < p; }

    double DelayMs() {
        double ms = faults.delayMs;
        if (faults.jitterMs > 0) ms += std::uniform_real_distribution<double>(-faults.jitterMs, faults.jitterMs)(random_);
        return ms < 0 ? 0 : ms;
    }

    // Flips one byte of the UDP payload of an IPv4 packet that starts a
    // datagram (later fragments carry no UDP header to mend), and clears
    // the checksum: for IPv4 a UDP checksum of 0 means none.
    bool Corrupt(std::vector<unsigned char>* packet) {
        std::vector<unsigned char>& p = *packet;
        if (p.size() < 20 || (p[0] >> 4) != 4 || p[9] != IPPROTO_UDP) return false;
        size_t header = static_cast<size_t>(p[0] & 0x0f) * 4;
        bool firstFragment = ((p[6] & 0x1f) | p[7]) == 0;
        if (!firstFragment || p.size() <= header + 8) return false;
        size_t payload = header + 8;
        size_t at = payload + std::uniform_int_distribution<size_t>(0, p.size() - payload - 1)(random_);
        p[at] ^= static_cast<unsigned char>(std::uniform_int_distribution<int>(1, 255)(random_));
        p[header + 6] = 0;
        p[header + 7] = 0;
        return true;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> queue_;
    uint64_t nextOrder_ = 0;
    std::mt19937_64 random_;
    Clock::time_point downUntil_ = Clock::time_point::min();
};

bool Fail(const char* what) {
    std::fprintf(stderr, "tzl-fault-relay: %s: %s\n", what, std::strerror(errno));
    return false;
}

// Interface settings through an ioctl socket of the calling thread's namespace.
bool Configure(int s, const char* device, const char* address, int mtu) {
    ifreq request = {};
    std::strncpy(request.ifr_name, device, IFNAMSIZ - 1);
    if (address) {
        sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
        in->sin_family = AF_INET;
        inet_pton(AF_INET, address, &in->sin_addr);
        if (ioctl(s, SIOCSIFADDR, &request) != 0) return Fail("address");
        inet_pton(AF_INET, "255.255.255.0", &in->sin_addr);
        if (ioctl(s, SIOCSIFNETMASK, &request) != 0) return Fail("netmask");
    }
    if (mtu > 0) {
        request.ifr_mtu = mtu;
        if (ioctl(s, SIOCSIFMTU, &request) != 0) return Fail("mtu");
    }
    if (ioctl(s, SIOCGIFFLAGS, &request) != 0) return Fail("flags");
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (ioctl(s, SIOCSIFFLAGS, &request) != 0) return Fail("link up");
    return true;
}

// Run on the side's own thread: a fresh namespace with lo and the TUN up.
bool MakeSide(Side* side, int mtu) {
    if (unshare(CLONE_NEWNET) != 0) return Fail("unshare(CLONE_NEWNET)");
    side->tunFd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (side->tunFd < 0) return Fail("/dev/net/tun");
    ifreq request = {};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, kDevice, IFNAMSIZ - 1);
    if (ioctl(side->tunFd, TUNSETIFF, &request) != 0) return Fail("TUNSETIFF");
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool ok = s >= 0 && Configure(s, "lo", nullptr, 0) && Configure(s, kDevice, side->address, mtu);
    if (s >= 0) close(s);
    side->thread = static_cast<pid_t>(syscall(SYS_gettid));
    return ok;
}

void ReadSide(Relay* relay, Side* from, Side* to) {
    std::vector<unsigned char> buffer(65536);
    for (;;) {
        ssize_t n = read(from->tunFd, buffer.data(), buffer.size());
        if (n <= 0) continue;
        relay->Forward(*from, *to, std::vector<unsigned char>(buffer.begin(), buffer.begin() + n));
    }
}

std::mutex outputMutex;

void Print(const std::string& text) {
    std::lock_guard<std::mutex> lock(outputMutex);
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

[[noreturn]] void Finish(Relay* relay) {
    Print(relay->Stats());
    std::_Exit(0);
}

struct Options {
    Faults faults;
    int mtu = 0;  // 0: the TUN's own
    unsigned seed = 1;
};

bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option.compare(0, 2, "--") != 0 || option == "--help" || i + 1 >= argc) return false;
        char* end = nullptr;
        double value = std::strtod(argv[++i], &end);
        if (*end != '\0') return false;
        std::string name = option.substr(2);
        if (name == "mtu")
            options->mtu = static_cast<int>(value);
        else if (name == "seed")
            options->seed = static_cast<unsigned>(value);
        else if (!SetFault(&options->faults, name, value))
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    static Relay* relay = new Relay(options.faults, options.seed);
    prctl(PR_SET_PDEATHSIG, SIGTERM);

    // Signals are taken by one thread, so that the counts are printed once.
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&ending, signal);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    std::thread([ending] {
        int signal = 0;
        sigwait(&ending, &signal);
        Finish(relay);
    }).detach();

    std::atomic<int> ready{0};
    std::atomic<bool> failed{false};
    for (int i = 0; i < 2; ++i) {
        std::thread([i, mtu = options.mtu, &ready, &failed] {
            Side* side = &relay->sides[i];
            if (!MakeSide(side, mtu)) failed = true;
            ready.fetch_add(1);
            // Packets go to the other side's TUN: it must be made first.
            while (ready.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!failed) ReadSide(relay, side, &relay->sides[1 - i]);
        }).detach();
    }
    while (ready.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (failed) return 1;
    std::thread([] { relay->Deliver(); }).detach();

    pid_t pid = getpid();
    std::ostringstream line;
    line << "ready";
    for (const Side& side : relay->sides)
        line << ' ' << side.name << "-netns=/proc/" << pid << "/task/" << side.thread << "/ns/net " << side.name
             << "-address=" << side.address;
    Print(line.str());

    std::string control;
    while (std::getline(std::cin, control))
        if (!control.empty()) Print(relay->Control(control));
    Finish(relay);
}
