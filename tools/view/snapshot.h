// A picture of the page as a browser shows it, taken without a person:
// Debian's headless chromium opens the page, and the given time after the
// page connected the viewer asks it for a screenshot over its DevTools pipe (file descriptors
// 3 and 4 of the browser, NUL-separated JSON messages).  Waiting on the
// real clock, not the browser's virtual one, lets the event stream run.
#pragma once

#include <functional>
#include <string>

#include "net_checks.h"

namespace view {

struct SnapshotOptions {
    std::string file;             // the PNG to write
    double afterSeconds = 5;      // how long the page runs first
    std::string browser;          // "" finds chromium on PATH (or $CHROMIUM)
    int width = 1280, height = 800;
};

// "5s", "500ms", "2.5" (seconds), "1m": seconds; -1 when not a duration.
double ParseDuration(const std::string& text);

// The bytes that base64 text stands for; false when it is not base64.
bool DecodeBase64(const std::string& text, std::string* bytes);

// Opens `url` in the browser and waits until the page is connected to the
// viewer's event stream; then calls `pageReady` (which may start a replay),
// waits `afterSeconds`, stops the page taking events, so that the picture
// and its description agree, and writes the screenshot.  On success
// `summary` says what the picture shows ("frame 812, 300 frames drawn
// from frame 501, status \"Live\"").  Once `stopped` says so, the wait ends early and no
// picture is taken.
tools::CheckResult TakeSnapshot(const std::string& url, const SnapshotOptions& options,
                                const std::function<bool()>& stopped, const std::function<void()>& pageReady,
                                std::string* summary);

}  // namespace view
