// 100,000 malformed datagrams from the server's address, interleaved with
// valid frames: to the data group, to the client's command socket and to
// the server's command port.  Nothing crashes, every valid frame reaches
// the frame handler, and the server keeps answering valid requests.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "client/client_impl.h"
#include "reliability/reliability_support.h"
#include "support/raw_udp.h"

using namespace reliability;
using tzl_test::Datagram;
using tzl_test::MakeDatagram;
using tzl_test::RawUdp;

namespace {

// Malformed datagrams of the kinds a receiver must survive.  A frame among
// them never carries a positive frame number, so it cannot pass for a
// valid one.
class MalformedSource {
public:
    std::vector<char> Next() {
        std::vector<char> d = Make(Pick(0, 5));
        if (d.size() >= 8 && tzl_test::HeaderId(d) == TZL_FRAMEOFDATA) {
            int32_t number = -1 - static_cast<int32_t>(count_ % 1000000);
            std::memcpy(&d[4], &number, 4);
        }
        ++count_;
        return d;
    }

private:
    int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    std::vector<char> RandomBytes(int n) {
        std::vector<char> bytes(static_cast<size_t>(n));
        for (char& c : bytes) c = static_cast<char>(Pick(0, 255));
        return bytes;
    }
    std::vector<char> ValidFramePayload() {
        sPacket p = NumberedFrame(1, Pick(0, 40)).Packet();
        return std::vector<char>(p.Data, p.Data + p.nDataBytes);
    }
    std::vector<char> Make(int kind) {
        switch (kind) {
            case 0:  // shorter than a header
                return RandomBytes(Pick(0, 3));
            case 1: {  // a frame cut short, its header claiming the whole
                std::vector<char> payload = ValidFramePayload();
                int declared = static_cast<int>(payload.size());
                payload.resize(static_cast<size_t>(Pick(0, declared - 1)));
                return MakeDatagram(TZL_FRAMEOFDATA, payload, declared);
            }
            case 2: {  // a frame with one count out of range or negative
                std::vector<char> payload = ValidFramePayload();
                int32_t bad[] = {21, -1, 1001, -7, 0x7FFFFFFF};
                size_t at = static_cast<size_t>(4 * Pick(1, static_cast<int>(payload.size() / 4) - 1));
                std::memcpy(&payload[at], &bad[Pick(0, 4)], 4);
                return MakeDatagram(TZL_FRAMEOFDATA, payload);
            }
            case 3:  // header claims more than a packet holds
                return MakeDatagram(static_cast<uint16_t>(Pick(0, 8)), RandomBytes(Pick(0, 2000)), 0xFFFF);
            case 4:  // random payload under every id of the catalogue and beyond
                return MakeDatagram(static_cast<uint16_t>(Pick(0, 1) ? Pick(0, 8) : Pick(9, 65535)),
                                    RandomBytes(Pick(0, 2000)));
            default:  // texts and names without their NUL
                return MakeDatagram(static_cast<uint16_t>(Pick(0, 1) ? TZL_MESSAGESTRING : TZL_REQUEST),
                                    std::vector<char>(static_cast<size_t>(Pick(1, 2000)), 'x'));
        }
    }

    std::mt19937 random_{20240611};
    long count_ = 0;
};

uint16_t LocalPort(tzl::os::Socket s) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// Sends a datagram to the server's command port until an answer of the
// expected kind arrives.  The storm can fill the server's receive buffer,
// and UDP then drops what comes next; a client sends again as well.
bool AskServer(RawUdp& peer, const std::vector<char>& datagram, uint16_t answerId, Datagram* reply) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (peer.SendTo(datagram, "127.0.0.1", TZL_COMMAND_PORT) != static_cast<int>(datagram.size())) return false;
        while (peer.Receive(reply, 1000))
            if (reply->bytes.size() >= 4 && tzl_test::HeaderId(reply->bytes) == answerId) return true;
    }
    return false;
}

// A ping and a text command from a separate peer, each answered properly.
void ExpectServerAnswers(RawUdp& peer) {
    peer.Drain();
    Datagram reply;
    ASSERT_TRUE(AskServer(peer, MakeDatagram(TZL_PING, std::vector<char>(132, 0)), TZL_PINGREPLY, &reply));
    EXPECT_EQ(136u, reply.bytes.size());
    std::vector<char> text = {'G', 'e', 't', 'U', 'p', 'A', 'x', 'i', 's', '\0'};
    ASSERT_TRUE(AskServer(peer, MakeDatagram(TZL_REQUEST, text), TZL_RESPONSE, &reply));
    ASSERT_EQ(8u, reply.bytes.size());
    EXPECT_EQ(1, reply.bytes[4]);
}

TEST(MalformedStorm, ValidFramesAndRequestsGetThroughMalformedTraffic) {
    const int rounds = 1000;
    const int perRound = 100;  // malformed datagrams between two valid frames
    TirzelServer server;
    ASSERT_EQ(0, server.Initialize("127.0.0.1"));
    FrameLog log(rounds);
    logs[0] = &log;
    ClientImpl client;
    client.SetDataHandlerFunc(LogHandler(0));
    char my[16] = "127.0.0.1";
    char host[16] = "127.0.0.1";
    ASSERT_EQ(0, client.Initialize(my, host));
    uint16_t clientCommandPort = LocalPort(client.CommandSocket());

    RawUdp storm("127.0.0.1");  // the server's address: every receiver takes it for the server
    RawUdp requester("127.0.0.1");
    MalformedSource source;
    long malformed = 0;
    for (int round = 1; round <= rounds; ++round) {
        for (int i = 0; i < perRound; ++i, ++malformed) {
            std::vector<char> d = source.Next();
            switch (i % 3) {
                case 0: storm.SendTo(d, TZL_MULTICAST_GROUP, TZL_DATA_PORT); break;
                case 1: storm.SendTo(d, "127.0.0.1", clientCommandPort); break;
                default: storm.SendTo(d, "127.0.0.1", TZL_COMMAND_PORT); break;
            }
        }
        storm.Drain();  // the server's answers to the storm
        sPacket frame = NumberedFrame(round).Packet();
        ASSERT_TRUE(WaitUntil([&] { return server.SendPacket(&frame) > 0; })) << "round " << round;
        ASSERT_TRUE(WaitUntil([&] { return log.Has(round); })) << "valid frame " << round << " lost";
        if (round % 50 == 0) {
            SCOPED_TRACE(round);
            ExpectServerAnswers(requester);
        }
    }
    EXPECT_EQ(0, client.Exit());
    logs[0] = nullptr;
    EXPECT_EQ(rounds * perRound, malformed);
    EXPECT_EQ(rounds, log.distinct.load());
}

}  // namespace
