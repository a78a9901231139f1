// A Cyclone DDS subscriber built from the bridge's IDL, as the tests' stand-in
// for a ROS 2 node: prints every sample it receives as one JSON line, and
// {"event": "matched", "topic": ...} when it finds a writer.  With
// --pose-writers it counts the pose writers that discovery reports and says
// at the end {"event": "pose_writers", "most": <alive at once>, "made": <in
// all>, "made_of": {<topic of each --pose>: <writers made for it>}}.
//   dds_listen [--domain N] [--prefix P] [--pose NAME]... [--pose-writers] [--duration S]
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <dds/dds.h>
#include <nlohmann/json.hpp>

#include "bridge.h"
#include "take_samples.h"

namespace {

using nlohmann::json;
using namespace dds_bridge;

// Subscribes to the bridge's topics and turns what arrives into JSON on stdout until a signal or
// the time limit ends it. main builds one Subscription per topic and Subscribe hands its address
// to a listener, so OnData and OnMatched, called by DDS, know the topic and converter they serve.
// JSON lines leave through Print, whose mutex keeps lines from different callbacks apart. On
// request a second path reads discovery's own topic and feeds PoseWriters, whose summary is
// printed last. The callbacks hold plain pointers, so the subscriptions and the PoseWriters must
// outlive the participant.
volatile std::sig_atomic_t stopSignal = 0;
// Does no more than set the flag, since little else is allowed inside a signal handler; the loop
// in main polls it.
void OnSignal(int) { stopSignal = 1; }
std::mutex printMutex;

// A sample whose strings are not UTF-8 is printed with U+FFFD in their
// place and "invalid_utf8": true, so that the test sees what was sent.
void Print(json line) {
    std::string text;
    try {
        // dump() is strict by default and throws type_error on a string that is not UTF-8.
        text = line.dump();
    } catch (const json::type_error&) {
        // Set before the second dump so that the mark is part of the printed text.
        line["invalid_utf8"] = true;
        text = line.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    // Taken only once the text is ready, so that a large sample being formatted does not hold up
    // other callbacks.
    std::lock_guard<std::mutex> lock(printMutex);
    std::printf("%s\n", text.c_str());
    // Stdout into a pipe is buffered in blocks; without the flush a waiting reader would get the
    // lines late.
    std::fflush(stdout);
}

// A braced list of plain numbers becomes a JSON array, here [x, y, z]; the helpers below rely on
// the same rule.
json Xyz(const geometry_msgs_msg_dds__Point_& p) { return {p.x, p.y, p.z}; }
json Xyz(const geometry_msgs_msg_dds__Vector3_& v) { return {v.x, v.y, v.z}; }
json Xyzw(const geometry_msgs_msg_dds__Quaternion_& q) { return {q.x, q.y, q.z, q.w}; }
json Stamp(const std_msgs_msg_dds__Header_& h) { return {h.stamp.sec, h.stamp.nanosec}; }

// Converts a C sequence element by element, in order. Starting from json::array() makes an empty
// sequence print as [] and not as null.
template <typename Sequence, typename Convert>
json List(const Sequence& sequence, Convert convert) {
    json list = json::array();
    for (uint32_t i = 0; i < sequence._length; ++i) list.push_back(convert(sequence._buffer[i]));
    return list;
}

// The cast is unchecked: main must pair this converter with the PoseStamped descriptor. The same
// holds for the other converters and their types.
json PoseJson(const void* sample) {
    auto& m = *static_cast<const geometry_msgs_msg_dds__PoseStamped_*>(sample);
    return {{"frame_id", m.header.frame_id}, {"stamp", Stamp(m.header)}, {"position", Xyz(m.pose.position)},
            {"orientation", Xyzw(m.pose.orientation)}};
}

json TfJson(const void* sample) {
    auto& m = *static_cast<const tf2_msgs_msg_dds__TFMessage_*>(sample);
    // A braced list whose elements are all pairs that begin with a string becomes a JSON object,
    // even with a single pair as here.
    return {{"transforms", List(m.transforms, [](const geometry_msgs_msg_dds__TransformStamped_& t) {
                 return json{{"frame_id", t.header.frame_id}, {"stamp", Stamp(t.header)}, {"child", t.child_frame_id},
                             {"translation", Xyz(t.transform.translation)},
                             {"rotation", Xyzw(t.transform.rotation)}};
             })}};
}

json MarkersJson(const void* sample) {
    auto& m = *static_cast<const tirzel_msgs_msg_dds__Markers_*>(sample);
    // Lets List be used with Xyz, which is overloaded and so cannot be passed by name.
    auto point = [](const geometry_msgs_msg_dds__Point_& p) { return Xyz(p); };
    return {{"frame_id", m.header.frame_id},
            {"stamp", Stamp(m.header)},
            {"frame_number", m.frame_number},
            {"sets", List(m.marker_sets,
                          [&](const tirzel_msgs_msg_dds__MarkerSet_& s) {
                              return json{{"name", s.name}, {"points", List(s.points, point)}};
                          })},
            {"other", List(m.other_markers, point)}};
}

json MarkerArrayJson(const void* sample) {
    auto& m = *static_cast<const visualization_msgs_msg_dds__MarkerArray_*>(sample);
    auto point = [](const geometry_msgs_msg_dds__Point_& p) { return Xyz(p); };
    return {{"markers", List(m.markers, [&](const visualization_msgs_msg_dds__Marker_& k) {
                 return json{{"frame_id", k.header.frame_id}, {"stamp", Stamp(k.header)}, {"ns", k.ns},
                             {"id", k.id}, {"type", k.type}, {"action", k.action},
                             {"scale", Xyz(k.scale)}, {"color", {k.color.r, k.color.g, k.color.b, k.color.a}},
                             {"points", List(k.points, point)}};
             })}};
}

json ModelsJson(const void* sample) {
    auto& m = *static_cast<const tirzel_msgs_msg_dds__ModelDefinitions_*>(sample);
    // Builds the JSON from a copy of the characters, so that nothing in it points into the sample.
    auto text = [](const char* t) { return std::string(t); };
    auto number = [](int32_t v) { return v; };
    return {{"models", List(m.models, [&](const tirzel_msgs_msg_dds__ModelDefinition_& d) {
                 return json{{"name", d.name}, {"marker_names", List(d.marker_names, text)},
                             {"value_names", List(d.value_names, text)}, {"values", List(d.values, number)}};
             })}};
}

// What a reader needs to know about its topic. The descriptor and toJson must name the same IDL
// type, because the sample passes between them as an untyped pointer.
struct Subscription {
    std::string topic;
    const dds_topic_descriptor_t* type;
    json (*toJson)(const void*);
    // A reliable reader does not match a best-effort writer, while a best-effort reader matches
    // both kinds.
    bool reliable;
    // Asks for transient-local durability, which matches only writers that offer at least that.
    bool latched;
};

// The sample's type is known only to toJson, so it is taken as char and nothing but its address is
// used. The topic is added here because the converters do not know it.
void OnData(dds_entity_t reader, void* arg) {
    auto* subscription = static_cast<Subscription*>(arg);
    TakeEach<char>(reader, [subscription](const char& sample) {
        json line = subscription->toJson(&sample);
        line["topic"] = subscription->topic;
        Print(std::move(line));
    });
}

void OnMatched(dds_entity_t, const dds_subscription_matched_status_t status, void* arg) {
    // The change is negative when a writer goes away, and then nothing is printed.
    if (status.current_count_change > 0)
        Print({{"event", "matched"}, {"topic", static_cast<Subscription*>(arg)->topic}});
}

// Creates the topic and its reader. The listener is given at creation, so that no match or sample
// can slip by before it is in place. main drops the returned handle, as deleting the participant
// deletes the reader too.
dds_entity_t Subscribe(dds_entity_t participant, Subscription* subscription) {
    dds_entity_t topic = dds_create_topic(participant, subscription->type, subscription->topic.c_str(), nullptr, nullptr);
    dds_qos_t* qos = dds_create_qos();
    dds_qset_reliability(qos, subscription->reliable ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT,
                         DDS_SECS(1));
    // With the default depth of 1 a newer sample would push out one not yet taken, and the test
    // would miss it.
    dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 1000);
    if (subscription->latched) dds_qset_durability(qos, DDS_DURABILITY_TRANSIENT_LOCAL);
    dds_listener_t* listener = dds_create_listener(subscription);
    dds_lset_data_available(listener, OnData);
    dds_lset_subscription_matched(listener, OnMatched);
    dds_entity_t reader = dds_create_reader(participant, topic, qos, listener);
    // The reader keeps its own copies of the listener and the QoS, so both can go at once.
    dds_delete_listener(listener);
    dds_delete_qos(qos);
    return reader;
}

// Counts pose writers by their instance handles in discovery's topic. If A and B appear, A goes
// and C appears, most is 2 and made is 3. Note runs in a DDS callback, hence the mutex.
class PoseWriters {
public:
    PoseWriters(const std::string& prefix, const std::vector<std::string>& poses) : prefix(prefix) {
        // Entered with 0 beforehand, so that a topic that never gets a writer still shows up in
        // the summary.
        for (const std::string& body : poses) madeOf[PoseTopic(prefix, body)] = 0;
    }

    void Note(const dds_builtintopic_endpoint_t& writer, const dds_sample_info_t& info) {
        std::lock_guard<std::mutex> lock(mutex);
        // Checked first, as the sample that reports a writer's end may carry no valid data.
        // Erasing a handle that was never counted does nothing.
        if (info.instance_state != DDS_IST_ALIVE) {
            alive.erase(info.instance_handle);
            return;
        }
        // The order matters: the topic name is read only from valid data, and only pose writers
        // reach the insert. A repeated report of a living writer fails the insert and is not
        // counted twice.
        if (!info.valid_data || !IsPose(writer.topic_name) || !alive.insert(info.instance_handle).second) return;
        ++made;
        most = std::max(most, alive.size());
        // find, not [], so that pose topics nobody asked about do not get an entry.
        auto watched = madeOf.find(writer.topic_name);
        if (watched != madeOf.end()) ++watched->second;
    }

    json Summary() {
        std::lock_guard<std::mutex> lock(mutex);
        return {{"event", "pose_writers"}, {"most", most}, {"made", made}, {"made_of", madeOf}};
    }

private:
    // Cuts the 5 characters of "/pose" off the topic for an empty body name, which leaves what
    // precedes a name. The length must exceed both parts together, so at least one character of
    // body name is required: with a start of 10 characters, a topic needs 16.
    bool IsPose(const std::string& topic) const {
        std::string start = PoseTopic(prefix, ""), end = "/pose";
        start.resize(start.size() - end.size());
        return topic.size() > start.size() + end.size() && topic.compare(0, start.size(), start) == 0 &&
               topic.compare(topic.size() - end.size(), end.size(), end) == 0;
    }

    const std::string prefix;
    std::mutex mutex;
    std::unordered_set<dds_instance_handle_t> alive;
    std::size_t most = 0;
    long made = 0;
    std::map<std::string, long> madeOf;
};

// Invalid samples count too: they say that a writer is gone.
void OnPublication(dds_entity_t reader, void* arg) {
    // Null entries ask dds_take to lend its own memory for the samples.
    void* samples[16] = {};
    dds_sample_info_t infos[16];
    int count;
    // Takes until nothing is left: 40 waiting samples come as 16, 16 and 8. A negative count is an
    // error and ends the loop too.
    while ((count = dds_take(reader, samples, infos, 16, 16)) > 0) {
        for (int i = 0; i < count; ++i)
            static_cast<PoseWriters*>(arg)->Note(*static_cast<const dds_builtintopic_endpoint_t*>(samples[i]), infos[i]);
        // Note keeps only handles and counts, so nothing refers to the samples once they are given
        // back.
        dds_return_loan(reader, samples, count);
    }
}

void WatchPublications(dds_entity_t participant, PoseWriters* writers) {
    dds_listener_t* listener = dds_create_listener(writers);
    dds_lset_data_available(listener, OnPublication);
    dds_create_reader(participant, DDS_BUILTIN_TOPIC_DCPSPUBLICATION, nullptr, listener);
    dds_delete_listener(listener);
}

}  // namespace

int main(int argc, char** argv) {
    int domain = 0;
    std::string prefix = "tirzel";
    std::vector<std::string> poses;
    double duration = 0;
    CLI::App app{"Prints what the DDS bridge publishes, one JSON line per sample."};
    app.add_option("--domain", domain);
    app.add_option("--prefix", prefix);
    app.add_option("--pose", poses, "a body name whose pose topic to read");
    app.add_option("--duration", duration, "seconds; 0 runs until SIGTERM");
    bool countPoseWriters = false;
    app.add_flag("--pose-writers", countPoseWriters, "count the pose writers that discovery reports");
    // Returns from main on bad options or --help, before any DDS entity exists.
    CLI11_PARSE(app, argc, argv);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    dds_entity_t participant = dds_create_participant(static_cast<dds_domainid_t>(domain), nullptr, nullptr);
    // A negative handle is an error code.
    if (participant < 0) {
        std::fprintf(stderr, "dds_listen: no participant: %s\n", dds_strretcode(participant));
        return 2;
    }
    // Held by pointer so that each address given to a listener stays the same when the vector
    // grows.
    std::vector<std::unique_ptr<Subscription>> subscriptions;
    subscriptions.emplace_back(new Subscription{kTransformTopic, &tf2_msgs_msg_dds__TFMessage__desc, TfJson, true, false});
    subscriptions.emplace_back(
        new Subscription{MarkersTopic(prefix), &tirzel_msgs_msg_dds__Markers__desc, MarkersJson, false, false});
    subscriptions.emplace_back(new Subscription{MarkerArrayTopic(prefix), &visualization_msgs_msg_dds__MarkerArray__desc,
                                                MarkerArrayJson, true, false});
    // The one latched topic: definitions published before this program started can still arrive.
    subscriptions.emplace_back(new Subscription{ModelsTopic(prefix), &tirzel_msgs_msg_dds__ModelDefinitions__desc,
                                                ModelsJson, true, true});
    for (const std::string& body : poses)
        subscriptions.emplace_back(new Subscription{PoseTopic(prefix, body), &geometry_msgs_msg_dds__PoseStamped__desc,
                                                    PoseJson, false, false});
    for (auto& subscription : subscriptions) Subscribe(participant, subscription.get());
    PoseWriters poseWriters(prefix, poses);
    if (countPoseWriters) WatchPublications(participant, &poseWriters);

    auto start = std::chrono::steady_clock::now();
    // The steady clock keeps the limit independent of changes to the system time. The short sleep
    // bounds how late a signal is noticed.
    while (!stopSignal && (duration <= 0 || std::chrono::steady_clock::now() - start < std::chrono::duration<double>(duration)))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    dds_delete(participant);  // waits for the listeners to return
    // Comes after the delete, so the counts are final and no sample line can follow the summary.
    if (countPoseWriters) Print(poseWriters.Summary());
    return 0;
}
