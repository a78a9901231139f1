// Helpers for server tests: a plain UDP peer that talks to a running
// TirzelServer on 127.0.0.1 and listens to its multicast group.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TirzelLib.h"
#include "helpers/platform.h"
#include "support/raw_udp.h"

namespace tzl_test {

constexpr int kReplyWaitMs = 2000;   // upper bound for a datagram that must come
constexpr int kSilenceWaitMs = 200;  // how long a datagram that must not come is awaited

// The text and its NUL.
inline std::vector<char> TextPayload(const std::string& text) {
    std::vector<char> payload(text.begin(), text.end());
    payload.push_back('\0');
    return payload;
}

inline std::vector<char> TextRequest(const std::string& text) { return MakeDatagram(TZL_REQUEST, TextPayload(text)); }

// TZL_PING with a zeroed 132-byte sender record.
inline std::vector<char> PingRequest() {
    std::vector<char> ping(136, 0);
    ping[2] = static_cast<char>(132);
    return ping;
}

// Pings the server until it answers, then drops every late reply, so that a
// test starts with an idle peer and a listener that is bound.
inline bool WaitUntilServing(RawUdp& peer) {
    Datagram reply;
    bool answered = false;
    for (int i = 0; i < 100 && !answered; ++i) {
        peer.SendTo(PingRequest(), "127.0.0.1", TZL_COMMAND_PORT);
        answered = peer.Receive(&reply, 20);
    }
    while (peer.Receive(&reply, 50)) {
    }
    return answered;
}

// True when nothing arrives within the silence wait.
inline bool NothingArrives(RawUdp& peer) {
    Datagram extra;
    return !peer.Receive(&extra, kSilenceWaitMs);
}

// Sends a request and returns the one reply (empty bytes when none came).
inline Datagram Exchange(RawUdp& peer, const std::vector<char>& request) {
    Datagram reply;
    peer.SendTo(request, "127.0.0.1", TZL_COMMAND_PORT);
    if (!peer.Receive(&reply, kReplyWaitMs)) reply.bytes.clear();
    return reply;
}

// A peer that receives what the server sends to 225.1.1.1:1001.
class GroupPeer : public RawUdp {
public:
    GroupPeer() : RawUdp("0.0.0.0", TZL_DATA_PORT, true) { joined_ = Join(); }
    bool Joined() const { return joined_ && Bound(); }

private:
    bool joined_ = false;
};

// SendPacket returns 0, sending nothing, until the data sender has made its
// socket; this retries until it is there and returns the first other result.
inline int SendWhenReady(TirzelServer& server, sPacket* packet) {
    for (int i = 0; i < 2000; ++i) {
        int result = server.SendPacket(packet);
        if (result != 0) return result;
        tzl::os::SleepMs(1);
    }
    return 0;
}

inline std::vector<char> Bytes(std::initializer_list<int> values) {
    std::vector<char> out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

inline std::vector<char> Payload(const Datagram& d) {
    return d.bytes.size() < 4 ? std::vector<char>() : std::vector<char>(d.bytes.begin() + 4, d.bytes.end());
}

// The server's ping reply and announcement: TZL_PINGREPLY, 132 payload
// bytes, name "Tirzel.dll", version bytes 1, 1, 0, 0, from 127.0.0.1.
inline void ExpectServerSenderRecord(const Datagram& d) {
    ASSERT_EQ(d.bytes.size(), 136u);
    EXPECT_EQ(d.fromAddress, Addr("127.0.0.1"));
    EXPECT_EQ(HeaderId(d.bytes), TZL_PINGREPLY);
    EXPECT_EQ(HeaderBytes(d.bytes), 132);
    EXPECT_STREQ(d.bytes.data() + 4, "Tirzel.dll");
    EXPECT_EQ(std::vector<char>(d.bytes.begin() + 132, d.bytes.end()), Bytes({1, 1, 0, 0}));
}

}  // namespace tzl_test
