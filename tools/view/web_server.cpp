/*
 * Answers HTTP through libmicrohttpd and pushes frames, descriptions and counters to event
 * streams. The library's thread runs Answer for requests and ReadEvents for streams; a stream with
 * nothing due parks its connection in a list that the watch thread empties by resuming the
 * connections, so each stream looks again for itself. That list and the stopping flag are shared
 * under one mutex. Bind comes before Start, and Stop takes the threads down in a fixed order.
 */
#include "web_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "exit_codes.h"
#include "frame_json.h"

#ifndef TZL_VIEW_BUILD_WEB_ROOT
#define TZL_VIEW_BUILD_WEB_ROOT ""
#endif

namespace view {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kStatsEvery = std::chrono::milliseconds(250);
constexpr auto kWatchEvery = std::chrono::milliseconds(50);  // how soon a stream sees a new description
constexpr std::size_t kMaxBody = 8 * 1024;  // the viewer takes no bodies; a small stray one is passed over
constexpr std::size_t kMaxHeaders = 64 * 1024;  // request line and headers of one request
constexpr std::size_t kEventBlock = 16 * 1024;

bool IsDirectory(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool HasPage(const std::string& root) {
    struct stat info {};
    return IsDirectory(root) && ::stat((root + "/index.html").c_str(), &info) == 0;
}

// ---- Reading a request ----

struct HeaderCount {
    const char* name;
    int count;
    std::string value;
};

// Returns MHD_YES even after a match: MHD_NO would end the walk, and a second header of the same
// name would go uncounted.
MHD_Result CountHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
    HeaderCount* wanted = static_cast<HeaderCount*>(cls);
    if (::strcasecmp(key, wanted->name) != 0) return MHD_YES;
    ++wanted->count;
    wanted->value = value ? value : "";
    return MHD_YES;
}

// How often a header comes, and its last value.
HeaderCount Header(MHD_Connection* connection, const char* name) {
    HeaderCount found{name, 0, ""};
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &CountHeader, &found);
    return found;
}

// The address the connection came in on, as "a.b.c.d".
std::string LocalAddress(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    char text[INET_ADDRSTRLEN] = "";
    // Any failure, or a socket that is not IPv4, leaves the text empty.
    if (info && ::getsockname(info->connect_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sin_family == AF_INET)
        ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

// A Host that names another site: the page of that site reached this port
// through DNS rebinding.
int HostRefusal(MHD_Connection* connection, const std::vector<std::string>& names, std::string* reason) {
    HeaderCount host = Header(connection, "Host");
    // A missing Host is refused like a doubled one, since neither gives a single value to check.
    if (host.count != 1) {
        *reason = "a request names one Host";
        return 400;
    }
    if (HostAllowed(host.value, LocalAddress(connection), names)) return 0;
    *reason = "tirzel-view answers only to its own address and localhost; start it with --allow-host NAME to "
              "open it by another name";
    return 403;
}

// Any body beyond a few KB is refused before it is read.
int BodyRefusal(MHD_Connection* connection, std::string* reason) {
    HeaderCount length = Header(connection, "Content-Length");
    if (length.count > 1 || length.value.find_first_not_of("0123456789") != std::string::npos) {
        *reason = "Content-Length is not one number";
        return 400;
    }
    // The size test runs first, so stoul sees at most nine digits and cannot overflow. A length of
    // 8192 passes and 8193 is refused; a request without the header leaves the value empty and
    // passes.
    bool large = length.value.size() > 9 || (!length.value.empty() && std::stoul(length.value) > kMaxBody);
    // Transfer-Encoding announces no length in advance, so its presence alone is enough to refuse.
    if (!large && Header(connection, "Transfer-Encoding").count == 0) return 0;
    *reason = "tirzel-view takes no request bodies";
    return 413;
}

// Percent-decodes a path or query in place, except "%00": a NUL cannot be
// carried in the library's strings, so it stays as written and names no file.
size_t Unescape(void*, MHD_Connection*, char* text) {
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    char* out = text;
    for (const char* in = text; *in; ++in) {
        // The && chain stops at the terminator, so a "%" or "%4" at the end is copied as it
        // stands. Decoding happens once: "%2500" becomes "%00" and is not read again. Three
        // characters shrink to one, so out never overtakes in. "%2e%2e" becomes ".." here, before
        // the file lookup checks segments.
        if (in[0] == '%' && hex(in[1]) && hex(in[2]) && !(in[1] == '0' && in[2] == '0')) {
            char digits[3] = {in[1], in[2], '\0'};
            *out++ = static_cast<char>(std::strtol(digits, nullptr, 16));
            in += 2;
        } else {
            *out++ = *in;
        }
    }
    *out = '\0';
    return static_cast<size_t>(out - text);
}

// ---- Answers ----

struct Reply {
    unsigned status = 200;
    std::string body;
    std::string type;
    // The names are borrowed pointers and must outlive the Reply; the callers here pass literals.
    std::vector<std::pair<const char*, std::string>> headers;
    bool close = false;  // the connection ends once the answer is written
};

int Send(MHD_Connection* connection, const Reply& answer) {
    // The library may write the answer after this function returns, when the Reply is gone, so it
    // needs a copy of the body. Queueing takes its own reference to the response, which is why
    // ours is dropped below whether or not queueing worked.
    MHD_Response* response = MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()),
                                                             MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    if (!answer.type.empty()) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.type.c_str());
    for (const auto& header : answer.headers) MHD_add_response_header(response, header.first, header.second.c_str());
    if (answer.close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result queued = MHD_queue_response(connection, answer.status, response);
    MHD_destroy_response(response);
    return queued;
}

int SendJson(MHD_Connection* connection, std::string json) {
    return Send(connection, {200, std::move(json), "application/json", {{"Cache-Control", "no-store"}}, false});
}

// Closing matters when a body was announced but not read: on a kept connection its bytes would
// stand where the next request is expected.
int Refuse(MHD_Connection* connection, unsigned status, const std::string& reason) {
    return Send(connection, {status, reason + "\n", "text/plain", {}, true});
}

// ---- The library's callbacks ----

MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                     const char*, size_t* uploadSize, void** request) {
    return static_cast<MHD_Result>(static_cast<WebServer*>(cls)->Answer(connection, url, method, uploadSize, request));
}

void OnConnection(void* cls, MHD_Connection* connection, void** context, MHD_ConnectionNotificationCode code) {
    HeaderDeadlines& deadlines = static_cast<WebServer*>(cls)->deadlines;
    if (code == MHD_CONNECTION_NOTIFY_STARTED) deadlines.Opened(connection, context);
    else deadlines.Closed(context);
}

void OnAnswered(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
    static_cast<WebServer*>(cls)->deadlines.AnswerEnded(connection);
}

}  // namespace

// State of one stream between calls of the reader. StartEvents allocates it and EndEvents deletes
// it, normally from the library's callback when the response is freed. The value -1 in infoSeen
// makes the description due at first, as long as no revision is -1; frameSeen starts at 0 because
// sequence 0 means that no frame exists yet.
struct WebServer::EventStream {
    EventStream(WebServer* server, MHD_Connection* connection) : server(server), connection(connection) {}
    WebServer* server;
    MHD_Connection* connection;
    long frameSeen = 0;
    long infoSeen = -1;
    bool greeted = false;
    Clock::time_point lastWrite = Clock::now();
    std::string message;  // being written
    std::size_t written = 0;
};

namespace {

// The library's stream position is ignored, because the EventStream keeps its own place in the
// current message.
ssize_t OnEventsWanted(void* cls, uint64_t, char* into, size_t room) {
    auto* stream = static_cast<WebServer::EventStream*>(cls);
    return stream->server->ReadEvents(*stream, into, room);
}

void OnEventsEnded(void* cls) {
    auto* stream = static_cast<WebServer::EventStream*>(cls);
    stream->server->EndEvents(stream);
}

}  // namespace

std::string FindWebRoot(const std::string& given, const std::string& programPath) {
    // A given folder without an index.html yields "" and does not fall back to the other places,
    // so a mistyped folder is not hidden by another page.
    if (!given.empty()) return HasPage(given) ? given : "";
    char resolved[PATH_MAX];
    if (::realpath(programPath.c_str(), resolved)) {
        std::string directory(resolved);
        // Cuts the program's name from its resolved path: "/opt/t/bin/view" leaves "/opt/t/bin",
        // and the page is sought in "/opt/t/bin/../share/tirzel-view/web". Resolving first lets a
        // link to the program find the real installation.
        directory.erase(directory.find_last_of('/') == std::string::npos ? 0 : directory.find_last_of('/'));
        std::string installed = directory + "/../share/tirzel-view/web";
        if (HasPage(installed)) return installed;
    }
    return HasPage(TZL_VIEW_BUILD_WEB_ROOT) ? TZL_VIEW_BUILD_WEB_ROOT : "";
}

// Inside the initialisers "limits" means the parameter. That matters for deadlines, which is
// declared first and so is built before the member limits has a value.
WebServer::WebServer(FrameFeed& feed, InfoBoard& board, std::string webRoot, WebLimits limits)
    : deadlines(limits.headersWithin), feed(feed), board(board), files(webRoot), limits(limits) {}

WebServer::~WebServer() {
    Stop();
    if (listenSocket >= 0) ::close(listenSocket);  // bound but never served
}

// The library calls this several times for one request. The first call finds *request null and
// queues an answer only to refuse; MHD_YES alone asks for the rest. A call with body bytes sets
// *uploadSize to 0 to report them consumed. The last call, with no bytes left, answers. A POST
// with 100 bytes thus passes Refusal, has its body dropped and then gets 405. The address of seen
// is just a non-null mark; its value is not used.
int WebServer::Answer(MHD_Connection* connection, const char* url, const char* method, std::size_t* uploadSize,
                      void** request) {
    static int seen;
    if (!*request) {  // the headers are whole; a body may follow
        *request = &seen;
        deadlines.HeadersArrived(connection);
        std::string reason;
        int status = Refusal(connection, &reason);
        return status ? Refuse(connection, static_cast<unsigned>(status), reason) : MHD_YES;
    }
    if (*uploadSize) {  // a small body, passed over
        *uploadSize = 0;
        return MHD_YES;
    }
    if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0)
        return Send(connection, {405, "405\n", "text/plain", {{"Allow", "GET, HEAD"}}, false});
    return Route(connection, url);
}

int WebServer::Refusal(MHD_Connection* connection, std::string* reason) const {
    int status = HostRefusal(connection, hostNames, reason);
    return status ? status : BodyRefusal(connection, reason);
}

// The fixed paths are tested before the files, so a file at "/events" or "/api/info" in the web
// folder cannot be reached.
int WebServer::Route(MHD_Connection* connection, const std::string& path) {
    if (path == "/api/info") return SendJson(connection, inspect::JsonLine(board.Info()));
    if (path == "/api/stats") return SendJson(connection, inspect::JsonLine(feed.Stats()));
    if (path == "/api/frame") {
        Snapshot newest = feed.Newest();
        if (newest.sequence == 0) return Send(connection, {204, "", "", {}, false});
        return SendJson(connection, std::move(newest.json));
    }
    if (path == "/events") return StartEvents(connection);
    Reply file;
    if (!files.Read(path, &file.body, &file.type)) return Send(connection, {404, "404\n", "text/plain", {}, false});
    file.headers = {{"X-Content-Type-Options", "nosniff"}};
    return Send(connection, file);
}

// ---- The event stream ----

int WebServer::StartEvents(MHD_Connection* connection) {
    // Counting before comparing keeps the check and the claim in one atomic step. With a limit of
    // 32, the 33rd stream raises the count to 33, is refused and gives its place back.
    if (++openStreams > limits.eventStreams) {
        --openStreams;
        return Refuse(connection, 503, "too many open event streams");
    }
    EventStream* stream = new EventStream(this, connection);
    MHD_Response* response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kEventBlock, &OnEventsWanted, stream, &OnEventsEnded);
    // Without a response the library holds no callback to free the stream, so it is ended here.
    if (!response) {
        EndEvents(stream);
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_Result queued = MHD_queue_response(connection, 200, response);
    // Once the response exists, its free callback owns the stream. If queueing failed, this drops
    // the last reference and EndEvents runs at once, so the stream must not be ended here as well.
    MHD_destroy_response(response);  // the stream ends with the connection
    return queued;
}

void WebServer::EndEvents(EventStream* stream) {
    --openStreams;
    delete stream;
}

// Hands out the current message piece by piece and asks for the next one only when it is used up.
// With room for 16384 bytes, a message of 40000 goes out as 16384, 16384 and 7232. Returning 0 is
// paired with suspending the connection; otherwise the library would keep asking.
long WebServer::ReadEvents(EventStream& stream, char* into, std::size_t room) {
    if (stream.written == stream.message.size()) {
        stream.message.clear();
        stream.written = 0;
        if (feed.Stopped()) return MHD_CONTENT_READER_END_OF_STREAM;
        if (!NextEvent(stream)) {
            // Nothing due: the watch thread wakes the stream when there is.
            std::lock_guard<std::mutex> lock(streamsMutex);
            // The check, the suspension and the listing happen under one lock. Stop sets the flag
            // under the same lock, so a stream either sees it here or is already listed for the
            // last WakeStreams. Listing outside the lock could leave a connection suspended for
            // good.
            if (stopping) return MHD_CONTENT_READER_END_OF_STREAM;
            MHD_suspend_connection(stream.connection);
            suspended.push_back(stream.connection);
            return 0;
        }
    }
    std::size_t count = std::min(room, stream.message.size() - stream.written);
    std::memcpy(into, stream.message.data() + stream.written, count);
    stream.written += count;
    return static_cast<long>(count);
}

// Builds at most one message per call, in order of rank: greeting, description, frame, counters.
// Only the newest frame is looked at, so if frames 5, 6 and 7 arrive while a message is being
// written, 7 is sent and the others are skipped. Counters wait until 250 ms have passed since the
// last event was built. The greeting neither resets that clock nor adds to eventsSent. The data
// must stay on one line, as a blank line ends an event.
bool WebServer::NextEvent(EventStream& stream) {
    auto event = [&stream](const char* name, const std::string& data) {
        stream.message = std::string("event: ") + name + "\ndata: " + data + "\n\n";
    };
    if (!stream.greeted) {
        // A client that reconnects after a second keeps the page live across a restart.
        stream.greeted = true;
        stream.message = "retry: 1000\n\n";
        return true;
    }
    // Read before the description itself: a change that falls between the two reads leaves
    // infoSeen behind, so the description is sent again rather than missed.
    long revision = board.Revision();
    Snapshot newest = feed.Newest();
    auto now = Clock::now();
    if (revision != stream.infoSeen) {
        stream.infoSeen = revision;
        event("info", inspect::JsonLine(board.Info()));
    } else if (newest.sequence > stream.frameSeen) {
        stream.frameSeen = newest.sequence;
        event("frame", newest.json);
    } else if (now - stream.lastWrite >= kStatsEvery) {
        event("stats", inspect::JsonLine(feed.Stats()));
    } else {
        return false;
    }
    stream.lastWrite = now;
    ++eventsSent;
    return true;
}

// Resumes all parked streams, and those with nothing due park themselves again. The lock is held
// through clear(), so a stream that parks again meanwhile waits and is added to the emptied list
// instead of being erased from it unresumed.
void WebServer::WakeStreams() {
    std::lock_guard<std::mutex> lock(streamsMutex);
    for (MHD_Connection* connection : suspended) MHD_resume_connection(connection);
    suspended.clear();
}

void WebServer::Watch() {
    long seen = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(streamsMutex);
            if (stopping) return;
        }
        Snapshot newest;
        // The wait doubles as the tick for description changes, counters and overdue headers,
        // which bring no frame. Once the feed has stopped, the sleep keeps the loop from spinning,
        // however soon WaitNewer returns.
        if (feed.WaitNewer(seen, kWatchEvery, &newest)) seen = newest.sequence;
        else if (feed.Stopped()) std::this_thread::sleep_for(kWatchEvery);
        WakeStreams();
        deadlines.EndOverdue();
    }
}

// ---- Starting and stopping ----

tools::CheckResult WebServer::Bind(const HttpAddress& address) {
    tools::CheckResult check = CheckHttpBind(address);
    if (!check.Ok()) return check;
    // Set before Start, and only read afterwards by the library's thread, so it needs no lock.
    hostNames = address.hostNames;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(address.port));
    ::inet_pton(AF_INET, address.host.c_str(), &where.sin_addr);
    // A wide backlog: a burst of connections is not held back by SYN retransmission.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        if (fd >= 0) ::close(fd);
        return {tools::kExitUsage, "cannot listen on " + address.host + ":" + std::to_string(address.port) +
                                       "; choose another address with --http ADDR:PORT"};
    }
    listenSocket = fd;
    return {};
}

tools::CheckResult WebServer::Start() {
    // Suspending connections must be allowed here, or ReadEvents could not park a stream. The port
    // argument is 0 because the listening socket comes from Bind.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &OnRequest, this, MHD_OPTION_LISTEN_SOCKET, listenSocket,
        MHD_OPTION_CONNECTION_TIMEOUT, limits.idleSeconds, MHD_OPTION_CONNECTION_LIMIT, limits.connections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.perAddress, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        kMaxHeaders + kMaxBody, MHD_OPTION_NOTIFY_CONNECTION, &OnConnection, this, MHD_OPTION_NOTIFY_COMPLETED,
        &OnAnswered, this, MHD_OPTION_UNESCAPE_CALLBACK, &Unescape, nullptr, MHD_OPTION_END);
    if (!daemon) return {tools::kExitFailure, "the web server did not start: " + std::string(std::strerror(errno))};
    listenSocket = -1;  // the daemon closes it
    watch = std::thread([this] { Watch(); });
    return {};
}

// The order matters. The flag comes first, so no stream parks from then on; the watch thread is
// joined before the daemon goes, because it resumes and ends the daemon's connections; the last
// wake frees what was still parked. A second call, such as the destructor's after an explicit
// Stop, finds no thread to join and no daemon. The feed is stopped too, for whoever else uses it.
void WebServer::Stop() {
    {
        std::lock_guard<std::mutex> lock(streamsMutex);
        stopping = true;
    }
    feed.Stop();  // ends the event streams
    if (watch.joinable()) watch.join();
    WakeStreams();  // the daemon stops only with no stream suspended
    if (daemon) MHD_stop_daemon(daemon);
    daemon = nullptr;
}

}  // namespace view
