// Traces: the library may trace from any of its threads, where no Python
// code may run.  The handler only queues the text; the queue is handed to
// the "tirzel" logger by the next call into the module.
#include <atomic>
#include <deque>
#include <mutex>

#include "binding.h"

namespace tzlpy {
namespace {

constexpr std::size_t kMaxQueuedTraces = 1000;
constexpr std::size_t kRecentTraces = 64;

struct Trace {
    int level;
    std::string text;
    unsigned long sequence;
};

// The mutex guards the queues and both counters; pending is atomic so that it can be read without
// the lock. Each trace goes into both queues, because draining or forgetting empties queued while
// recent must still be able to explain an error. Sequence numbers start at 1, so asking for traces
// since 0 matches everything kept.
struct TraceSink {
    std::mutex mutex;
    std::deque<Trace> queued;  // waiting for the logger
    std::deque<Trace> recent;  // kept for error messages
    unsigned long sequence = 0;
    unsigned long dropped = 0;
    std::atomic<bool> pending{false};
};

TraceSink& Sink() {
    static TraceSink* sink = new TraceSink;  // outlives every library thread
    return *sink;
}

// The innermost capture on this thread. Messages from other threads do not see it and go straight
// to the queue.
thread_local TraceCapture* tCapture = nullptr;

void QueueTrace(int level, char* message) {
    std::string text(message ? message : "");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // A capture in another mode than kAlsoLog swallows the line here. It then gets no sequence
    // number and is missing from recent too, so only the capture itself can report it.
    if (tCapture && !tCapture->Keep(text)) return;
    TraceSink& sink = Sink();
    std::lock_guard<std::mutex> lock(sink.mutex);
    Trace trace{level, text, ++sink.sequence};
    // A full queue gives up its oldest trace: the 1001st pushes out the first and raises dropped
    // to 1.
    if (sink.queued.size() == kMaxQueuedTraces) {
        sink.queued.pop_front();
        ++sink.dropped;
    }
    sink.queued.push_back(trace);
    if (sink.recent.size() == kRecentTraces) sink.recent.pop_front();
    sink.recent.push_back(std::move(trace));
    // Set while the lock is held. DrainTraces clears the flag under the same lock, so a trace
    // cannot end up queued with the flag down.
    sink.pending.store(true);
}

int LoggingLevel(int traceLevel) {
    switch (traceLevel) {
        case TZL_LEVEL_ERROR: return 40;    // logging.ERROR
        case TZL_LEVEL_WARNING: return 30;  // logging.WARNING
        case TZL_LEVEL_INFO: return 20;     // logging.INFO
        default: return 10;                 // logging.DEBUG
    }
}

py::object Logger() { return py::module_::import("logging").attr("getLogger")("tirzel"); }

}  // namespace

void InstallTraceSink() { TirzelHelper::SetErrorMsgHandlerFunc(QueueTrace); }

// Swaps the queue out under the lock and logs only after releasing it. Logging runs Python code,
// and a trace raised on this thread meanwhile would lock the same non-recursive mutex in
// QueueTrace.
void DrainTraces() {
    TraceSink& sink = Sink();
    if (!sink.pending.load()) return;
    std::deque<Trace> taken;
    unsigned long dropped;
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        taken.swap(sink.queued);
        dropped = sink.dropped;
        sink.dropped = 0;
        sink.pending.store(false);
    }
    try {
        py::object logger = Logger();
        if (dropped) logger.attr("warning")("%d library traces were dropped (the queue was full)", dropped);
        // The text is passed as an argument to "%s", so percent signs in it are not taken for
        // format codes.
        for (const Trace& trace : taken) logger.attr("log")(LoggingLevel(trace.level), "%s", trace.text);
    } catch (py::error_already_set&) {
        // A failing log handler must not turn an unrelated call into an error.
    }
}

void SyncVerbosity() {
    int level = Logger().attr("getEffectiveLevel")().cast<int>();
    // Rounds up to the next step: a logger level of 25 gives TZL_LEVEL_WARNING, and anything above
    // 40 gives 0.
    int threshold = level <= 10 ? TZL_LEVEL_DETAIL : level <= 20 ? TZL_LEVEL_INFO : level <= 30 ? TZL_LEVEL_WARNING
                                                                                 : level <= 40 ? TZL_LEVEL_ERROR : 0;
    __atomic_store_n(&TirzelHelper::User_VerbosityLevel, threshold, __ATOMIC_RELEASE);
}

// Captures nest: each remembers the one it replaces and the destructor puts it back, so they must
// end in reverse order and on the thread that created them.
TraceCapture::TraceCapture(Mode mode) : mode_(mode), previous_(tCapture) { tCapture = this; }
TraceCapture::~TraceCapture() { tCapture = previous_; }

bool TraceCapture::Keep(const std::string& line) {
    lines_.push_back(line);
    return mode_ == kAlsoLog;
}

std::string TraceCapture::Joined() const {
    std::string joined;
    for (const std::string& line : lines_) joined += (joined.empty() ? "" : "; ") + line;
    return joined;
}

bool TraceCapture::Contains(const char* text) const {
    for (const std::string& line : lines_)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

unsigned long TraceSequence() {
    std::lock_guard<std::mutex> lock(Sink().mutex);
    return Sink().sequence;
}

// Numbers rise towards the back of the queue, so popping stops at the first old one: with 5, 6, 7
// queued and since 5, the traces 7 and 6 go. Those of other threads go too, while recent keeps
// them all for TracesSince.
void ForgetTracesSince(unsigned long since) {
    std::lock_guard<std::mutex> lock(Sink().mutex);
    std::deque<Trace>& queued = Sink().queued;
    while (!queued.empty() && queued.back().sequence > since) queued.pop_back();
}

// Reaches back over the last kRecentTraces traces at most, whether or not they were logged.
std::vector<std::string> TracesSince(unsigned long since) {
    std::vector<std::string> lines;
    std::lock_guard<std::mutex> lock(Sink().mutex);
    for (const Trace& trace : Sink().recent)
        if (trace.sequence > since) lines.push_back(trace.text);
    return lines;
}

}  // namespace tzlpy
