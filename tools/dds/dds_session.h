// The bridge's DDS participant and the writers it makes, with the QoS of
// each kind of topic.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <dds/dds.h>

namespace dds_bridge {

// Poses, transforms and markers: sensor data, best-effort keep-last 1 by default.
struct StreamQos {
    bool reliable = false;
    int depth = 1;
};

// The DDS domain ID when none is given: ROS_DOMAIN_ID, as ROS 2 nodes read it.
constexpr int kDomainUnset = -1;
constexpr int kMaxDomain = 232;

struct DdsOptions {
    int domain = kDomainUnset;
    std::string configFile;  // "" uses CYCLONEDDS_URI or Cyclone's defaults
    StreamQos stream;
};

// Fills in a domain left unset from `rosDomainId` (the environment's
// ROS_DOMAIN_ID; unset or empty means 0).  "" or the problem, naming the fix.
std::string ResolveDomain(const char* rosDomainId, int* domain);

// Hands the pages of freed memory back to the system.  A reader that fell
// behind holds up to its history depth of samples; once taken and freed,
// their pages would otherwise stay with the process.
void ReturnFreedMemory();

enum class TopicKind {
    kStream,      // poses and markers: as DdsOptions::stream
    kTransforms,  // rt/tf: reliable keep-last 100, as ROS 2 tf listeners ask
    kDisplay,     // the MarkerArray: reliable (RViz subscribes reliably), depth as the stream
    kLatched,     // model definitions: reliable, transient-local, keep-last 1
};

class DdsSession {
public:
    DdsSession() = default;
    ~DdsSession();
    DdsSession(const DdsSession&) = delete;
    DdsSession& operator=(const DdsSession&) = delete;

    // Creates the participant.  "" on success, otherwise the message that
    // names the fix.
    std::string Open(const DdsOptions& options);

    struct Writer {
        dds_entity_t topic = 0;
        dds_entity_t writer = 0;
        // Matched readers, kept by the writer's listener: one atomic load per write.
        std::shared_ptr<std::atomic<int>> readers;
        bool Ok() const { return writer > 0; }
        // Writes the sample; false when DDS refused it.
        bool Write(const void* sample) const { return dds_write(writer, sample) >= 0; }
        // Writes a sample of a volatile topic only when a reader is matched:
        // nobody could receive it otherwise, and a write costs a serialisation.
        bool WriteIfRead(const void* sample) const;
    };
    // A writer on a topic of its own; !Ok() when DDS refused it.
    Writer MakeWriter(const dds_topic_descriptor_t* type, const std::string& topicName, TopicKind kind);
    void DeleteWriter(Writer* writer);
    dds_entity_t Participant() const { return participant; }

private:
    dds_qos_t* QosFor(TopicKind kind) const;

    DdsOptions options;
    dds_entity_t domain = 0;
    dds_entity_t participant = 0;
};

}  // namespace dds_bridge
