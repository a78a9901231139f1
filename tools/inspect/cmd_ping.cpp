// ping: who the server is and how long a command takes to come back.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "client_session.h"
#include "commands.h"
#include "exit_codes.h"
#include "frame_json.h"

namespace inspect {
namespace {

using Clock = std::chrono::steady_clock;

// Times a handful of commands to the server and prints who it is, as text or as one JSON object.
// RunPing starts a session, collects the round trips and gives up if none was answered; only then
// does it wait for the host name and print, so that wait does not enter the timings.
struct RoundTrips {
    std::vector<double> millis;  // of the commands that were answered
};

// The ping itself is sent by Initialize; round trips are timed on a
// built-in command, which the server answers without its application.
RoundTrips MeasureRoundTrips(TirzelClient& client, int count) {
    RoundTrips trips;
    for (int i = 0; i < count; ++i) {
        void* response = nullptr;
        int bytes = 0;
        auto start = Clock::now();
        int result = client.Request("GetContextFrameRate", &response, &bytes);
        auto took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // Result 6 means the server did not recognise the command, but its reply still made the
        // round trip, so it counts. Other results leave no sample.
        if (result == 0 || result == 6) trips.millis.push_back(took);
    }
    return trips;
}

// The host name arrives from a lookup thread a moment after the ping reply.
HostInfo WaitForHostName(ClientSession& session) {
    HostInfo host = session.Host();
    // Waits at most 50 times 10 ms, about half a second. If the name is still empty then, the host
    // is returned without it and the text output shows "(unknown)".
    for (int i = 0; i < 50 && host.hostName[0] == '\0'; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        host = session.Host();
    }
    return host;
}

std::string Version(const unsigned char version[4]) {
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", version[0], version[1], version[2], version[3]);
    return text;
}

std::string Dotted(const in_addr& address) {
    // The address is held in network byte order, so its bytes in memory already follow the dotted
    // order: c0 a8 00 05 gives 192.168.0.5. The longest result, 15 characters and the terminator,
    // just fills the 16-byte buffer.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&address.s_addr);
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return text;
}

// Needs at least one sample, because it dereferences the minimum and divides by the count; RunPing
// returns earlier when there is none. Samples of 0.4, 0.6 and 0.5 ms give a best of 0.4 and an
// average of 0.5.
void PrintPing(const HostInfo& host, const RoundTrips& trips, bool json) {
    double best = *std::min_element(trips.millis.begin(), trips.millis.end());
    double sum = 0;
    for (double ms : trips.millis) sum += ms;
    double average = sum / static_cast<double>(trips.millis.size());
    if (json) {
        nlohmann::json out = {{"address", Dotted(host.hostAddress)},
                              {"hostName", host.hostName},
                              {"application", host.hostAppName},
                              {"version", Version(host.hostAppVersion)},
                              {"pingAnswered", host.bAutoConnected != 0},
                              {"roundTripMs", {{"min", best}, {"average", average}, {"samples", trips.millis.size()}}}};
        std::printf("%s\n", JsonLine(out).c_str());
        return;
    }
    std::printf("server       %s  host name %s\n", Dotted(host.hostAddress).c_str(),
                host.hostName[0] ? host.hostName : "(unknown)");
    std::printf("application  %s  version %s\n", host.hostAppName[0] ? host.hostAppName : "(no ping reply)",
                Version(host.hostAppVersion).c_str());
    std::printf("round trip   %.3f ms best, %.3f ms average of %zu commands\n", best, average, trips.millis.size());
}

}  // namespace

int RunPing(const CommonOptions& common, bool json) {
    ClientSession session;
    tools::CheckResult started = session.Start(common, false);
    if (!started.Ok()) return Failure(started);
    RoundTrips trips = MeasureRoundTrips(session.Client(), 5);
    // One answered command out of the five is enough to go on; the printed sample count shows how
    // many were.
    if (trips.millis.empty()) return Failure(tools::kExitNoServer, NoServerMessage(session));
    PrintPing(WaitForHostName(session), trips, json);
    return tools::kExitOk;
}

}  // namespace inspect
