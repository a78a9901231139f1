#include "frame_encoder.h"

#include <algorithm>
#include <map>

#include "pose.h"
#include "z_up.h"

namespace osc {
namespace {

constexpr std::size_t kBundleHeader = 16;  // "#bundle\0" and the time tag
constexpr std::size_t kLengthWord = 4;     // before each element of a bundle
// Names by ID are remembered up to this many bodies; a server that sends
// ever-new IDs makes the table start afresh instead of growing.
constexpr std::size_t kMaxRememberedBodies = 4096;

lo_message IntMessage(int value) {
    lo_message message = lo_message_new();
    lo_message_add_int32(message, value);
    return message;
}

}  // namespace

std::string PrefixProblem(const std::string& prefix) {
    if (prefix.empty()) return "";
    if (prefix[0] != '/' || prefix.size() == 1) return "it must start with / and name at least one part, or be ''";
    return tools::PrefixProblem(prefix.substr(1));
}

FrameEncoder::FrameEncoder(const Layout& layout) : layout(layout), partAddress(layout.prefix + "/part") {}

void FrameEncoder::SetDefinitions(const sMocapModels& models) {
    names.SetDefinitions(models);
    bodyAddresses.clear();
}

const std::string& FrameEncoder::BodyAddress(int id) {
    auto known = bodyAddresses.find(id);
    if (known != bodyAddresses.end()) return known->second;
    if (bodyAddresses.size() >= kMaxRememberedBodies) bodyAddresses.clear();
    return bodyAddresses[id] = layout.prefix + "/body/" + names.NameOf(id);
}

// Marker sets have no ID: they are numbered by their place in the frame,
// from 1, and named by the same rule under the stem "set".  The names are
// made again only when the frame's sets differ from the last frame's.
void FrameEncoder::NameSets(const sFrameOfMocapData& frame) {
    std::size_t count = static_cast<std::size_t>(std::max(0, std::min(frame.nMarkerSets, TZL_MAX_MARKERSETS)));
    bool same = setNamesSeen.size() == count;
    for (std::size_t s = 0; same && s < count; ++s) same = setNamesSeen[s] == frame.MarkerSets[s].szName;
    if (same) return;
    setNamesSeen.clear();
    std::map<int, std::string> tokens;
    for (std::size_t s = 0; s < count; ++s) {
        setNamesSeen.emplace_back(frame.MarkerSets[s].szName);
        tokens[static_cast<int>(s) + 1] = tools::TopicToken(setNamesSeen.back(), "set");
    }
    setAddresses.clear();
    for (const auto& named : tools::UniqueNames(tokens, "set")) setAddresses.push_back(layout.prefix + "/set/" + named.second);
}

void FrameEncoder::Add(const std::string& address, lo_message message) {
    messages.push_back({address, message, kLengthWord + lo_message_length(message, address.c_str())});
}

void FrameEncoder::AddBodies(const sFrameOfMocapData& frame) {
    for (int b = 0; b < frame.nRigidBodies && b < TZL_MAX_RIGIDBODIES; ++b) {
        const sRigidBody& body = frame.RigidBodies[b];
        tools::Vec3 at{body.x, body.y, body.z}, axis{body.qx, body.qy, body.qz};
        if (layout.zUp) at = tools::ToZUp(at), axis = tools::ToZUp(axis);
        lo_message message = lo_message_new();
        lo_message_add_int32(message, body.ID);
        for (double value : {at.x, at.y, at.z, axis.x, axis.y, axis.z, static_cast<double>(body.qw)})
            lo_message_add_float(message, static_cast<float>(value));
        lo_message_add_int32(message, tools::BodyTracked(body) ? 1 : 0);
        Add(BodyAddress(body.ID), message);
    }
}

void FrameEncoder::AddMarkers(const sFrameOfMocapData& frame) {
    auto message = [this](const sMarker* markers, int count) {
        lo_message points = lo_message_new();
        for (int m = 0; markers && m < count; ++m) {
            tools::Vec3 at{markers[m].x, markers[m].y, markers[m].z};
            if (layout.zUp) at = tools::ToZUp(at);
            lo_message_add_float(points, static_cast<float>(at.x));
            lo_message_add_float(points, static_cast<float>(at.y));
            lo_message_add_float(points, static_cast<float>(at.z));
        }
        return points;
    };
    NameSets(frame);
    for (std::size_t s = 0; s < setAddresses.size(); ++s)
        Add(setAddresses[s], message(frame.MarkerSets[s].Markers, frame.MarkerSets[s].nMarkers));
    Add(layout.prefix + "/markers", message(frame.OtherMarkers, frame.nOtherMarkers));
}

const std::vector<std::vector<char>>& FrameEncoder::Encode(const sFrameOfMocapData& frame) {
    messages.clear();
    datagrams.clear();
    frameNumber = frame.iFrame;
    Add(layout.prefix + "/frame", IntMessage(frameNumber));
    AddBodies(frame);
    AddMarkers(frame);
    Pack();
    return datagrams;
}

// Fills bundles in order, each up to maxDatagram bytes; a message that fits
// in no bundle with others goes alone.  Every message ends in a bundle,
// which frees it, or is freed here.
void FrameEncoder::Pack() {
    if (!layout.bundles) {
        for (Message& m : messages) {
            datagrams.emplace_back(m.bytes - kLengthWord);
            std::size_t size = datagrams.back().size();
            lo_message_serialise(m.message, m.address.c_str(), datagrams.back().data(), &size);
            lo_message_free(m.message);
        }
        return;
    }
    std::size_t whole = kBundleHeader;
    for (const Message& m : messages) whole += m.bytes;
    if (whole <= layout.maxDatagram) return PackBundle(1, messages.size(), 0, 0);

    lo_message probe = IntMessage(0);
    lo_message_add_int32(probe, 0);
    std::size_t partBytes = kLengthWord + lo_message_length(probe, partAddress.c_str());
    lo_message_free(probe);
    std::size_t overhead = kBundleHeader + messages[0].bytes + partBytes;
    std::vector<std::size_t> starts{1};
    std::size_t filled = overhead;
    for (std::size_t i = 1; i < messages.size(); ++i) {
        if (filled + messages[i].bytes > layout.maxDatagram && i > starts.back()) {
            starts.push_back(i);
            filled = overhead;
        }
        filled += messages[i].bytes;
    }
    int parts = static_cast<int>(starts.size());
    for (int p = 0; p < parts; ++p) {
        std::size_t end = p + 1 < parts ? starts[static_cast<std::size_t>(p) + 1] : messages.size();
        PackBundle(starts[static_cast<std::size_t>(p)], end, p + 1, parts);
    }
}

// A bundle of /frame, /part when `parts` is not 0, and messages [first, end).
// A bundle frees its messages, so each bundle after the first gets a /frame
// message of its own.
void FrameEncoder::PackBundle(std::size_t first, std::size_t end, int part, int parts) {
    lo_bundle bundle = lo_bundle_new(LO_TT_IMMEDIATE);
    lo_message frameMessage = part <= 1 ? messages[0].message : IntMessage(frameNumber);
    lo_bundle_add_message(bundle, messages[0].address.c_str(), frameMessage);
    if (parts > 0) {
        lo_message numbering = IntMessage(part);
        lo_message_add_int32(numbering, parts);
        lo_bundle_add_message(bundle, partAddress.c_str(), numbering);
    }
    for (std::size_t i = first; i < end; ++i)
        lo_bundle_add_message(bundle, messages[i].address.c_str(), messages[i].message);
    datagrams.emplace_back(lo_bundle_length(bundle));
    std::size_t size = datagrams.back().size();
    lo_bundle_serialise(bundle, datagrams.back().data(), &size);
    lo_bundle_free_recursive(bundle);
}

}  // namespace osc
