// The viewer's web server facing requests it must refuse: bodies, Host
// names of other sites, paths that lead out of the page's folder, and more
// event streams than it serves.  Requests go out as raw bytes, exactly as a
// hostile page or script would send them.  The server listens on 127.0.0.1;
// ctest runs this inside a private network namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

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
        server.reset(new view::WebServer(feed, board, web));
        view::HttpAddress address;
        address.port = kPort;
        address.hostNames = {"viewer.lan"};
        tools::CheckResult bound = server->Bind(address);
        ASSERT_TRUE(bound.Ok()) << bound.message;
        server->Start();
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

// Streams beyond the limit are refused and their connections closed at
// once, so that however many are held open the page and the API answer.
TEST_F(WebGuard, HeldOpenStreamsLeaveThePageAnswering) {
    std::vector<std::unique_ptr<RawConnection>> streams;
    int served = 0, refused = 0;
    for (int i = 0; i < 100; ++i) {
        streams.emplace_back(new RawConnection);
        streams.back()->Send(Get("/events"));
    }
    for (auto& stream : streams) {
        std::string head = stream->Read("\r\n\r\n");
        if (head.rfind("HTTP/1.1 200", 0) == 0) ++served;
        if (head.rfind("HTTP/1.1 503", 0) != 0) continue;
        ++refused;
        ExpectNoFurtherAnswer(*stream, head);
    }
    EXPECT_GT(served, 0);
    EXPECT_EQ(served + refused, 100);

    httplib::Client client("127.0.0.1", kPort);
    client.set_connection_timeout(kPatience);
    client.set_read_timeout(kPatience);
    for (const char* path : {"/api/info", "/api/stats", "/", "/app/main.js"}) {
        auto response = client.Get(path);
        ASSERT_TRUE(response) << path;
        EXPECT_EQ(response->status, 200) << path;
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
