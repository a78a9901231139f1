// tirzel-dds-echo: subscribes to what tirzel-dds publishes and prints, every
// interval, each topic's rate and the latest pose of each body: a check that
// the bridge reaches this computer, with no ROS 2 installed.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "bridge.h"
#include "take_samples.h"
#include "version.h"

namespace {

using nlohmann::json;
using namespace dds_bridge;
using Clock = std::chrono::steady_clock;

// The handler only sets this flag. The loop in Run tests it about every 20 ms, so an ending run
// still goes through Run's last check and the destructors.
volatile std::sig_atomic_t stopSignal = 0;
void OnSignal(int) { stopSignal = 1; }

// The position is a Vector3 because a transform's translation is one; TakePoses copies a
// PoseStamped's Point into it field by field.
struct BodyPose {
    geometry_msgs_msg_dds__Vector3_ position;
    geometry_msgs_msg_dds__Quaternion_ orientation;
};

// Bodies are added or overwritten but never removed, so a body whose samples have stopped keeps
// its last pose in the reports. The marker sets and models are replaced whole by each sample.
struct Latest {
    std::map<std::string, BodyPose> bodies;
    std::map<std::string, long> markerSets;  // name: markers, of the latest frame
    long otherMarkers = 0;
    std::vector<std::string> models;
};

// One topic read: its reader, how many samples came in the current interval
// and in all, and what its samples leave in `Latest`.
struct Feed {
    // Echo::Add fills this struct by position, so a field that is added or moved must be matched
    // there.
    std::string topic;
    dds_entity_t reader = 0;
    long interval = 0;
    long total = 0;
    void (*take)(Feed& feed, Latest& latest) = nullptr;
    std::string body;  // a pose topic's body; its `take` is null
    Latest* latest = nullptr;
    std::mutex* lock = nullptr;  // guards the counts and `latest`
};

// Takes what waits in the feed's reader, counting each sample before `use` sees it. The caller
// holds the feed's lock, as OnDataAvailable does, because the counts and `latest` change here.
template <typename Sample, typename Use>
void Count(Feed& feed, Use use) {
    TakeEach<Sample>(feed.reader, [&](const Sample& sample) {
        ++feed.interval;
        ++feed.total;
        use(sample);
    });
}

// Cuts the body out of a topic that IsPoseTopic has accepted; on a shorter topic the unsigned
// subtraction would wrap. With the prefix tirzel, `start` is "rt/tirzel/" (10 characters), so
// "rt/tirzel/hand/pose" (19) gives the 19 - 10 - 5 = 4 characters "hand".
std::string BodyOf(const std::string& poseTopic, const std::string& prefix) {
    std::string start = PoseTopic(prefix, "");
    start.resize(start.size() - 5);  // without "/pose"
    return poseTopic.substr(start.size(), poseTopic.size() - start.size() - 5);
}

void TakePoses(Feed& feed, Latest& latest, const std::string& body) {
    Count<geometry_msgs_msg_dds__PoseStamped_>(feed, [&](const geometry_msgs_msg_dds__PoseStamped_& m) {
        const geometry_msgs_msg_dds__Point_& p = m.pose.position;
        latest.bodies[body] = {{p.x, p.y, p.z}, m.pose.orientation};
    });
}

// Writes to the same map as TakePoses, keyed by child frame. Where that name equals the body part
// of a pose topic, the two share one entry and the sample taken last wins.
void TakeTransforms(Feed& feed, Latest& latest) {
    Count<tf2_msgs_msg_dds__TFMessage_>(feed, [&](const tf2_msgs_msg_dds__TFMessage_& m) {
        for (uint32_t i = 0; i < m.transforms._length; ++i) {
            const geometry_msgs_msg_dds__TransformStamped_& t = m.transforms._buffer[i];
            latest.bodies[t.child_frame_id] = {t.transform.translation, t.transform.rotation};
        }
    });
}

void TakeMarkers(Feed& feed, Latest& latest) {
    Count<tirzel_msgs_msg_dds__Markers_>(feed, [&](const tirzel_msgs_msg_dds__Markers_& m) {
        // Without this, sets that are missing from the newest frame would stay in the report.
        latest.markerSets.clear();
        for (uint32_t i = 0; i < m.marker_sets._length; ++i)
            latest.markerSets[m.marker_sets._buffer[i].name] = m.marker_sets._buffer[i].points._length;
        latest.otherMarkers = m.other_markers._length;
    });
}

// Only the rate of this topic is reported, so the samples are counted and their content is
// ignored.
void TakeMarkerArray(Feed& feed, Latest&) { Count<visualization_msgs_msg_dds__MarkerArray_>(feed, [](const auto&) {}); }

void TakeModels(Feed& feed, Latest& latest) {
    Count<tirzel_msgs_msg_dds__ModelDefinitions_>(feed, [&](const tirzel_msgs_msg_dds__ModelDefinitions_& m) {
        latest.models.clear();
        for (uint32_t i = 0; i < m.models._length; ++i) latest.models.push_back(m.models._buffer[i].name);
    });
}

struct EchoOptions {
    DdsOptions dds;
    std::string prefix = "tirzel";
    double interval = 1.0;
    long count = 0;  // reports before ending; 0: until Ctrl-C
    bool json = false;
};

// Takes a feed's samples as they arrive, on the thread that delivers them:
// the reader's history never fills, however late the main thread runs, and
// no backlog of samples grows the echo's memory.
void OnDataAvailable(dds_entity_t reader, void* arg) {
    Feed& feed = *static_cast<Feed*>(arg);
    std::lock_guard<std::mutex> hold(*feed.lock);
    feed.reader = reader;  // it may run before dds_create_reader has returned
    if (feed.take)
        feed.take(feed, *feed.latest);
    else
        TakePoses(feed, *feed.latest, feed.body);
}

// Two kinds of thread meet here: DDS's threads fill the feeds and `latest` through
// OnDataAvailable, while the main thread polls for new pose topics and reports. `lock` guards what
// they share.
class Echo {
public:
    Echo(dds_entity_t participant, const EchoOptions& options) : participant(participant), options(options) {
        // Best effort reads reliable and best-effort writers alike; the
        // definitions are latched, so their reader asks for what was sent before it.
        Add(kTransformTopic, &tf2_msgs_msg_dds__TFMessage__desc, TakeTransforms, false);
        Add(MarkersTopic(options.prefix), &tirzel_msgs_msg_dds__Markers__desc, TakeMarkers, false);
        Add(MarkerArrayTopic(options.prefix), &visualization_msgs_msg_dds__MarkerArray__desc, TakeMarkerArray, false);
        Add(ModelsTopic(options.prefix), &tirzel_msgs_msg_dds__ModelDefinitions__desc, TakeModels, true);
        // This reader has no listener: Poll empties it on the main thread, so readers for new pose
        // topics are not created inside a DDS callback.
        publications = dds_create_reader(participant, DDS_BUILTIN_TOPIC_DCPSPUBLICATION, nullptr, nullptr);
    }

    // No listener runs once the readers are gone.
    ~Echo() {
        // The lock is not held here, since a listener that is still running needs it to finish.
        // The feeds themselves are freed only after this loop, so the pointer each listener holds
        // stays valid until its reader is gone.
        for (auto& feed : feeds) dds_delete(feed->reader);
    }

    // Subscribes to pose topics that discovery found.
    void Poll() { FindPoseTopics(); }

    // Holds the lock from printing to resetting, so a sample that arrives meanwhile waits and
    // counts towards the next interval instead of being lost between the two steps. `seconds` must
    // be above zero, as the rates are divided by it.
    void Report(double seconds) {
        std::lock_guard<std::mutex> hold(lock);
        if (options.json)
            PrintJson(seconds);
        else
            PrintText(seconds);
        std::fflush(stdout);
        for (auto& feed : feeds) feed->interval = 0;
    }

    // Sums the totals, which Report leaves alone, so the answer covers the whole run and not just
    // the last interval.
    long Received() const {
        std::lock_guard<std::mutex> hold(lock);
        long total = 0;
        for (auto& feed : feeds) total += feed->total;
        return total;
    }

private:
    // Creates the reader first and records the feed after it. A null `take` marks a pose topic,
    // whose body name is then cut from the topic. The caller must not hold `lock`, which is taken
    // below and is not recursive.
    void Add(const std::string& topic, const dds_topic_descriptor_t* type, void (*take)(Feed&, Latest&), bool latched) {
        // The feed lives on the heap because the listener keeps its address: moving the pointer
        // into `feeds`, or growing that vector, leaves the feed where it is.
        std::unique_ptr<Feed> feed(new Feed{topic, 0, 0, 0, take, take ? "" : BodyOf(topic, options.prefix),
                                            &latest, &lock});
        dds_entity_t handle = dds_create_topic(participant, type, topic.c_str(), nullptr, nullptr);
        dds_qos_t* qos = dds_create_qos();
        dds_qset_reliability(qos, latched ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT, DDS_SECS(1));
        dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 256);
        // Reliability alone would bring only new samples; transient-local durability also asks for
        // the definitions sent before this reader existed.
        if (latched) dds_qset_durability(qos, DDS_DURABILITY_TRANSIENT_LOCAL);
        dds_listener_t* listener = dds_create_listener(feed.get());
        dds_lset_data_available(listener, OnDataAvailable);
        dds_entity_t reader = dds_create_reader(participant, handle, qos, listener);
        dds_delete_listener(listener);
        dds_delete_qos(qos);
        // A refused topic ends here too, because no reader can be made on its invalid handle. The
        // feed is dropped and the topic does not appear in the reports.
        if (reader <= 0) return;
        // Locked only now, because OnDataAvailable takes the same lock and may already be running
        // for this reader.
        std::lock_guard<std::mutex> hold(lock);
        // The listener sets this only when data arrives; the destructor needs the handle even if
        // none ever does.
        feed->reader = reader;
        feeds.push_back(std::move(feed));
    }

    // Accepts a PoseStamped topic with exactly one non-empty name between the prefix and "/pose".
    // The size test comes first so that the later offsets cannot wrap. "rt/tirzel/a/b/pose" fails
    // the last test: the first slash after the prefix is at 11, not at 18 - 5 = 13.
    bool IsPoseTopic(const std::string& topic, const std::string& type) const {
        std::string start = PoseTopic(options.prefix, "");
        start.resize(start.size() - 5);
        return type == "geometry_msgs::msg::dds_::PoseStamped_" && topic.size() > start.size() + 5 &&
               topic.compare(0, start.size(), start) == 0 && topic.compare(topic.size() - 5, 5, "/pose") == 0 &&
               topic.find('/', start.size()) == topic.size() - 5;
    }

    void FindPoseTopics() {
        TakeEach<dds_builtintopic_endpoint_t>(publications, [&](const dds_builtintopic_endpoint_t& writer) {
            if (!writer.topic_name || !writer.type_name || !IsPoseTopic(writer.topic_name, writer.type_name)) return;
            // Several writers can announce the same topic; a second feed for it would count its
            // samples twice. Subscribed releases the lock before Add takes it.
            if (Subscribed(writer.topic_name)) return;
            Add(writer.topic_name, &geometry_msgs_msg_dds__PoseStamped__desc, nullptr, false);
        });
    }

    bool Subscribed(const std::string& topic) const {
        std::lock_guard<std::mutex> hold(lock);
        for (auto& feed : feeds)
            if (feed->topic == topic) return true;
        return false;
    }

    void PrintText(double seconds) {
        std::printf("%-40s %10s\n", "topic", "samples/s");
        for (auto& feed : feeds) {
            std::printf("%-40s %10.1f", feed->topic.c_str(), feed->interval / seconds);
            // The `take` function tells which kind of topic a feed reads; pose feeds have a null
            // one and match neither test.
            if (feed->take == TakeModels) std::printf("  models: %zu", latest.models.size());
            if (feed->take == TakeMarkers)
                std::printf("  marker sets: %zu, other markers: %ld", latest.markerSets.size(), latest.otherMarkers);
            std::printf("\n");
        }
        if (!latest.bodies.empty())
            std::printf("%-24s %-30s %s\n", "body", " position (x y z)", " orientation (x y z w)");
        for (auto& body : latest.bodies) {
            const BodyPose& p = body.second;
            std::printf("%-24s %10.4f %9.4f %9.4f %9.4f %9.4f %9.4f %9.4f\n", body.first.c_str(), p.position.x,
                        p.position.y, p.position.z, p.orientation.x, p.orientation.y, p.orientation.z, p.orientation.w);
        }
        std::printf("\n");
    }

    void PrintJson(double seconds) {
        json topics = json::object(), bodies = json::object();
        for (auto& feed : feeds)
            topics[feed->topic] = {{"rate", feed->interval / seconds}, {"samples", feed->total}};
        for (auto& body : latest.bodies) {
            const BodyPose& p = body.second;
            bodies[body.first] = {{"position", {p.position.x, p.position.y, p.position.z}},
                                  {"orientation", {p.orientation.x, p.orientation.y, p.orientation.z, p.orientation.w}}};
        }
        json line = {{"seconds", seconds},     {"topics", topics},
                     {"bodies", bodies},       {"marker_sets", latest.markerSets},
                     {"other_markers", latest.otherMarkers}, {"models", latest.models}};
        // Names come from the network and may hold invalid UTF-8, on which dump would throw by
        // default; `replace` substitutes the bad bytes. The indent of -1 keeps each report on one
        // line.
        std::printf("%s\n", line.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    }

    dds_entity_t participant;
    const EchoOptions options;
    dds_entity_t publications = 0;
    mutable std::mutex lock;  // listeners run on DDS's threads
    std::vector<std::unique_ptr<Feed>> feeds;
    Latest latest;
};

// How often whole pages of freed memory go back to the system.
constexpr auto kTrimEvery = std::chrono::seconds(10);

// Returns 0 when any sample came, 1 when none did and 2 when DDS could not be started. The options
// are not const because ResolveDomain writes the domain into them.
int Run(EchoOptions& options) {
    std::string problem = ResolveDomain(std::getenv("ROS_DOMAIN_ID"), &options.dds.domain);
    // Declared before `echo` so that it is destroyed after it: the readers must go before their
    // participant.
    DdsSession session;
    if (problem.empty()) problem = session.Open(options.dds);
    if (!problem.empty()) {
        std::fprintf(stderr, "tirzel-dds-echo: error: %s\n", problem.c_str());
        return 2;
    }
    Echo echo(session.Participant(), options);
    std::string under = MarkersTopic(options.prefix);
    under.resize(under.size() - std::strlen("markers"));
    std::fprintf(stderr, "tirzel-dds-echo: reading DDS domain %d, %s and the topics of tirzel-dds under %s (Ctrl-C stops)\n",
                 options.dds.domain, kTransformTopic, under.c_str());
    auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.interval));
    auto start = Clock::now(), next = start + period, nextTrim = start + kTrimEvery;
    long reports = 0;
    while (!stopSignal && (options.count == 0 || reports < options.count)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        echo.Poll();
        auto now = Clock::now();
        if (now >= nextTrim) {
            ReturnFreedMemory();
            nextTrim = now + kTrimEvery;
        }
        if (now < next) continue;
        // Rates use the time that really passed, not the nominal period. With an interval of 0.05
        // s and passes near 20, 40 and 60 ms, the report comes at 60 ms and divides by 0.06.
        echo.Report(std::chrono::duration<double>(now - (next - period)).count());
        // Counted from now rather than from the missed deadline, so a long stall is followed by
        // one report and not by a burst of them.
        next = now + period;
        ++reports;
    }
    if (echo.Received() > 0) return 0;
    std::fprintf(stderr,
                 "tirzel-dds-echo: nothing received: is tirzel-dds running with the same domain and --prefix, and "
                 "does DDS reach it (CYCLONEDDS_URI, --config)?\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    EchoOptions options;
    CLI::App app{"Prints what tirzel-dds publishes: each topic's rate and the latest pose of each body."};
    app.set_version_flag("--version", tools::VersionText("tirzel-dds-echo"));
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return "tirzel-dds-echo: error: " + std::string(e.what()) + " (see --help)\n";
    });
    // The range is checked only for a value that is given, so the default kDomainUnset passes
    // through to ResolveDomain.
    app.add_option("--domain", options.dds.domain, "DDS domain ID (default: ROS_DOMAIN_ID, else 0)")
        ->check(CLI::Range(0, kMaxDomain));
    app.add_option("--prefix", options.prefix, "the bridge's --prefix")->capture_default_str();
    app.add_option("--config", options.dds.configFile, "Cyclone DDS configuration file (default: CYCLONEDDS_URI)");
    // The lower bound keeps the period positive and longer than the 20 ms sleep in Run's loop.
    app.add_option("--interval", options.interval, "seconds between reports")
        ->check(CLI::Range(0.05, 3600.0))
        ->capture_default_str();
    app.add_option("--count", options.count, "reports to print before ending (0: until Ctrl-C)")
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--json", options.json, "one JSON object per report");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version also arrive as exceptions, with exit code 0. The library's various
        // error codes become 2, which leaves 1 to mean that nothing was received.
        return app.exit(e) == 0 ? 0 : 2;
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    return Run(options);
}
