// The viewer's web server facing requests it must refuse or clients that
// would hold it: bodies, Host names of other sites, paths that lead out of
// the page's folder, more event streams than it serves, requests sent
// together, and clients that trickle their headers or sit idle.  Requests go
// out as raw bytes, exactly as a hostile page or script would send them.  The server listens on 127.0.0.1;
// ctest runs this inside a private network namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http_address.h"
#include "web_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPort = 18090;
constexpr auto kPatience = std::chrono::seconds(10);  // far beyond any answer on a loaded machine

// One TCP connection to the server under test.
class RawConnection {
public:
    RawConnection() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~RawConnection() { ::close(fd); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // Sends what fits without waiting: a large body need not be taken.
    void Send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
    // Reads until what came holds `until`, the server closes, or patience ends.
    std::string Read(const std::string& until) {
        auto deadline = Clock::now() + kPatience;
        while (received.find(until) == std::string::npos && !closed && Clock::now() < deadline) {
            pollfd wait{fd, POLLIN, 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (::poll(&wait, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
            char buffer[4096];
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) closed = true;
            else received.append(buffer, static_cast<std::size_t>(n));
        }
        return received;
    }
    std::string ReadToEnd() { return Read(std::string(1, '\0')); }  // no answer holds a NUL

    bool connected = false;
    bool closed = false;

private:
    int fd = -1;
    std::string received;
};

class WebGuard : public ::testing::Test {
protected:
    std::string folder;  // the page's folder is folder/web; folder/secret.txt lies outside it
    view::FrameFeed feed;
    view::InfoBoard board;
    std::unique_ptr<view::WebServer> server;
    view::WebLimits limits;  // a test may tighten them before SetUp

    void SetUp() override {
        char name[] = "/tmp/tirzel_view_guard_XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        folder = name;
        std::string web = folder + "/web";
        ASSERT_EQ(std::system(("mkdir -p " + web + "/app").c_str()), 0);
        std::ofstream(web + "/index.html") << "<!doctype html><title>viewer</title>";
        std::ofstream(web + "/app/main.js") << "export const a = 1;";
        std::ofstream(folder + "/secret.txt") << "not for the page";
        ASSERT_EQ(::symlink("../secret.txt", (web + "/leak.js").c_str()), 0);
        ASSERT_EQ(::symlink("app/main.js", (web + "/alias.js").c_str()), 0);
        ASSERT_EQ(::mkfifo((web + "/pipe.js").c_str(), 0600), 0);
        board.Publish({{"source", "test"}});
        server.reset(new view::WebServer(feed, board, web, limits));
        view::HttpAddress address;
        address.port = kPort;
        address.hostNames = {"viewer.lan"};
        tools::CheckResult bound = server->Bind(address);
        ASSERT_TRUE(bound.Ok()) << bound.message;
        tools::CheckResult started = server->Start();
        ASSERT_TRUE(started.Ok()) << started.message;
    }
    void TearDown() override {
        server.reset();
        std::system(("rm -rf " + folder).c_str());
    }
};

struct RequestCase {
    const char* name;
    std::string request;
    const char* status;  // the status line's start
    bool closes;         // the server ends the connection after the answer
    const char* type;    // the Content-Type's start, or ""
};

void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

std::string Get(const std::string& path, const std::string& headers = "Host: 127.0.0.1:18090\r\n") {
    return "GET " + path + " HTTP/1.1\r\n" + headers + "\r\n";
}

// A connection the server ended after its answer leaves a further request
// unanswered; one kept alive would answer it.
void ExpectNoFurtherAnswer(RawConnection& connection, const std::string& firstAnswer) {
    connection.Send(Get("/api/info"));
    std::string all = connection.ReadToEnd();
    EXPECT_EQ(all.find("HTTP/1.1 200", firstAnswer.size()), std::string::npos) << "the connection stayed open";
    EXPECT_TRUE(connection.closed);
}

class WebGuardRequests : public WebGuard, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(WebGuardRequests, AnswerAndConnection) {
    RawConnection connection;
    ASSERT_TRUE(connection.connected);
    connection.Send(GetParam().request);
    std::string head = connection.Read("\r\n\r\n");
    EXPECT_EQ(head.rfind(GetParam().status, 0), 0u) << head.substr(0, 200);
    if (*GetParam().type) {
        EXPECT_NE(head.find(std::string("Content-Type: ") + GetParam().type), std::string::npos) << head;
    }
    if (GetParam().closes) ExpectNoFurtherAnswer(connection, head);
}

const std::string kBody(64 * 1024, 'x');

INSTANTIATE_TEST_SUITE_P(
    Requests, WebGuardRequests,
    ::testing::Values(
        // Bodies: the viewer takes none; a small one is passed over, a large one refused unread.
        RequestCase{"SmallBody", Get("/api/info", "Host: 127.0.0.1\r\nContent-Length: 5\r\n") + "hello",
                    "HTTP/1.1 200", false, "application/json"},
        RequestCase{"LargeBody",
                    "POST /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 400000000\r\n\r\n" + kBody,
                    "HTTP/1.1 413", true, ""},
        RequestCase{"ChunkedBody",
                    "POST /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" + kBody,
                    "HTTP/1.1 413", true, ""},
        RequestCase{"LargeBodyAwaitingContinue",
                    "POST /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 400000000\r\n"
                    "Expect: 100-continue\r\n\r\n",
                    "HTTP/1.1 413", true, ""},
        RequestCase{"MalformedLength", Get("/api/info", "Host: 127.0.0.1\r\nContent-Length: -1\r\n"), "HTTP/1.1 400",
                    true, ""},
        // Host: a page of another site reaching this port through DNS rebinding names its own host.
        RequestCase{"ForeignHost", Get("/api/info", "Host: attacker.example:18090\r\n"), "HTTP/1.1 403", true, ""},
        RequestCase{"HostEndingInOurs", Get("/api/info", "Host: 127.0.0.1.attacker.example\r\n"), "HTTP/1.1 403",
                    true, ""},
        RequestCase{"NoHost", Get("/api/info", ""), "HTTP/1.1 400", true, ""},
        RequestCase{"Localhost", Get("/api/info", "Host: LocalHost:18090\r\n"), "HTTP/1.1 200", false, ""},
        RequestCase{"NameGivenWithTheOption", Get("/", "Host: viewer.lan:18090\r\n"), "HTTP/1.1 200", false, ""},
        RequestCase{"EventsFromAForeignHost", Get("/events", "Host: attacker.example\r\n"), "HTTP/1.1 403", true, ""},
        // Files: regular files inside the page's folder, typed by their own name.
        RequestCase{"Page", Get("/"), "HTTP/1.1 200", false, "text/html"},
        RequestCase{"Module", Get("/app/main.js"), "HTTP/1.1 200", false, "application/javascript"},
        RequestCase{"LinkInsideTheFolder", Get("/alias.js"), "HTTP/1.1 200", false, "application/javascript"},
        RequestCase{"NulBeforeAnotherExtension", Get("/index.html%00.js"), "HTTP/1.1 404", false, ""},
        RequestCase{"LinkOutOfTheFolder", Get("/leak.js"), "HTTP/1.1 404", false, ""},
        RequestCase{"Pipe", Get("/pipe.js"), "HTTP/1.1 404", false, ""},
        RequestCase{"Folder", Get("/app"), "HTTP/1.1 404", false, ""},
        RequestCase{"FolderWithoutIndex", Get("/app/"), "HTTP/1.1 404", false, ""},
        RequestCase{"DotDot", Get("/app/../../secret.txt"), "HTTP/1.1 404", false, ""},
        RequestCase{"EncodedDotDot", Get("/app/%2e%2e/%2e%2e/secret.txt"), "HTTP/1.1 404", false, ""}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// The page and the API answer on fresh connections.
void ExpectPageAnswers() {
    for (const char* path : {"/api/info", "/api/stats", "/", "/app/main.js"}) {
        RawConnection connection;
        ASSERT_TRUE(connection.connected) << path;
        connection.Send(Get(path));
        std::string head = connection.Read("\r\n\r\n");
        EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << path << ": " << head.substr(0, 100);
    }
}

// Streams beyond the limit are refused and their connections closed at
// once, connections beyond the address's limit are closed unanswered, so
// that however many are held open the page and the API answer.
TEST_F(WebGuard, HeldOpenStreamsLeaveThePageAnswering) {
    std::vector<std::unique_ptr<RawConnection>> streams;
    int served = 0, refused = 0, turnedAway = 0;
    for (int i = 0; i < 100; ++i) {
        streams.emplace_back(new RawConnection);
        streams.back()->Send(Get("/events"));
    }
    for (auto& stream : streams) {
        std::string head = stream->Read("\r\n\r\n");
        if (head.rfind("HTTP/1.1 200", 0) == 0) ++served;
        if (head.empty() && stream->closed) ++turnedAway;
        if (head.rfind("HTTP/1.1 503", 0) != 0) continue;
        ++refused;
        ExpectNoFurtherAnswer(*stream, head);
    }
    EXPECT_GT(served, 0);
    EXPECT_LE(served, limits.eventStreams);
    EXPECT_EQ(served + refused + turnedAway, 100);
    ExpectPageAnswers();
}

// ---- Requests sent together on one connection ----

struct PipelineCase {
    const char* name;
    std::vector<std::string> requests;  // sent in one write; the last one closes the connection
    std::vector<const char*> answers;   // a piece of each answer's body, in order
};

void PrintTo(const PipelineCase& c, std::ostream* out) { *out << c.name; }

class Pipelined : public WebGuard, public ::testing::WithParamInterface<PipelineCase> {};

TEST_P(Pipelined, EveryRequestIsAnsweredInOrder) {
    RawConnection connection;
    ASSERT_TRUE(connection.connected);
    std::string together;
    for (const std::string& request : GetParam().requests) together += request;
    connection.Send(together);
    std::string all = connection.ReadToEnd();
    ASSERT_TRUE(connection.closed) << "an answer is missing: " << all;
    std::size_t at = 0;
    for (const char* piece : GetParam().answers) {
        std::size_t status = all.find("HTTP/1.1 200", at);
        ASSERT_NE(status, std::string::npos) << "no answer for " << piece << " in " << all;
        at = all.find(piece, status);
        ASSERT_NE(at, std::string::npos) << piece << " in " << all.substr(status);
    }
}

const std::string kClosing = "Host: 127.0.0.1\r\nConnection: close\r\n";

INSTANTIATE_TEST_SUITE_P(
    Requests, Pipelined,
    ::testing::Values(PipelineCase{"Two", {Get("/api/info"), Get("/api/stats", kClosing)}, {"\"source\"", "\"frames\""}},
                      PipelineCase{"AfterASmallBody",
                                   {Get("/api/stats", "Host: 127.0.0.1\r\nContent-Length: 5\r\n") + "hello",
                                    Get("/api/info", kClosing)},
                                   {"\"frames\"", "\"source\""}},
                      PipelineCase{"Three",
                                   {Get("/api/info"), Get("/app/main.js"), Get("/", kClosing)},
                                   {"\"source\"", "export const a", "<title>viewer</title>"}}),
    [](const ::testing::TestParamInfo<PipelineCase>& info) { return std::string(info.param.name); });

// ---- Clients that hold connections ----

// Connections that send `first` at once, then one byte of `request` every
// `pause` from a thread of their own, until the test ends.
class Tricklers {
public:
    Tricklers(int count, std::string request, std::chrono::milliseconds pause, const std::string& first = "")
        : request(std::move(request)) {
        for (int i = 0; i < count; ++i) {
            connections.emplace_back(new RawConnection);
            connections.back()->Send(first);
        }
        thread = std::thread([this, pause] { Run(pause); });
    }
    ~Tricklers() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        thread.join();
    }
    // Waits until every connection has sent `bytes` bytes.
    bool Sent(std::size_t bytes) {
        auto deadline = Clock::now() + kPatience;
        while (sent < bytes && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return sent >= bytes;
    }
    std::vector<std::unique_ptr<RawConnection>> connections;

private:
    void Run(std::chrono::milliseconds pause) {
        std::unique_lock<std::mutex> lock(mutex);
        for (std::size_t next = 0; next < request.size() && !stopping; ++next) {
            for (auto& connection : connections) connection->Send(request.substr(next, 1));
            sent = next + 1;
            wake.wait_for(lock, pause, [this] { return stopping; });
        }
    }
    std::string request;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::atomic<std::size_t> sent{0};
    std::thread thread;
};

const std::string kSlowRequest = Get("/api/info", "Host: 127.0.0.1\r\nUser-Agent: a very slow client indeed\r\n");

// Sixteen clients trickling their headers a byte a second, forty that sent
// nothing, forty kept alive after an answer: none holds the server.
TEST_F(WebGuard, TrickledHeadersLeaveThePageAnswering) {
    Tricklers slow(16, kSlowRequest, std::chrono::seconds(1));
    ASSERT_TRUE(slow.Sent(3));
    ExpectPageAnswers();
}

TEST_F(WebGuard, SilentAndIdleConnectionsLeaveThePageAnswering) {
    std::vector<std::unique_ptr<RawConnection>> silent, idle;
    for (int i = 0; i < 20; ++i) silent.emplace_back(new RawConnection);
    for (int i = 0; i < 20; ++i) {
        idle.emplace_back(new RawConnection);
        idle.back()->Send(Get("/api/info"));
        ASSERT_EQ(idle.back()->Read("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
    }
    ExpectPageAnswers();
}

// A request's line and headers must arrive within the limit, counted from
// the connection's start or from the end of the answer before.
class HeaderDeadline : public WebGuard {
protected:
    HeaderDeadline() { limits.headersWithin = std::chrono::milliseconds(1000); }
};

TEST_F(HeaderDeadline, ATrickleIsEndedUnanswered) {
    for (bool afterAnAnswer : {false, true}) {
        // Twenty seconds of headers at this pace, far beyond the limit.
        std::string request = Get("/api/info", "Host: 127.0.0.1\r\nX-Padding: " + std::string(200, 'a') + "\r\n");
        Tricklers slow(1, request, std::chrono::milliseconds(100), afterAnAnswer ? Get("/api/stats") : "");
        std::string all = slow.connections[0]->Read("\"source\"");
        EXPECT_TRUE(slow.connections[0]->closed) << "afterAnAnswer " << afterAnAnswer;
        EXPECT_EQ(all.find("\"source\""), std::string::npos) << "answered though its headers came late: " << all;
        EXPECT_EQ(all.find("\"frames\"") != std::string::npos, afterAnAnswer) << all;
    }
}

// ---- Which Host values name this server ----

struct HostCase {
    const char* host;
    const char* local;  // the address the connection came in on
    bool allowed;
};

void PrintTo(const HostCase& c, std::ostream* out) { *out << '"' << c.host << "\" on " << c.local; }

class HostNames : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostNames, OnlyThisServersNames) {
    EXPECT_EQ(view::HostAllowed(GetParam().host, GetParam().local, {"viewer.lan", "Studio-PC"}), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HostNames,
    ::testing::Values(HostCase{"127.0.0.1:8080", "127.0.0.1", true}, HostCase{"127.0.0.1", "127.0.0.1", true},
                      HostCase{"localhost:8080", "127.0.0.1", true}, HostCase{"LOCALHOST", "127.0.0.1", true},
                      HostCase{"10.1.2.3:8080", "10.1.2.3", true},  // all interfaces: the one it came in on
                      HostCase{"studio-pc:8080", "10.1.2.3", true}, HostCase{"viewer.lan", "127.0.0.1", true},
                      HostCase{"10.1.2.4:8080", "10.1.2.3", false}, HostCase{"attacker.example", "127.0.0.1", false},
                      HostCase{"localhost.attacker.example", "127.0.0.1", false},
                      HostCase{"viewer.lan.attacker.example", "127.0.0.1", false},
                      HostCase{"127.0.0.1.nip.example:8080", "127.0.0.1", false},
                      HostCase{"localhost:", "127.0.0.1", false}, HostCase{"localhost:80x", "127.0.0.1", false},
                      HostCase{"[::1]:8080", "127.0.0.1", false}, HostCase{"", "127.0.0.1", false}));

}  // namespace
