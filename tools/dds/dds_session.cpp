#include "dds_session.h"

#include <sys/stat.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace dds_bridge {
namespace {

constexpr int kTransformDepth = 100;

// Cyclone DDS receives each socket's datagrams into buffers that it fills
// front to back and lets go of only once full.  A datagram that it keeps
// after receiving it (discovery and liveliness data, a few a second) takes
// a new stretch of the buffer, so with the default buffer of 1 MiB memory
// climbs about 12 kB a minute for an hour and a half before the buffer turns
// over.  A buffer a little larger than one receive chunk (128 KiB, room for
// the largest datagram) turns over every few minutes instead, so memory
// levels off at once.  Datagrams that are not kept reuse their place and
// never reach the end: the stream costs no new buffers.  It comes first, so
// that the user's configuration can set another size.
constexpr const char* kReceiveBuffers = "<Sizing><ReceiveBufferSize>160 KiB</ReceiveBufferSize></Sizing>";

// glibc maps a block of 128 KiB or more on its own, but after the first such
// block is freed it raises that threshold to the block's size, and later
// receive buffers come from the receiving thread's arena, which keeps the
// pages that each buffer touched.  A fixed threshold keeps every receive
// buffer mapped on its own, so that its pages go back when it is let go.
void MapReceiveBuffersOnTheirOwn() {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void OnMatched(dds_entity_t, const dds_publication_matched_status_t status, void* readers) {
    static_cast<std::atomic<int>*>(readers)->store(static_cast<int>(status.current_count), std::memory_order_relaxed);
}

std::string ConfigProblem(const DdsOptions& options, dds_return_t code) {
    const char* why = "Cyclone DDS says why above";
    if (!options.configFile.empty())
        return "the DDS configuration " + options.configFile + " is unusable (" + why +
               "): fix the file or leave out --config";
    if (const char* uri = std::getenv("CYCLONEDDS_URI"))
        return std::string("the DDS configuration in CYCLONEDDS_URI (\"") + uri + "\") is unusable (" + why +
               "): fix it or unset CYCLONEDDS_URI";
    return "DDS did not start on domain " + std::to_string(options.domain) + " (" + dds_strretcode(code) +
           "): pick a domain ID from 0 to 232 with --domain, or name the interfaces in a file given with --config";
}

// Cyclone DDS takes a directory or an empty file without a word and runs on
// its defaults, which is not what naming a configuration asks for.
std::string ConfigFileProblem(const std::string& path) {
    const std::string what = "the DDS configuration " + path;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return "cannot read " + what + ": name an XML file that exists";
    if (S_ISDIR(info.st_mode)) return what + " is a directory: name an XML file";
    if (!S_ISREG(info.st_mode)) return what + " is not a file: name an XML file";
    std::ifstream file(path);
    char c = 0;
    if (!file) return "cannot read " + what + ": name an XML file that exists";
    while (file.get(c) && std::isspace(static_cast<unsigned char>(c))) {
    }
    if (!file) return what + " is empty: name an XML file with a <CycloneDDS> element";
    return "";
}

}  // namespace

std::string ResolveDomain(const char* rosDomainId, int* domain) {
    if (*domain != kDomainUnset) return "";
    *domain = 0;
    if (!rosDomainId || !*rosDomainId) return "";
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(rosDomainId, &end, 10);
    bool digits = std::isdigit(static_cast<unsigned char>(rosDomainId[0])) && *end == '\0' && errno == 0;
    if (digits && value <= kMaxDomain) {
        *domain = static_cast<int>(value);
        return "";
    }
    return std::string("ROS_DOMAIN_ID is \"") + rosDomainId + "\": set it to a domain ID from 0 to " +
           std::to_string(kMaxDomain) + ", unset it for 0, or give --domain";
}

void ReturnFreedMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

DdsSession::~DdsSession() {
    if (participant > 0) dds_delete(participant);
    if (domain > 0) dds_delete(domain);
}

std::string DdsSession::Open(const DdsOptions& chosen) {
    options = chosen;
    MapReceiveBuffersOnTheirOwn();
    // The domain is made with the configuration spelt out, which Cyclone
    // DDS then reads instead of CYCLONEDDS_URI: that goes after ours.
    std::string config = kReceiveBuffers;
    if (!options.configFile.empty()) {
        std::string problem = ConfigFileProblem(options.configFile);
        if (!problem.empty()) return problem;
        char* absolute = realpath(options.configFile.c_str(), nullptr);
        config += std::string(",file://") + (absolute ? absolute : options.configFile.c_str());
        std::free(absolute);
    } else if (const char* uri = std::getenv("CYCLONEDDS_URI")) {
        if (*uri) config += std::string(",") + uri;
    }
    domain = dds_create_domain(static_cast<dds_domainid_t>(options.domain), config.c_str());
    if (domain < 0) return ConfigProblem(options, domain);
    participant = dds_create_participant(static_cast<dds_domainid_t>(options.domain), nullptr, nullptr);
    if (participant < 0) return ConfigProblem(options, participant);
    return "";
}

dds_qos_t* DdsSession::QosFor(TopicKind kind) const {
    dds_qos_t* qos = dds_create_qos();
    switch (kind) {
        case TopicKind::kStream:
            dds_qset_reliability(qos, options.stream.reliable ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT,
                                 DDS_MSECS(100));
            dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, options.stream.depth);
            break;
        case TopicKind::kDisplay:
            dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
            dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, options.stream.depth);
            break;
        case TopicKind::kTransforms:
            dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
            dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, kTransformDepth);
            break;
        case TopicKind::kLatched:
            dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
            dds_qset_durability(qos, DDS_DURABILITY_TRANSIENT_LOCAL);
            dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 1);
            break;
    }
    return qos;
}

DdsSession::Writer DdsSession::MakeWriter(const dds_topic_descriptor_t* type, const std::string& topicName,
                                          TopicKind kind) {
    Writer made;
    made.topic = dds_create_topic(participant, type, topicName.c_str(), nullptr, nullptr);
    if (made.topic < 0) return made;
    dds_qos_t* qos = QosFor(kind);
    made.readers = std::make_shared<std::atomic<int>>(0);
    dds_listener_t* listener = dds_create_listener(made.readers.get());
    dds_lset_publication_matched(listener, OnMatched);
    made.writer = dds_create_writer(participant, made.topic, qos, listener);
    dds_delete_listener(listener);
    dds_delete_qos(qos);
    return made;
}

bool DdsSession::Writer::WriteIfRead(const void* sample) const {
    if (readers && readers->load(std::memory_order_relaxed) == 0) return true;
    return Write(sample);
}

void DdsSession::DeleteWriter(Writer* writer) {
    if (writer->writer > 0) dds_delete(writer->writer);
    if (writer->topic > 0) dds_delete(writer->topic);
    *writer = Writer{};
}

}  // namespace dds_bridge
