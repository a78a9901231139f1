/*
 * Turns motion capture frames and model definitions into DDS samples laid out as ROS 2 messages.
 * Start makes the four shared writers and has to come before anything is published; writers for
 * single bodies come and go later, as the body table decides. PublishFrame sifts out late,
 * repeated and too frequent frames, then writes poses, transforms, markers and spheres.
 * PublishModels renames body writers, gives defined bodies their topics and writes the
 * definitions. Both hold the mutex throughout, since they share the names, the table and the
 * writers. Samples mostly point into buffers and strings kept elsewhere, so those must stay
 * unchanged until the write returns.
 */
#include "bridge.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "pose.h"

namespace dds_bridge {
namespace {

// ROS 2 puts "rt/" before its topic names on DDS. The prefix "lab" gives "rt/lab/", and an empty
// one gives "rt/" without a doubled slash.
std::string Under(const std::string& prefix) { return prefix.empty() ? "rt/" : "rt/" + prefix + "/"; }

// Splits the time since the epoch into whole seconds and the rest: 2.5 seconds become sec 2 and
// nanosec 500000000.
builtin_interfaces_msg_dds__Time_ RosTime(WallClock::time_point when) {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    builtin_interfaces_msg_dds__Time_ time{};
    time.sec = static_cast<int32_t>(nanos / 1000000000);
    time.nanosec = static_cast<uint32_t>(nanos % 1000000000);
    return time;
}

// The vector part of a quaternion lies along the rotation axis, so it is turned as a position
// would be; w depends on the angle alone and stays as it is.
geometry_msgs_msg_dds__Quaternion_ RosRotation(const sRigidBody& body, bool zUp) {
    if (!zUp) return {body.qx, body.qy, body.qz, body.qw};
    Vec3 axis = ToZUp({body.qx, body.qy, body.qz});
    return {axis.x, axis.y, axis.z, body.qw};
}

// The values of visualization_msgs/Marker that the bridge uses.
constexpr int32_t kSphereList = 7;
constexpr int32_t kDeleteAll = 3;
const char* const kOtherMarkersNamespace = "other_markers";
const std::string kNoText;

// The texts of a DDS sample are char*; the writer only reads them.
char* Text(const std::string& text) { return const_cast<char*>(text.c_str()); }

template <typename Sequence, typename Item>
void Borrow(Sequence* sequence, std::vector<Item>& items, std::size_t first, std::size_t count) {
    // The vector keeps ownership: with _release false, DDS does not free the buffer. The vector
    // must not grow or be cleared before the sample is written, or _buffer would dangle.
    sequence->_maximum = sequence->_length = static_cast<uint32_t>(count);
    sequence->_buffer = count ? items.data() + first : nullptr;
    sequence->_release = false;
}

// A sequence over an array of the record; an absent array lends nothing.
template <typename Sequence, typename Item>
void Lend(Sequence* sequence, Item* items, int count) {
    // A negative count is treated as zero, because the cast to uint32_t would turn -1 into
    // 4294967295.
    bool usable = items && count > 0;
    sequence->_maximum = sequence->_length = usable ? static_cast<uint32_t>(count) : 0;
    sequence->_buffer = usable ? items : nullptr;
    sequence->_release = false;
}

// An upper bound on the points WriteMarkers will append, used to reserve the buffer once. Negative
// counts add nothing, just as they copy nothing in Append.
int MarkerCount(const sFrameOfMocapData& frame) {
    int count = frame.nOtherMarkers > 0 ? frame.nOtherMarkers : 0;
    for (int s = 0; s < frame.nMarkerSets && s < TZL_MAX_MARKERSETS; ++s)
        count += frame.MarkerSets[s].nMarkers > 0 ? frame.MarkerSets[s].nMarkers : 0;
    return count;
}

}  // namespace

std::string Destination(const BridgeOptions& options, int domain) {
    return "DDS domain " + std::to_string(domain) + " as " + PoseTopic(options.prefix, "<body>") + ", " +
           kTransformTopic + ", " + MarkersTopic(options.prefix) + ", " + MarkerArrayTopic(options.prefix) + ", " +
           ModelsTopic(options.prefix) + (options.zUp ? " (turned to Z-up)" : " (axes as streamed)");
}

// Stepping the hue by the golden ratio's fraction keeps successive colours well apart however many
// sets there are, with no need to know the number beforehand.
std_msgs_msg_dds__ColorRGBA_ SetColour(std::size_t n) {
    // Bright and fairly saturated: they stand out on RViz's dark grey.
    double hue = std::fmod(0.6 + 0.6180339887 * static_cast<double>(n), 1.0) * 6;
    // HSV to RGB with saturation 0.7 and value 0.95. For n = 0 the hue is 3.6: channel(5) has k =
    // 2.6 and gives 0.285, channel(3) has k = 0.6 and gives 0.551, channel(1) has k = 4.6 and
    // gives 0.95, which is a light blue.
    auto channel = [hue](double offset) {
        double k = std::fmod(offset + hue, 6.0);
        return static_cast<float>(0.95 - 0.95 * 0.7 * std::max(0.0, std::min({k, 4 - k, 1.0})));
    };
    return {channel(5), channel(3), channel(1), 1.0f};
}

// Sets are numbered in the order they first appear, and a number is kept for the life of the
// bridge, so a set does not change colour when others come or go.
std_msgs_msg_dds__ColorRGBA_ Bridge::ColourOf(const std::string& setName) {
    auto known = setColours.find(setName);
    if (known != setColours.end()) return SetColour(known->second);
    // Past the limit the colour comes from a hash of the name and nothing is stored, so the map
    // stops growing while the colour still stays the same from frame to frame.
    if (setColours.size() >= kMaxSetColours) return SetColour(std::hash<std::string>()(setName));
    std::size_t n = setColours.size();
    setColours.emplace(setName, n);
    return SetColour(n);
}

geometry_msgs_msg_dds__Point_ Bridge::Place(double x, double y, double z) const {
    Vec3 v = options.zUp ? ToZUp({x, y, z}) : Vec3{x, y, z};
    return {v.x, v.y, v.z};
}

// Copies the markers after those already in the buffer; returns where they start.
std::size_t Bridge::Append(const sMarker* markers, int count) {
    std::size_t first = pointBuffer.size();
    // With a null array or a count of zero nothing is added, and the returned start equals the end
    // of the buffer, which makes an empty span.
    for (int m = 0; m < count && markers; ++m) pointBuffer.push_back(Place(markers[m].x, markers[m].y, markers[m].z));
    return first;
}

std::string PoseTopic(const std::string& prefix, const std::string& body) { return Under(prefix) + body + "/pose"; }
std::string MarkersTopic(const std::string& prefix) { return Under(prefix) + "markers"; }
std::string ModelsTopic(const std::string& prefix) { return Under(prefix) + "model_definitions"; }
std::string MarkerArrayTopic(const std::string& prefix) { return Under(prefix) + "marker_array"; }

Bridge::Bridge(DdsSession& session, const BridgeOptions& options) : session(session), options(options) {
    transformBuffer.reserve(TZL_MAX_RIGIDBODIES);
    // The transforms point at the characters of these strings. A short string may hold its
    // characters inside the object, so a reallocation in the middle of a frame would leave those
    // pointers dangling; WritePoses adds at most this many.
    unplacedNames.reserve(TZL_MAX_RIGIDBODIES);
    setBuffer.reserve(TZL_MAX_MARKERSETS);
    pointBuffer.reserve(TZL_MAX_PAYLOAD / sizeof(sMarker));
    // The two extra places are for the DELETEALL marker and the list of loose markers.
    sphereBuffer.reserve(TZL_MAX_MARKERSETS + 2);
}

Bridge::~Bridge() {
    for (auto& body : bodies) session.DeleteWriter(&body.second.writer);
    session.DeleteWriter(&transforms);
    session.DeleteWriter(&markers);
    session.DeleteWriter(&markerArray);
    session.DeleteWriter(&models);
}

// Returns an empty string on success and the text of the error otherwise. All four writers are
// tried before the check, and the destructor deletes them in either case.
std::string Bridge::Start() {
    transforms = session.MakeWriter(&tf2_msgs_msg_dds__TFMessage__desc, kTransformTopic, TopicKind::kTransforms);
    markers = session.MakeWriter(&tirzel_msgs_msg_dds__Markers__desc, MarkersTopic(options.prefix), TopicKind::kStream);
    markerArray = session.MakeWriter(&visualization_msgs_msg_dds__MarkerArray__desc, MarkerArrayTopic(options.prefix),
                                     TopicKind::kDisplay);
    models = session.MakeWriter(&tirzel_msgs_msg_dds__ModelDefinitions__desc, ModelsTopic(options.prefix),
                                TopicKind::kLatched);
    if (transforms.Ok() && markers.Ok() && markerArray.Ok() && models.Ok()) return "";
    return "DDS refused the bridge's writers: check the DDS configuration";
}

// Polls every 10 milliseconds until the markers topic has a reader, and watches no other topic. It
// gives no sign of whether a reader came or the time ran out; with zero seconds it returns without
// looking.
void Bridge::WaitForReaders(double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           std::chrono::duration<double>(seconds));
    dds_publication_matched_status_t matched{};
    while (std::chrono::steady_clock::now() < deadline) {
        if (dds_get_publication_matched_status(markers.writer, &matched) == 0 && matched.current_count > 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The waits run one after another, each for up to a second, so the call can take about four
// seconds.
void Bridge::Flush() {
    dds_wait_for_acks(transforms.writer, DDS_SECS(1));
    dds_wait_for_acks(models.writer, DDS_SECS(1));
    dds_wait_for_acks(markers.writer, DDS_SECS(1));
    dds_wait_for_acks(markerArray.writer, DDS_SECS(1));
}

void Bridge::WarnOnceOfCrowding() {
    if (warnedOfBodyLimit) return;
    warnedOfBodyLimit = true;
    // The callback runs while the mutex is held, so it must not call PublishFrame, PublishModels,
    // StartNewRun or Counts on this bridge: they would lock the same mutex again.
    if (options.warn)
        options.warn("more than " + std::to_string(kMaxBodyWriters) +
                     " rigid bodies: a new one gets a pose topic when seen again, in place of the body seen least "
                     "recently (at most " + std::to_string(static_cast<int>(kBodyReplacementsPerSecond)) +
                     " a second); every body stays in the transforms (" + kTransformTopic + ")");
}

// Carries out on the writers what the table decided, and returns null when the body has no place.
// Each outcome of See and Define has to pass through here, or the writers and the table would no
// longer name the same bodies.
Bridge::BodyWriter* Bridge::WriterFor(int id, const BodyTable::Outcome& outcome) {
    if (outcome.crowded) WarnOnceOfCrowding();
    // The dropped writer goes before the new one is made, which keeps the number of body writers
    // within the table's capacity. The find needs no check, since a placed ID has had its entry
    // made below.
    if (outcome.dropped) {
        auto dropped = bodies.find(outcome.droppedId);
        session.DeleteWriter(&dropped->second.writer);
        bodies.erase(dropped);
    }
    if (!outcome.placed) return nullptr;
    BodyWriter& body = bodies[id];
    if (outcome.added) {
        body.name = names.NameOf(id);
        body.writer = session.MakeWriter(&geometry_msgs_msg_dds__PoseStamped__desc,
                                         PoseTopic(options.prefix, body.name), TopicKind::kStream);
    }
    return &body;
}

bool Bridge::PublishFrame(const sFrameOfMocapData& frame, WallClock::time_point arrival) {
    std::lock_guard<std::mutex> lock(mutex);
    ++counts.received;
    tzl_codec::FrameOrder place = order.Count(frame.iFrame);
    if (place == tzl_codec::FrameOrder::Late) ++counts.late;
    if (place == tzl_codec::FrameOrder::Duplicate) ++counts.repeated;
    // A skipped frame is no failure, so the result is true here and for the rate limit below. The
    // order is checked first, so late and repeated frames do not reach the rate limiter.
    if (place != tzl_codec::FrameOrder::Newest) return true;
    auto now = std::chrono::steady_clock::now();
    if (!rateLimit.Passes(now)) {
        ++counts.rateLimited;
        return true;
    }
    builtin_interfaces_msg_dds__Time_ stamp = RosTime(arrival);
    // The body table needs a clock that does not go back, so it gets the steady time; the wall
    // clock time of arrival serves only for the stamps.
    bool ok = WritePoses(frame, stamp, std::chrono::duration<double>(now.time_since_epoch()).count());
    // The call stands before && so that the markers are written even when a pose failed.
    ok = WriteMarkers(frame, stamp) && ok;
    ++counts.published;
    return ok;
}

// Only the frame order starts afresh; the counts, body writers and set colours carry on.
void Bridge::StartNewRun() {
    std::lock_guard<std::mutex> lock(mutex);
    order.StartNewRun();
}

PublishCounts Bridge::Counts() const {
    std::lock_guard<std::mutex> lock(mutex);
    return counts;
}

bool Bridge::WritePoses(const sFrameOfMocapData& frame, const builtin_interfaces_msg_dds__Time_& stamp,
                        double seconds) {
    bool ok = true;
    // The table gets this count rather than iFrame, because it has to keep growing even when the
    // server starts its frame numbers again.
    ++frameSerial;
    transformBuffer.clear();
    unplacedNames.clear();
    for (int b = 0; b < frame.nRigidBodies && b < TZL_MAX_RIGIDBODIES; ++b) {
        const sRigidBody& body = frame.RigidBodies[b];
        if (!tools::BodyTracked(body)) continue;  // not seen, or not finite: no pose, no transform
        BodyWriter* target = WriterFor(body.ID, table.See(body.ID, frameSerial, seconds));
        geometry_msgs_msg_dds__PoseStamped_ pose{};
        pose.header.stamp = stamp;
        pose.header.frame_id = Text(options.frameId);
        pose.pose.position = Place(body.x, body.y, body.z);
        pose.pose.orientation = RosRotation(body, options.zUp);
        // A failed pose is reported in the result but does not stop the loop, and the body still
        // gets its transform.
        if (target && (!target->writer.Ok() || !target->writer.WriteIfRead(&pose))) ok = false;
        if (!target) unplacedNames.push_back(names.NameOf(body.ID));

        geometry_msgs_msg_dds__TransformStamped_ transform{};
        transform.header = pose.header;
        // Both names last until the transforms are written: See never drops a body already seen in
        // this frame, so no later body can remove a target used here, and unplacedNames does not
        // reallocate.
        transform.child_frame_id = Text(target ? target->name : unplacedNames.back());
        const geometry_msgs_msg_dds__Point_& at = pose.pose.position;
        transform.transform.translation = {at.x, at.y, at.z};
        transform.transform.rotation = pose.pose.orientation;
        transformBuffer.push_back(transform);
    }
    if (transformBuffer.empty()) return ok;
    tf2_msgs_msg_dds__TFMessage_ message{};
    Borrow(&message.transforms, transformBuffer, 0, transformBuffer.size());
    return transforms.WriteIfRead(&message) && ok;
}

bool Bridge::WriteMarkers(const sFrameOfMocapData& frame, const builtin_interfaces_msg_dds__Time_& stamp) {
    // Points are copied first: the sequences point into the buffer once it is full.
    pointBuffer.clear();
    pointBuffer.reserve(static_cast<std::size_t>(MarkerCount(frame)));
    // A negative count stays negative and simply keeps the loops from running.
    int setCount = frame.nMarkerSets < TZL_MAX_MARKERSETS ? frame.nMarkerSets : TZL_MAX_MARKERSETS;
    std::size_t firstPoints[TZL_MAX_MARKERSETS] = {};
    for (int s = 0; s < setCount; ++s)
        firstPoints[s] = Append(frame.MarkerSets[s].Markers, frame.MarkerSets[s].nMarkers);
    std::size_t firstOther = Append(frame.OtherMarkers, frame.nOtherMarkers);

    // The texts of the last frame are cleared only now, since WriteMarkerArray uses the same name
    // pointers as namespaces after the markers message is written.
    setBuffer.clear();
    setNames.Clear();
    for (int s = 0; s < setCount; ++s) {
        tirzel_msgs_msg_dds__MarkerSet_ set{};
        set.name = setNames.Of(frame.MarkerSets[s].szName);
        // A set ends where the next one starts, and the last ends at the loose markers. Sets of 3,
        // 0 and 2 markers start at 0, 3 and 3 with firstOther at 5, so the second is empty and the
        // third covers 3 and 4.
        std::size_t end = s + 1 < setCount ? firstPoints[s + 1] : firstOther;
        Borrow(&set.points, pointBuffer, firstPoints[s], end - firstPoints[s]);
        setBuffer.push_back(set);
    }
    tirzel_msgs_msg_dds__Markers_ message{};
    message.header.stamp = stamp;
    message.header.frame_id = Text(options.frameId);
    message.frame_number = frame.iFrame;
    Borrow(&message.marker_sets, setBuffer, 0, setBuffer.size());
    Borrow(&message.other_markers, pointBuffer, firstOther, pointBuffer.size() - firstOther);
    bool ok = markers.WriteIfRead(&message);
    return WriteMarkerArray(message.header, firstOther) && ok;
}

// One sphere list per marker set that has markers (RViz warns of an empty
// list) and one for the loose markers, after a DELETEALL that clears the sets
// of earlier frames which this one lacks.
bool Bridge::WriteMarkerArray(const std_msgs_msg_dds__Header_& header, std::size_t firstOther) {
    // Fields left out stay zero, and a zero lifetime means that the marker does not expire. The
    // orientation needs w = 1 to be a valid identity rotation; the points have already been turned
    // by Place.
    auto marker = [&](int32_t action, const char* ns, int32_t id) {
        visualization_msgs_msg_dds__Marker_ m{};
        m.header = header;
        m.ns = const_cast<char*>(ns);
        m.id = id;
        m.type = kSphereList;
        m.action = action;
        m.pose.orientation.w = 1;
        m.scale = {options.markerSize, options.markerSize, options.markerSize};
        m.texture_resource = m.texture.format = m.texture.header.frame_id = Text(kNoText);
        m.text = m.mesh_resource = m.mesh_file.filename = Text(kNoText);
        return m;
    };
    sphereBuffer.clear();
    sphereBuffer.push_back(marker(kDeleteAll, kNoText.c_str(), 0));
    for (std::size_t s = 0; s < setBuffer.size(); ++s) {
        const tirzel_msgs_msg_dds__MarkerSet_& set = setBuffer[s];
        if (set.points._length == 0) continue;
        // RViz tells markers apart by namespace and id, so using the index as id keeps two sets of
        // the same name from replacing each other. Action 0 adds the marker.
        sphereBuffer.push_back(marker(0, set.name, static_cast<int32_t>(s)));
        sphereBuffer.back().color = ColourOf(set.name);
        // Both messages share the same points without a copy, which works because neither sequence
        // owns them.
        sphereBuffer.back().points = set.points;
    }
    if (firstOther < pointBuffer.size()) {
        sphereBuffer.push_back(marker(0, kOtherMarkersNamespace, 0));
        sphereBuffer.back().color = ColourOf(kOtherMarkersNamespace);
        Borrow(&sphereBuffer.back().points, pointBuffer, firstOther, pointBuffer.size() - firstOther);
    }
    visualization_msgs_msg_dds__MarkerArray_ message{};
    Borrow(&message.markers, sphereBuffer, 0, sphereBuffer.size());
    return markerArray.WriteIfRead(&message);
}

bool Bridge::PublishModels(const sMocapModels& definitions) {
    std::lock_guard<std::mutex> lock(mutex);
    names.SetDefinitions(definitions);
    // Renamed writers go first, so that a name handed from one body to another is free.
    std::vector<int> renamed;
    // If bodies 1 and 2 swap names, both old writers are deleted here before the next loop makes
    // either new one. The entries themselves stay in the map, so each body keeps its place in the
    // table.
    for (auto& body : bodies) {
        if (names.NameOf(body.first) == body.second.name) continue;
        session.DeleteWriter(&body.second.writer);
        renamed.push_back(body.first);
    }
    for (int id : renamed) {
        BodyWriter& body = bodies[id];
        body.name = names.NameOf(id);
        body.writer = session.MakeWriter(&geometry_msgs_msg_dds__PoseStamped__desc, PoseTopic(options.prefix, body.name),
                                         TopicKind::kStream);
    }
    // Every defined body gets its topic now, so that subscribers find it before its first pose.
    for (int id : names.DefinedIds()) WriterFor(id, table.Define(id, frameSerial));
    return WriteDefinitions(definitions);
}

bool Bridge::WriteDefinitions(const sMocapModels& definitions) {
    int count = definitions.nModels < TZL_MAX_MODELS ? definitions.nModels : TZL_MAX_MODELS;
    // A negative count becomes zero before the cast, which would otherwise ask for an enormous
    // vector.
    std::size_t size = static_cast<std::size_t>(count > 0 ? count : 0);
    std::vector<tirzel_msgs_msg_dds__ModelDefinition_> entries(size);
    // The texts and the pointer vectors live outside the loop because the entries point into them
    // until Write returns. Both outer vectors get their full size at once, so nothing moves while
    // it is lent.
    Utf8Texts texts;
    std::vector<std::vector<char*>> markerNames(size), valueNames(size);
    for (std::size_t m = 0; m < entries.size(); ++m) {
        const sModelDef& model = definitions.Models[m];
        tirzel_msgs_msg_dds__ModelDefinition_& entry = entries[m];
        entry.name = texts.Of(model.szName);
        markerNames[m] = texts.Of(model.MarkerNames, model.nMarkerNames);
        valueNames[m] = texts.Of(model.ValueNames, model.nNamedValues);
        Lend(&entry.marker_names, markerNames[m].data(), static_cast<int>(markerNames[m].size()));
        Lend(&entry.value_names, valueNames[m].data(), static_cast<int>(valueNames[m].size()));
        // The values are lent straight from the caller's record, so it must stay unchanged during
        // the call.
        Lend(&entry.values, model.Values, model.nNamedValues);
    }
    tirzel_msgs_msg_dds__ModelDefinitions_ message{};
    Borrow(&message.models, entries, 0, entries.size());
    // Written whether or not anyone is reading, unlike the frame topics: this one is latched, for
    // subscribers that join later.
    return models.Write(&message);
}

}  // namespace dds_bridge
