// Turns frames and model definitions into DDS samples with ROS 2 types:
// a PoseStamped per rigid body, one TFMessage with every body, one Markers
// message and one MarkerArray (for RViz) per frame, and the model
// definitions on a latched topic.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <TirzelLib.h>

#include "body_names.h"
#include "body_table.h"
#include "dds_session.h"
#include "internal/tirzel_codec.h"
#include "rate_limit.h"
#include "ros2_common.h"
#include "tirzel_msgs.h"
#include "utf8.h"
#include "z_up.h"

namespace dds_bridge {

// Bodies that have a pose writer at most, and how many a second may take
// the place of others when there are more (see BodyTable).  A frame holds
// at most 54 bodies (2000 payload bytes, 36 a body).
constexpr std::size_t kMaxBodyWriters = 256;
constexpr double kBodyReplacementsPerSecond = 50;

struct BridgeOptions {
    std::string prefix = "tirzel";
    std::string frameId = "world";
    double rateLimit = 0;  // frames per second published at most; 0: every frame
    bool zUp = false;      // turn the stream's Y-up coordinates into ROS's Z-up
    double markerSize = 0.014;  // sphere diameter in the MarkerArray, in the stream's units
    // Says a warning; called on the thread that publishes, under the bridge's lock.
    std::function<void(const std::string&)> warn;
};

// The topic names, from the prefix: rt/<prefix>/<body>/pose and so on.
std::string PoseTopic(const std::string& prefix, const std::string& body);
std::string MarkersTopic(const std::string& prefix);
std::string ModelsTopic(const std::string& prefix);
std::string MarkerArrayTopic(const std::string& prefix);
constexpr const char* kTransformTopic = "rt/tf";
// Where the samples go, for the start-up line: the domain, the topics, the axes.
std::string Destination(const BridgeOptions& options, int domain);

using tools::ToZUp;
using tools::Vec3;

// The colour of the n-th marker set seen: each hue a golden-ratio step of
// the colour wheel from the last, so that sets seen one after the other
// differ most and the hues never repeat.
std_msgs_msg_dds__ColorRGBA_ SetColour(std::size_t n);
// Marker sets that keep their own colour; later ones share by name hash.
constexpr std::size_t kMaxSetColours = 4096;

using WallClock = std::chrono::system_clock;

// What became of the frames handed to the bridge.
struct PublishCounts {
    long received = 0;
    long published = 0;
    long late = 0;         // held back: older than a frame already published in this run
    long repeated = 0;     // held back: a frame number already seen in this run
    long rateLimited = 0;  // newer, but within --rate-limit of the last one published
};

class Bridge {
public:
    Bridge(DdsSession& session, const BridgeOptions& options);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // "" once the fixed topics have writers, otherwise what went wrong.
    std::string Start();
    // Publishes one frame received at `arrival` if it is newer than every
    // frame before it in the stream's current run: a late or repeated frame
    // would reach subscribers under a newer stamp and step their poses back
    // in time.  Skipped within the rate limit.  Returns false when DDS
    // refused a write.
    bool PublishFrame(const sFrameOfMocapData& frame, WallClock::time_point arrival);
    // Publishes the definitions and renames the bodies they name.
    bool PublishModels(const sMocapModels& models);
    // Waits until a reader of the markers has been found, at most `seconds`:
    // discovery takes a moment, and a sample sent before it reaches no one.
    void WaitForReaders(double seconds);
    // Waits (up to a second) until reliable subscribers have what was sent.
    void Flush();
    // The next frame begins a new run of numbers: a replay that starts again.
    void StartNewRun();
    PublishCounts Counts() const;

private:
    struct BodyWriter {
        std::string name;
        DdsSession::Writer writer;
    };
    // The writer of the body after the table's decision; null when it has none.
    BodyWriter* WriterFor(int id, const BodyTable::Outcome& outcome);
    void WarnOnceOfCrowding();
    bool WritePoses(const sFrameOfMocapData& frame, const builtin_interfaces_msg_dds__Time_& stamp, double seconds);
    bool WriteMarkers(const sFrameOfMocapData& frame, const builtin_interfaces_msg_dds__Time_& stamp);
    bool WriteMarkerArray(const std_msgs_msg_dds__Header_& header, std::size_t firstOther);
    geometry_msgs_msg_dds__Point_ Place(double x, double y, double z) const;
    std::size_t Append(const sMarker* markers, int count);
    std_msgs_msg_dds__ColorRGBA_ ColourOf(const std::string& setName);
    bool WriteDefinitions(const sMocapModels& definitions);

    DdsSession& session;
    BridgeOptions options;
    mutable std::mutex mutex;  // frames arrive on the client's thread, definitions on the main thread
    tools::BodyNames names;
    std::unordered_map<int, BodyWriter> bodies;  // the bodies that have a place in the table
    BodyTable table{kMaxBodyWriters, kBodyReplacementsPerSecond};
    std::uint64_t frameSerial = 0;
    bool warnedOfBodyLimit = false;
    DdsSession::Writer transforms, markers, markerArray, models;
    // Reused from frame to frame: no allocation once they have grown.
    std::vector<geometry_msgs_msg_dds__TransformStamped_> transformBuffer;
    std::vector<std::string> unplacedNames;  // child frames of bodies without a writer; never reallocated
    std::vector<tirzel_msgs_msg_dds__MarkerSet_> setBuffer;
    std::vector<geometry_msgs_msg_dds__Point_> pointBuffer;
    std::vector<visualization_msgs_msg_dds__Marker_> sphereBuffer;
    std::unordered_map<std::string, std::size_t> setColours;  // by order of first sight: stable from frame to frame
    Utf8Texts setNames;  // repaired marker-set names of the frame being written
    tools::RateLimit rateLimit{options.rateLimit};
    tzl_codec::FrameCounter order;
    PublishCounts counts;
};

}  // namespace dds_bridge
