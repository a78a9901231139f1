/*
 * Drives a running TirzelServer over real loopback UDP and checks what its command listener sends
 * back. Most tests send a raw datagram from a peer socket to the command port, compare the reply
 * byte by byte, and then check that nothing further arrives. Initialize returns before the
 * listener is ready, so a test that needs replies first waits until the server has answered its
 * peer. Request handlers are free functions that report through atomics and globals. The last
 * tests call into the server, or delete it, from inside its handler, and start it while the port
 * is taken.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "TirzelLib.h"
#include "server/server_peer.h"
#include "support/raw_udp.h"
#include "support/trace_capture.h"

using namespace tzl_test;

namespace {

// A server started on 127.0.0.1 with a peer that it has answered once.
class ListenerTest : public ::testing::Test {
protected:
    // Initialize can return before the listener has its socket, so a datagram sent at once could
    // be lost. Waiting for a first answer removes that race from the tests below.
    void SetUp() override {
        ASSERT_EQ(server.Initialize("127.0.0.1"), 0);
        ASSERT_TRUE(WaitUntilServing(peer));
    }

    TirzelServer server;
    RawUdp peer{"127.0.0.1"};
};

TEST_F(ListenerTest, PingIsAnsweredToItsSourcePortWithNameAndVersion) {
    // A second loopback address shows that the reply follows the sender's address as well as its
    // port.
    RawUdp other("127.0.0.2");
    for (RawUdp* pinger : {&peer, &other}) {
        Datagram reply = Exchange(*pinger, MakeDatagram(TZL_PING, {}));  // the payload is not looked at
        ExpectServerSenderRecord(reply);
        EXPECT_EQ(reply.fromPort, TZL_COMMAND_PORT);
        EXPECT_TRUE(NothingArrives(*pinger));
    }
}

// One request and the exact reply expected. The size of `replyPayload` is also the byte count that
// the reply's header must carry.
struct CommandCase {
    const char* what;
    std::vector<char> datagram;
    uint16_t replyId;
    std::vector<char> replyPayload;
};

const std::vector<char> kNone;
// 60.0f in little-endian order: 0x42700000 is 1.875 times 2 to the power 5.
const std::vector<char> kFloat60 = Bytes({0x00, 0x00, 0x70, 0x42});
const std::vector<char> kInt1 = Bytes({1, 0, 0, 0});
// 1.0f, 0x3F800000, in little-endian order.
const std::vector<char> kFloat1 = Bytes({0x00, 0x00, 0x80, 0x3F});

// The order matters near the end: the cases without a NUL follow the long commands, whose leftover
// bytes would spoil the name if the listener read past the datagram.
std::vector<CommandCase> CommandCases() {
    const std::string longName(300, 'A');
    // 9 letters and 246 spaces make 255, and "extra" brings it to 260. A name cut at 255
    // characters and then trimmed would become "GetUpAxis" and be answered, so a long name must be
    // refused, not shortened.
    const std::string paddedName = "GetUpAxis" + std::string(246, ' ') + "extra";  // 260 characters
    return {
        {"LiveMode", TextRequest("LiveMode"), TZL_RESPONSE, kNone},
        {"Pause", TextRequest("Pause"), TZL_RESPONSE, kNone},
        {"ResetIDs", TextRequest("ResetIDs"), TZL_RESPONSE, kNone},
        {"SetOutputName", TextRequest("SetOutputName"), TZL_RESPONSE, kNone},
        {"GetContextFrameRate", TextRequest("GetContextFrameRate"), TZL_RESPONSE, kFloat60},
        {"GetUpAxis", TextRequest("GetUpAxis"), TZL_RESPONSE, kInt1},
        {"GetConversionToMillimeters", TextRequest("GetConversionToMillimeters"), TZL_RESPONSE, kFloat1},
        {"StartRecording", TextRequest("StartRecording"), TZL_RESPONSE, kNone},
        {"StopRecording", TextRequest("StopRecording"), TZL_RESPONSE, kNone},
        {"GetFrameOfData", TextRequest("GetFrameOfData"), TZL_RESPONSE, kNone},
        {"lower case", TextRequest("getupaxis"), TZL_RESPONSE, kInt1},
        {"space before, CR LF after", TextRequest(" GetContextFrameRate\r\n"), TZL_RESPONSE, kFloat60},
        {"tabs and spaces around", TextRequest("\t Pause \t"), TZL_RESPONSE, kNone},
        {"leading LF is kept", TextRequest("\nPause"), TZL_UNRECOGNIZED_REQUEST, kNone},
        {"trailing LF is trimmed", TextRequest("Pause\n"), TZL_RESPONSE, kNone},
        {"name = value", TextRequest("SetOutputName = take 1"), TZL_RESPONSE, kNone},
        {"value does not matter", TextRequest("GetUpAxis=2"), TZL_RESPONSE, kInt1},
        {"empty value", TextRequest("Pause="), TZL_RESPONSE, kNone},
        {"empty name", TextRequest("= Pause"), TZL_UNRECOGNIZED_REQUEST, kNone},
        {"empty text", TextRequest(""), TZL_UNRECOGNIZED_REQUEST, kNone},
        {"space inside", TextRequest("Live Mode"), TZL_UNRECOGNIZED_REQUEST, kNone},
        {"unknown", TextRequest("Play"), TZL_UNRECOGNIZED_REQUEST, kNone},
        {"300-character name", TextRequest(longName), TZL_UNRECOGNIZED_REQUEST, kNone},
        {"name over 255 that a cut would match", TextRequest(paddedName), TZL_UNRECOGNIZED_REQUEST, kNone},
        {"300-character value", TextRequest("Pause=" + longName), TZL_RESPONSE, kNone},
        {"text without NUL", MakeDatagram(TZL_REQUEST, Bytes({'G', 'e', 't', 'U', 'p', 'A', 'x', 'i', 's'})),
         TZL_RESPONSE, kInt1},
        // The previous long commands left their bytes in the receive buffer.
        {"text without NUL, header claims 2000",
         MakeDatagram(TZL_REQUEST, Bytes({'G', 'e', 't', 'U', 'p', 'A', 'x', 'i', 's'}), 2000), TZL_RESPONSE,
         kInt1},
        {"header counts fewer bytes than sent", MakeDatagram(TZL_REQUEST, TextPayload("GetUpAxis"), 3),
         TZL_UNRECOGNIZED_REQUEST, kNone},
    };
}

TEST_F(ListenerTest, TextCommandsAreAnsweredFromTheTable) {
    for (const CommandCase& c : CommandCases()) {
        SCOPED_TRACE(c.what);
        Datagram reply = Exchange(peer, c.datagram);
        // The two header checks below need four bytes, so a missing or shorter reply ends the test
        // here.
        ASSERT_GE(reply.bytes.size(), 4u);
        EXPECT_EQ(HeaderId(reply.bytes), c.replyId);
        EXPECT_EQ(HeaderBytes(reply.bytes), c.replyPayload.size());
        EXPECT_EQ(Payload(reply), c.replyPayload);
    }
    // Looked at once after the whole table: a second reply to the last command would show up here,
    // and one to an earlier command would already have upset the comparison that followed it.
    EXPECT_TRUE(NothingArrives(peer));
}

TEST_F(ListenerTest, IdsOutsideTheRequestsAreAnsweredUnrecognised) {
    // Includes the neighbours of the "unrecognised" id, 99 and 101, and the largest 16-bit id. Id
    // 100 is left out because it gets no reply at all.
    for (uint16_t id : {1, 3, 5, 7, 8, 9, 99, 101, 65535}) {
        SCOPED_TRACE(id);
        Datagram reply = Exchange(peer, MakeDatagram(id, Bytes({'x', 0})));
        // The id 100 in little-endian order and a byte count of 0: the "x" that was sent is not
        // echoed.
        EXPECT_EQ(reply.bytes, Bytes({100, 0, 0, 0}));
    }
}

TEST_F(ListenerTest, UnrecognisedGetsNoReply) {
    for (const std::vector<char>& payload : {std::vector<char>(), Bytes({'x', 0})}) {
        peer.SendTo(MakeDatagram(TZL_UNRECOGNIZED_REQUEST, payload), "127.0.0.1", TZL_COMMAND_PORT);
        EXPECT_TRUE(NothingArrives(peer));
    }
    // Silence alone could also mean a dead listener; an answered ping rules that out.
    ExpectServerSenderRecord(Exchange(peer, PingRequest()));
}

// A datagram longer than a packet is answered from its first 2004 bytes, on
// every platform (Windows reports it as an error unless the listener takes it).
TEST_F(ListenerTest, DatagramLongerThanAPacketIsAnsweredFromItsStart) {
    TraceCapture capture(1);
    std::vector<char> oversized = PingRequest();
    // Growing the ping keeps its header at the front, so the first 2004 bytes (4 of header, 2000
    // of payload) still read as a ping.
    oversized.resize(3000, 'x');
    ExpectServerSenderRecord(Exchange(peer, oversized));
    EXPECT_FALSE(capture.HasText("Socket error"));
}

// A reply that finds its requester's port closed must not make the next
// receive fail (Windows reports such a port, unless told not to).
int AnswersLate(sPacket*, sPacket* out) {
    // Holds the reply back long enough for the requester, which closes its socket right after
    // sending, to be gone.
    tzl::os::SleepMs(100);
    out->iMessage = TZL_MODELDEF;
    out->nDataBytes = 0;
    return 1;
}

TEST_F(ListenerTest, ReplyToAClosedPortDoesNotDisturbTheNextRequest) {
    server.SetRequestHandlerFunc(&AnswersLate);
    TraceCapture capture(1);
    for (int i = 0; i < 3; ++i) {
        RawUdp gone("127.0.0.1");
        gone.SendTo(MakeDatagram(TZL_REQUEST_MODELDEF, {}), "127.0.0.1", TZL_COMMAND_PORT);
    }  // each closed long before its reply is sent
    // Three requests at 100 ms each keep the listener busy for about 300 ms. The wait lets the
    // last reply go out to its closed port before the ping is sent, so the ping meets any error
    // that it caused.
    tzl::os::SleepMs(400);
    ExpectServerSenderRecord(Exchange(peer, PingRequest()));
    EXPECT_FALSE(capture.HasText("Socket error"));
    server.SetRequestHandlerFunc(nullptr);
}

TEST_F(ListenerTest, DatagramsShorterThanTheHeaderAreDropped) {
    // Size 0 is a real case: UDP delivers an empty datagram, and the listener must go on receiving
    // after it.
    for (size_t size = 0; size < 4; ++size) {
        SCOPED_TRACE(size);
        std::vector<char> shortDatagram(size, 0);
        peer.SendTo(shortDatagram.data(), size, "127.0.0.1", TZL_COMMAND_PORT);
        EXPECT_TRUE(NothingArrives(peer));
    }
    ExpectServerSenderRecord(Exchange(peer, PingRequest()));
}

// ---- Request path ----

std::atomic<int> handlerCalls{0};
// Atomic because the handler runs on the listener's side while the test reads the value. The start
// value -1 can't equal any 16-bit id.
std::atomic<int> handlerSawId{-1};

void Record(const sPacket* in) {
    handlerCalls++;
    handlerSawId = in->iMessage;
}
// The count of 3 includes the NUL, so the whole reply is 7 bytes: 4 of header, then 'h', 'i' and
// 0.
void FillMessage(sPacket* out) {
    out->iMessage = TZL_MESSAGESTRING;
    out->nDataBytes = 3;
    std::memcpy(out->Data, "hi", 3);
}
// Paired with FillsReturnsOne, and the two Declines handlers likewise: the same output with a
// different return value must give the same reply, because the packet's content decides and not
// the return value.
int FillsReturnsZero(sPacket* in, sPacket* out) {
    Record(in);
    FillMessage(out);
    return 0;
}
int FillsReturnsOne(sPacket* in, sPacket* out) {
    Record(in);
    FillMessage(out);
    return 1;
}
// Leaves the output packet untouched, which is how a handler declines.
int DeclinesReturnsZero(sPacket* in, sPacket*) {
    Record(in);
    return 0;
}
int DeclinesReturnsOne(sPacket* in, sPacket*) {
    Record(in);
    return 1;
}
// Claims more than the 2000 payload bytes a packet can hold. Sending by that count would read past
// the packet, so the reply must become "unrecognised" instead.
int ClaimsOversizedReply(sPacket* in, sPacket* out) {
    Record(in);
    out->iMessage = TZL_FRAMEOFDATA;
    out->nDataBytes = 2500;
    return 1;
}

struct HandlerCase {
    const char* what;
    TzlRequestHandler handler;
    std::vector<char> reply;
};

TEST_F(ListenerTest, EveryDataRequestGetsExactlyOneReply) {
    const std::vector<char> filled = Bytes({TZL_MESSAGESTRING, 0, 3, 0, 'h', 'i', 0});
    const std::vector<char> unrecognised = Bytes({100, 0, 0, 0});
    const HandlerCase cases[] = {
        {"no handler", nullptr, unrecognised},
        {"fills, returns 0", &FillsReturnsZero, filled},
        {"fills, returns 1", &FillsReturnsOne, filled},
        {"declines, returns 0", &DeclinesReturnsZero, unrecognised},
        {"declines, returns 1", &DeclinesReturnsOne, unrecognised},
        {"claims 2500 payload bytes", &ClaimsOversizedReply, unrecognised},
    };
    TraceCapture capture(1);
    for (const HandlerCase& c : cases) {
        // Both data requests go through the same handler, so each case runs once for each id.
        for (uint16_t id : {TZL_REQUEST_MODELDEF, TZL_REQUEST_FRAMEOFDATA}) {
            SCOPED_TRACE(std::string(c.what) + ", id " + std::to_string(id));
            server.SetRequestHandlerFunc(c.handler);
            // Leaves a 136-byte ping reply in the listener's reply buffer; it must not be resent.
            ASSERT_EQ(Exchange(peer, PingRequest()).bytes.size(), 136u);
            // Reset for each exchange, so that the count and id below belong to this request
            // alone.
            handlerCalls = 0;
            handlerSawId = -1;
            Datagram reply = Exchange(peer, MakeDatagram(id, {}));
            EXPECT_EQ(reply.bytes, c.reply);
            EXPECT_TRUE(NothingArrives(peer));
            // Exactly one call per request, and none when no handler is set.
            EXPECT_EQ(handlerCalls.load(), c.handler ? 1 : 0);
            if (c.handler) {
                EXPECT_EQ(handlerSawId.load(), id);
            }
        }
    }
    // The refused reply size is reported in the trace, not just dropped.
    EXPECT_TRUE(capture.Has(1, "2500"));
}

// ---- Calls into the server from inside its request handler ----

TirzelServer* handlerServer = nullptr;
// Results of the calls made inside the handler, kept here so that the test can check them after
// the reply has arrived.
std::atomic<int> reentrantInitialize{0};
std::atomic<int> sendFromHandler{0};

// Runs while the listener is waiting for its handler. A restart from here would have to end the
// very listener that is making the call, so Initialize must refuse, while SendPacket must still
// work.
int CallsBackIntoServer(sPacket*, sPacket* out) {
    reentrantInitialize = handlerServer->Initialize("127.0.0.1");
    sPacket frame{};
    frame.iMessage = TZL_MESSAGESTRING;
    frame.nDataBytes = 1;
    sendFromHandler = handlerServer->SendPacket(&frame);
    FillMessage(out);
    return 1;
}

TEST(ListenerReentry, InitializeFromTheHandlerIsRefusedAndChangesNothing) {
    // Joined before the server starts, because a multicast datagram sent earlier would not reach
    // it.
    GroupPeer group;
    ASSERT_TRUE(group.Joined());
    TirzelServer server;
    RawUdp peer("127.0.0.1");
    ASSERT_EQ(server.Initialize("127.0.0.1"), 0);
    ASSERT_TRUE(WaitUntilServing(peer));
    Datagram announcement;
    // Takes the start-up announcement off the socket, so the next group datagram is the handler's
    // frame and a further one would betray a restart.
    ASSERT_TRUE(group.Receive(&announcement, kReplyWaitMs));
    // Set before the handler is installed, since the handler uses this pointer without checking
    // it.
    handlerServer = &server;
    server.SetRequestHandlerFunc(&CallsBackIntoServer);
    TraceCapture capture(1);

    Datagram reply = Exchange(peer, MakeDatagram(TZL_REQUEST_MODELDEF, {}));

    EXPECT_EQ(reply.bytes, Bytes({TZL_MESSAGESTRING, 0, 3, 0, 'h', 'i', 0}));
    EXPECT_EQ(reentrantInitialize.load(), -2);
    EXPECT_TRUE(capture.Has(1, "request handler"));
    // 4 header bytes plus the single payload byte.
    EXPECT_EQ(sendFromHandler.load(), 5);
    Datagram sent;
    ASSERT_TRUE(group.Receive(&sent, kReplyWaitMs));
    EXPECT_EQ(sent.bytes.size(), 5u);
    EXPECT_TRUE(NothingArrives(group));  // no restart, so no second announcement
    server.SetRequestHandlerFunc(nullptr);
    // With the handler removed, the refused Initialize has left the first listener still
    // answering.
    EXPECT_EQ(Exchange(peer, PingRequest()).bytes.size(), 136u);
}

TirzelServer* doomedServer = nullptr;
// Writes to `out` after the delete, so the packet buffers must outlive the server object until the
// reply has been sent.
int DestroysItsServer(sPacket*, sPacket* out) {
    delete doomedServer;
    FillMessage(out);
    return 1;
}

// The listener frees the server once the handler has returned: the handler's
// reply still goes out, and port 1510 is released.  (Under AddressSanitizer a
// listener that went on with freed state, or state never freed, fails.)
TEST(ListenerReentry, ServerDestroyedFromItsHandlerIsReleasedAfterItReturns) {
    RawUdp peer("127.0.0.1");
    // On the heap because the handler deletes it; the test must not touch the pointer after the
    // request below.
    doomedServer = new TirzelServer;
    ASSERT_EQ(doomedServer->Initialize("127.0.0.1"), 0);
    ASSERT_TRUE(WaitUntilServing(peer));
    doomedServer->SetRequestHandlerFunc(&DestroysItsServer);

    Datagram reply = Exchange(peer, MakeDatagram(TZL_REQUEST_FRAMEOFDATA, {}));

    EXPECT_EQ(reply.bytes, Bytes({TZL_MESSAGESTRING, 0, 3, 0, 'h', 'i', 0}));
    bool portReleased = false;
    // The reply can arrive before the listener has closed its socket, so the port is tried for
    // about 2 seconds. Each failed probe is closed at the end of its round.
    for (int i = 0; i < 200 && !portReleased; ++i) {
        RawUdp probe("127.0.0.1", TZL_COMMAND_PORT);
        portReleased = probe.Bound();
        if (!portReleased) tzl::os::SleepMs(10);
    }
    EXPECT_TRUE(portReleased);
    // A fresh server that answers proves that the port is usable again, not merely free to bind.
    TirzelServer next;
    ASSERT_EQ(next.Initialize("127.0.0.1"), 0);
    EXPECT_TRUE(WaitUntilServing(peer));
}

// ---- Port 1510 taken ----

TEST(ListenerPortTaken, ListenerGivesUpAndTheDataSideStillWorks) {
    GroupPeer group;
    ASSERT_TRUE(group.Joined());
    TraceCapture capture(1);
    TirzelServer server;
    {
        // Must keep the port until the failure has been traced; released sooner, the listener
        // might still manage to bind it.
        RawUdp holder("127.0.0.1", TZL_COMMAND_PORT);
        ASSERT_TRUE(holder.Bound());
        // Succeeds although the port is taken: the listener finds out afterwards, so its failure
        // shows only in the trace, which is polled below.
        ASSERT_EQ(server.Initialize("127.0.0.1"), 0);
        for (int i = 0; i < 200 && !capture.Has(1, "10048"); ++i) tzl::os::SleepMs(10);
        EXPECT_TRUE(capture.Has(1, "10048"));
    }
    sPacket packet{};
    packet.iMessage = TZL_FRAMEOFDATA;
    packet.nDataBytes = 8;
    // 8 payload bytes and 4 of header make 12.
    EXPECT_EQ(SendWhenReady(server, &packet), 12);
    Datagram d;
    ASSERT_TRUE(group.Receive(&d, kReplyWaitMs));  // the announcement
    ASSERT_TRUE(group.Receive(&d, kReplyWaitMs));
    EXPECT_EQ(d.bytes.size(), 12u);
    // The port is free again, but the listener does not come back.
    RawUdp peer("127.0.0.1");
    peer.SendTo(PingRequest(), "127.0.0.1", TZL_COMMAND_PORT);
    EXPECT_TRUE(NothingArrives(peer));
}

}  // namespace
