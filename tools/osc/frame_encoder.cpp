#include "frame_encoder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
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

void Word(std::vector<char>& out, uint32_t value) {
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                           static_cast<char>(value)};
    out.insert(out.end(), bytes, bytes + 4);
}

// An OSC string: the text, a NUL, and NULs up to a multiple of 4 bytes.
void Text(std::vector<char>& out, const char* text, std::size_t length) {
    out.insert(out.end(), text, text + length);
    out.insert(out.end(), 4 - length % 4, '\0');
}

}  // namespace

std::string PrefixProblem(const std::string& prefix) {
    if (prefix.empty()) return "";
    if (prefix[0] != '/' || prefix.size() == 1) return "it must start with / and name at least one part, or be ''";
    return tools::PrefixProblem(prefix.substr(1));
}

FrameEncoder::FrameEncoder(const Layout& layout)
    : layout(layout),
      frameAddress(layout.prefix + "/frame"),
      partAddress(layout.prefix + "/part"),
      markersAddress(layout.prefix + "/markers") {}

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

// A message's address and type tags; `floats` more f follow the types given.
void FrameEncoder::BeginMessage(const std::string& address, const char* types, std::size_t floats) {
    messages.push_back({written.size(), 0});
    Text(written, address.data(), address.size());
    std::size_t given = std::strlen(types);
    written.push_back(',');
    written.insert(written.end(), types, types + given);
    written.insert(written.end(), floats, 'f');
    written.insert(written.end(), 4 - (1 + given + floats) % 4, '\0');
}

void FrameEncoder::EndMessage() { messages.back().bytes = written.size() - messages.back().start; }

void FrameEncoder::Int(int value) { Word(written, static_cast<uint32_t>(value)); }

void FrameEncoder::Float(double value) {
    float single = static_cast<float>(value);
    uint32_t bits = 0;
    std::memcpy(&bits, &single, sizeof bits);
    Word(written, bits);
}

void FrameEncoder::AddBodies(const sFrameOfMocapData& frame) {
    for (int b = 0; b < frame.nRigidBodies && b < TZL_MAX_RIGIDBODIES; ++b) {
        const sRigidBody& body = frame.RigidBodies[b];
        tools::Vec3 at{body.x, body.y, body.z}, axis{body.qx, body.qy, body.qz};
        if (layout.zUp) at = tools::ToZUp(at), axis = tools::ToZUp(axis);
        BeginMessage(BodyAddress(body.ID), "ifffffffi", 0);
        Int(body.ID);
        for (double value : {at.x, at.y, at.z, axis.x, axis.y, axis.z, static_cast<double>(body.qw)}) Float(value);
        Int(tools::BodyTracked(body) ? 1 : 0);
        EndMessage();
    }
}

void FrameEncoder::AddMarkers(const sFrameOfMocapData& frame) {
    auto points = [this](const std::string& address, const sMarker* markers, int count) {
        if (!markers || count < 0) count = 0;
        BeginMessage(address, "", 3 * static_cast<std::size_t>(count));
        for (int m = 0; m < count; ++m) {
            tools::Vec3 at{markers[m].x, markers[m].y, markers[m].z};
            if (layout.zUp) at = tools::ToZUp(at);
            Float(at.x), Float(at.y), Float(at.z);
        }
        EndMessage();
    };
    NameSets(frame);
    for (std::size_t s = 0; s < setAddresses.size(); ++s)
        points(setAddresses[s], frame.MarkerSets[s].Markers, frame.MarkerSets[s].nMarkers);
    points(markersAddress, frame.OtherMarkers, frame.nOtherMarkers);
}

const std::vector<std::vector<char>>& FrameEncoder::Encode(const sFrameOfMocapData& frame) {
    written.clear();
    messages.clear();
    used = 0;
    frameNumber = frame.iFrame;
    BeginMessage(frameAddress, "i", 0);
    Int(frameNumber);
    EndMessage();
    AddBodies(frame);
    AddMarkers(frame);
    Pack();
    datagrams.resize(used);
    return datagrams;
}

std::vector<char>& FrameEncoder::NewDatagram() {
    if (used == datagrams.size()) datagrams.emplace_back();
    std::vector<char>& datagram = datagrams[used++];
    datagram.clear();
    return datagram;
}

// Fills bundles in order, each up to maxDatagram bytes; a message that fits
// in no bundle with others goes alone.
void FrameEncoder::Pack() {
    if (!layout.bundles) {
        for (const Span& m : messages) NewDatagram().assign(&written[m.start], &written[m.start] + m.bytes);
        return;
    }
    std::size_t whole = kBundleHeader;
    for (const Span& m : messages) whole += kLengthWord + m.bytes;
    if (whole <= layout.maxDatagram) return PackBundle(1, messages.size(), 0, 0);

    // /part's address, ",ii" and two numbers.
    std::size_t partBytes = kLengthWord + (partAddress.size() / 4 + 1) * 4 + 4 + 8;
    std::size_t overhead = kBundleHeader + kLengthWord + messages[0].bytes + partBytes;
    std::vector<std::size_t> starts{1};
    std::size_t filled = overhead;
    for (std::size_t i = 1; i < messages.size(); ++i) {
        if (filled + kLengthWord + messages[i].bytes > layout.maxDatagram && i > starts.back()) {
            starts.push_back(i);
            filled = overhead;
        }
        filled += kLengthWord + messages[i].bytes;
    }
    int parts = static_cast<int>(starts.size());
    for (int p = 0; p < parts; ++p) {
        std::size_t end = p + 1 < parts ? starts[static_cast<std::size_t>(p) + 1] : messages.size();
        PackBundle(starts[static_cast<std::size_t>(p)], end, p + 1, parts);
    }
}

// A bundle (time tag "immediately") of /frame, /part when `parts` is not 0,
// and the messages [first, end).
void FrameEncoder::PackBundle(std::size_t first, std::size_t end, int part, int parts) {
    std::vector<char>& bundle = NewDatagram();
    Text(bundle, "#bundle", 7);
    Word(bundle, 0);
    Word(bundle, 1);
    auto element = [&bundle, this](const Span& m) {
        Word(bundle, static_cast<uint32_t>(m.bytes));
        bundle.insert(bundle.end(), &written[m.start], &written[m.start] + m.bytes);
    };
    element(messages[0]);
    if (parts > 0) {
        std::size_t start = written.size();
        BeginMessage(partAddress, "ii", 0);
        Int(part);
        Int(parts);
        EndMessage();
        element(messages.back());
        written.resize(start);  // /part is not one of the frame's messages
        messages.pop_back();
    }
    for (std::size_t i = first; i < end; ++i) element(messages[i]);
}

}  // namespace osc
