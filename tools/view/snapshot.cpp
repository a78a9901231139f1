/*
 * Takes a picture of the viewer's page by driving a headless Chromium over a pair of pipes with
 * DevTools messages. The steps depend on each other: start the browser, open the page, attach to
 * it, wait until it is connected, let it run, hold it, capture, then decode and write the PNG.
 * Commands are sent one at a time, each waiting for the answer with its own id. The browser
 * process, its pipes and its temporary profile belong to one object whose destructor ends and
 * removes them on every return path.
 */
#include "snapshot.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "exit_codes.h"

namespace view {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The limit for each command's answer, and separately for the page to connect.
constexpr auto kAnswerWait = std::chrono::seconds(60);  // a loaded machine starts a browser slowly

tools::CheckResult Failed(int code, const std::string& message) { return {code, "--snapshot: " + message}; }

// The option wins over $CHROMIUM, and that over the plain name, which execvp looks up in PATH.
std::string FindBrowser(const std::string& given) {
    if (!given.empty()) return given;
    if (const char* named = std::getenv("CHROMIUM")) return named;
    return "chromium";
}

// The browser, started with its DevTools pipe; killed and reaped at the end.
class Browser {
public:
    // TakeSnapshot has many early returns; this cleans up for all of them.
    ~Browser() { Close(); }

    bool Start(const std::string& program, const SnapshotOptions& options, std::string* error) {
        // A writable array, because mkdtemp replaces the X characters in place with the name it
        // made.
        char profileTemplate[] = "/tmp/tirzel-view-snapshot-XXXXXX";
        if (!::mkdtemp(profileTemplate)) return Error("cannot make a browser profile folder", error);
        // Kept from here on so that Close removes the folder even if a later step fails.
        profile = profileTemplate;
        int toBrowser[2], fromBrowser[2];
        if (::pipe(toBrowser) != 0 || ::pipe(fromBrowser) != 0) return Error("cannot make pipes", error);
        std::vector<std::string> args = {program, "--headless", "--remote-debugging-pipe", "--no-first-run",
                                         "--disable-gpu", "--enable-unsafe-swiftshader", "--disable-sync",
                                         "--disable-background-networking", "--disable-component-update",
                                         "--hide-scrollbars", "--user-data-dir=" + profile,
                                         "--window-size=" + std::to_string(options.width) + "," +
                                             std::to_string(options.height)};
        if (::geteuid() == 0) args.push_back("--no-sandbox");  // chromium refuses root otherwise
        args.push_back("about:blank");
        pid = ::fork();
        if (pid < 0) return Error("cannot start a process", error);
        // RunChild replaces the child process or exits, so only the parent goes on below.
        if (pid == 0) RunChild(args, toBrowser[0], fromBrowser[1]);
        ::close(toBrowser[0]);
        ::close(fromBrowser[1]);
        // Of each pipe the parent keeps one end. With its copy of the browser's ends closed, a
        // read reports end of file once the browser is gone, instead of waiting for the deadline.
        out = toBrowser[1];
        in = fromBrowser[0];
        return true;
    }

    // Sends a command and waits for its answer; events in between are skipped.
    bool Call(const std::string& method, const json& params, const std::string& session, json* result,
              std::string* error) {
        // The id is new for each command, so a late answer to an earlier one cannot be taken for
        // this one.
        json message = {{"id", ++lastId}, {"method", method}, {"params", params}};
        if (!session.empty()) message["sessionId"] = session;
        std::string text = message.dump();
        // DevTools messages on the pipe end with a zero byte, in both directions.
        text.push_back('\0');
        if (!WriteAll(text)) return Error("the browser ended (" + method + ")", error);
        // One deadline for the whole call: a stream of events does not extend it.
        auto deadline = Clock::now() + kAnswerWait;
        for (;;) {
            std::string reply;
            if (!ReadMessage(deadline, &reply)) return Error("the browser did not answer " + method, error);
            // Parsing without exceptions gives a discarded value for bad JSON, which is not an
            // object and is skipped below.
            json answer = json::parse(reply, nullptr, false);
            // Events carry no id, so they read as -1 and never match; lastId is at least 1.
            if (!answer.is_object() || answer.value("id", -1) != lastId) continue;
            if (answer.contains("error")) return Error(method + ": " + answer["error"].dump(), error);
            *result = answer.value("result", json::object());
            return true;
        }
    }

    // Resets what it releases, so a second call does nothing. The browser is reaped before its
    // profile folder is removed, as it may write there until it ends.
    void Close() {
        if (out >= 0) ::close(out);
        if (in >= 0) ::close(in);
        out = in = -1;
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
        if (!profile.empty()) {
            // A folder that cannot be removed does not turn a finished picture into a failure.
            std::error_code ignored;
            std::filesystem::remove_all(profile, ignored);
            profile.clear();
        }
    }

private:
    // Both ends are first copied to descriptors of 10 or more. If the answers' end were already 3,
    // making the commands' end 3 directly would close it before it was copied to 4.
    [[noreturn]] static void RunChild(const std::vector<std::string>& args, int readEnd, int writeEnd) {
        // The pipe's ends become descriptors 3 (commands) and 4 (answers).
        int commands = ::fcntl(readEnd, F_DUPFD, 10), answers = ::fcntl(writeEnd, F_DUPFD, 10);
        ::dup2(commands, 3);
        ::dup2(answers, 4);
        // Keeps the browser's own output out of the viewer's.
        int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
        std::vector<char*> argv;
        // execvp wants pointers to char but does not change the text; `args` outlives the call.
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }

    // Returns false in every case, so a caller can set the text and fail in one statement.
    static bool Error(const std::string& text, std::string* error) {
        *error = text;
        return false;
    }

    bool WriteAll(const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            // A pipe may take only part of the text, so the loop goes on from `done`. With SIGPIPE
            // ignored in main, writing to a browser that has ended fails here instead of ending
            // the viewer.
            ssize_t wrote = ::write(out, text.data() + done, text.size() - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) return false;
            done += static_cast<std::size_t>(wrote);
        }
        return true;
    }

    // One read may bring several messages or a piece of one. With "A", zero, "B" in the buffer
    // this returns "A" and keeps "B" for the next call.
    bool ReadMessage(Clock::time_point deadline, std::string* message) {
        for (;;) {
            std::size_t end = buffer.find('\0');
            if (end != std::string::npos) {
                *message = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd ready{in, POLLIN, 0};
            // Past the deadline, on a timeout or on a poll error the caller gets false; it does
            // not learn which.
            if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) return false;
            char chunk[65536];
            ssize_t got = ::read(in, chunk, sizeof chunk);
            // 0 means that the browser closed its end.
            if (got <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }

    pid_t pid = -1;
    // -1 means not open, which Close relies on.
    int out = -1, in = -1;
    int lastId = 0;
    std::string buffer;
    std::string profile;
};

void WaitUnlessStopped(double seconds, const std::function<bool()>& stopped) {
    // Sleeps in short steps up to this time, so a stop is noticed within about 50 ms even when
    // --after is minutes long.
    auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (!stopped() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The value of a script run in the page; null when it could not run.
json Evaluate(Browser& browser, const std::string& session, const char* expression) {
    json result;
    std::string error;
    if (!browser.Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, session, &result,
                      &error))
        return nullptr;
    // A script that yields undefined has no "value" and gives null too, like one that could not
    // run.
    return result["result"].value("value", json());
}

// Waits until the page has the viewer's description, so its event stream is open.
bool WaitForPage(Browser& browser, const std::string& session, const std::function<bool()>& stopped) {
    auto deadline = Clock::now() + kAnswerWait;
    while (!stopped() && Clock::now() < deadline) {
        // The !! makes the result a plain boolean even when the object is not there yet; a null
        // from a failed call compares unequal to true and is tried again.
        if (Evaluate(browser, session, "!!(window.tirzelView && window.tirzelView.connected)") == true) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Stops the page taking events and says, in its own words, what it shows
// from then on: the line the viewer prints describes the picture.
std::string HoldPage(Browser& browser, const std::string& session) {
    // hold() is called before the numbers are read, so the text and the later picture show the
    // same state.
    const char* expression =
        "(() => { const v = window.tirzelView; if (!v) return ''; v.hold();"
        " const n = document.getElementById('frame-number'); const s = document.getElementById('status');"
        " return `frame ${n ? n.textContent : '?'}, ${v.framesShown} frames drawn from frame ${v.firstFrame},`"
        " + ` status \"${s ? s.textContent : ''}\"`; })()";
    json value = Evaluate(browser, session, expression);
    return value.is_string() ? value.get<std::string>() : "";
}

}  // namespace

// Returns seconds, or -1 for text it cannot read: "500ms" gives 0.5, "2m" gives 120, a bare "5"
// gives 5. The unit must follow directly, so "5 s" is refused, as are "inf", "nan" and negative
// values.
double ParseDuration(const std::string& text) {
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end == text.c_str() || !std::isfinite(value) || value < 0) return -1;
    std::string unit(end);
    if (unit.empty() || unit == "s") return value;
    if (unit == "ms") return value / 1000;
    if (unit == "m" || unit == "min") return value * 60;
    return -1;
}

// Each character adds 6 bits, and a byte is taken off the top once 8 are there. "TQ==" is 19 and
// 16: 12 bits with value 1232, shifted right by 4 gives 77, "M"; the 4 left over are dropped at
// the padding. Empty text succeeds with no bytes.
bool DecodeBase64(const std::string& text, std::string* bytes) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) return false;
    bytes->clear();
    unsigned bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '=') {
            // Padding may stand only in the last two places, and after a first '=' only another
            // one may follow.
            if (i + 2 < text.size() || (i + 1 < text.size() && text[i + 1] != '=')) return false;
            break;
        }
        std::size_t value = alphabet.find(c);
        if (value == std::string::npos) return false;
        // Old bits run off the top of the unsigned value; no harm, as at most the lowest 12 are
        // still needed.
        bits = (bits << 6) | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes->push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return true;
}

tools::CheckResult TakeSnapshot(const std::string& url, const SnapshotOptions& options,
                                const std::function<bool()>& stopped, const std::function<void()>& pageReady,
                                std::string* summary) {
    Browser browser;
    std::string error;
    std::string program = FindBrowser(options.browser);
    json result;
    // createTarget is sent only if the start succeeded. A program that cannot be run shows up in
    // that call, because the fork itself still works.
    if (!browser.Start(program, options, &error) ||
        !browser.Call("Target.createTarget",
                      {{"url", url}}, "", &result, &error))
        return Failed(tools::kExitFailure, "could not drive the browser " + program + ": " + error +
                                               "; install Debian's chromium or name one with --browser PATH");
    std::string target = result.value("targetId", "");
    // With "flatten" the page's session is named by a sessionId in each message, which is how Call
    // addresses it.
    if (!browser.Call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, "", &result, &error))
        return Failed(tools::kExitFailure, error);
    std::string session = result.value("sessionId", "");
    // A scale factor of 1 makes the PNG exactly width by height pixels.
    json metrics = {{"width", options.width}, {"height", options.height}, {"deviceScaleFactor", 1}, {"mobile", false}};
    if (!browser.Call("Emulation.setDeviceMetricsOverride", metrics, session, &result, &error))
        return Failed(tools::kExitFailure, error);
    // A stop during the wait is not reported as a missing connection; it passes on to the test
    // after the run time.
    if (!WaitForPage(browser, session, stopped) && !stopped())
        return Failed(tools::kExitFailure, "the page did not connect to the viewer within a minute");
    // The run time counts from here, so the time the browser took to start is not part of it.
    pageReady();
    WaitUnlessStopped(options.afterSeconds, stopped);
    if (stopped()) return Failed(tools::kExitFailure, "stopped before the picture was taken");
    *summary = HoldPage(browser, session);
    if (!browser.Call("Page.captureScreenshot", {{"format", "png"}}, session, &result, &error))
        return Failed(tools::kExitFailure, error);
    std::string png;
    // A missing "data" decodes to nothing without an error, hence the test for an empty picture.
    if (!DecodeBase64(result.value("data", ""), &png) || png.empty())
        return Failed(tools::kExitFailure, "the browser's picture is not base64");
    std::ofstream file(options.file, std::ios::binary | std::ios::trunc);
    // The flush brings out a write error, such as a full disk, before success is reported.
    if (!file.write(png.data(), static_cast<std::streamsize>(png.size())) || !file.flush())
        return Failed(tools::kExitFile, "cannot write " + options.file + ": " + std::strerror(errno));
    json ignored;
    // The picture is already written, so the outcome does not matter; the destructor ends the
    // browser in any case.
    browser.Call("Browser.close", json::object(), "", &ignored, &error);
    return {};
}

}  // namespace view
