// The OSC address space of a frame, with the default prefix /tirzel:
//   /tirzel/frame        i          the frame number; first in every bundle
//   /tirzel/part         ii         this bundle's number from 1 and how many
//                                   bundles the frame takes; only in a frame
//                                   split over several bundles
//   /tirzel/body/<name>  ifffffffi  ID, x y z, qx qy qz qw, tracked (1 or 0)
//   /tirzel/set/<name>   f...       x y z of each marker of the set, in order
//   /tirzel/markers      f...       x y z of each loose marker
// One bundle (time tag "immediately") holds a frame while it fits in
// maxDatagram bytes.  A larger frame is split, between messages, into
// bundles that each start with /frame and /part, sent in order; a receiver
// has the whole frame once it holds parts 1 to the count for that number.
// A single message larger than maxDatagram travels alone in its bundle.
// Without bundles each message is a datagram of its own, /frame first.
// The packets are written here, in OSC 1.0's binary form (big-endian int32
// and float32, every part padded to 4 bytes) into buffers kept from frame to
// frame: a general OSC library allocates for every argument, which at 1 kHz
// costs more than the rest of the way from the server to the receiver.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include <TirzelLib.h>

#include "body_names.h"

namespace osc {

// A datagram on Ethernet's 1500-byte MTU without fragmentation: 1500 less
// the IPv4 (20) and UDP (8) headers.
constexpr std::size_t kSafeDatagram = 1472;
// Room for /frame, /part and a body message with the longest names.
constexpr std::size_t kSmallestDatagram = 576;

struct Layout {
    std::string prefix = "/tirzel";
    bool zUp = false;
    bool bundles = true;
    std::size_t maxDatagram = kSafeDatagram;
};

// "" or "/" followed by parts of letters, digits and _, separated by single
// slashes (the name rule's tokens): "" when valid, otherwise what is wrong.
std::string PrefixProblem(const std::string& prefix);

class FrameEncoder {
public:
    explicit FrameEncoder(const Layout& layout);
    FrameEncoder(const FrameEncoder&) = delete;
    FrameEncoder& operator=(const FrameEncoder&) = delete;

    // Bodies are named from these definitions from now on.
    void SetDefinitions(const sMocapModels& models);
    // The datagrams of one frame, in the order they are sent; valid until
    // the next call.
    const std::vector<std::vector<char>>& Encode(const sFrameOfMocapData& frame);
    bool Bundles() const { return layout.bundles; }

private:
    // A message written into `written`: where it starts and its bytes.
    struct Span {
        std::size_t start, bytes;
    };
    void BeginMessage(const std::string& address, const char* types, std::size_t floats);
    void EndMessage();
    void Int(int value);
    void Float(double value);
    void AddBodies(const sFrameOfMocapData& frame);
    void AddMarkers(const sFrameOfMocapData& frame);
    void Pack();
    void PackBundle(std::size_t first, std::size_t end, int part, int parts);
    std::vector<char>& NewDatagram();
    const std::string& BodyAddress(int id);
    void NameSets(const sFrameOfMocapData& frame);

    Layout layout;
    const std::string frameAddress, partAddress, markersAddress;
    int frameNumber = 0;  // of the frame being encoded
    tools::BodyNames names;
    std::unordered_map<int, std::string> bodyAddresses;  // by ID, cleared when the names change
    std::vector<std::string> setNamesSeen;              // the raw names that setAddresses were made for
    std::vector<std::string> setAddresses;
    std::vector<char> written;  // the messages of the frame being encoded
    std::vector<Span> messages;  // [0] is /frame
    std::vector<std::vector<char>> datagrams;  // each keeps its capacity while the count stays
    std::size_t used = 0;                      // datagrams of the frame being encoded
};

}  // namespace osc
