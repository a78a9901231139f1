// The client against a fake server made of raw sockets.  Run inside a
// private network namespace whose computer name resolves to 127.0.0.1.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "TirzelLib.h"
#include "client/client_test_support.h"
#include "protocol/model_codec.h"
#include "support/trace_capture.h"

using namespace client_test;
using tzl_test::HeaderBytes;
using tzl_test::HeaderId;
using tzl_test::TraceCapture;

namespace {

// Plays the server with raw UDP sockets, so that replies can be late, repeated, malformed or sent
// from another port or address. A FakeServer takes in the client's commands and sends back what
// its function returns, an empty vector meaning silence; RawUdp sockets send single replies to the
// client's port or frames to the group 225.1.1.1. The client works on threads of its own, so tests
// wait for a trace line, a counter or the host info before they check a result. The fixture clears
// FrameSink, collects traces up to level 4 and holds the writable address texts.
const char* kSendFromServer = "127.0.0.1";
const char* kOtherHost = "127.0.0.2";

std::vector<char> PingReply(const std::string& name, std::vector<unsigned char> version) {
    return MakeDatagram(TZL_PINGREPLY, SenderPayload(name, version));
}

std::vector<char> ModelDefDatagram() {
    char name[] = "Body";
    char a[] = "a";
    // One marker name and one named value, both with the same text, give the decoder an entry for
    // each of the model's lists.
    char* markerNames[] = {a};
    char* valueNames[] = {a};
    int values[] = {5};
    sMocapModels models = {};
    models.nModels = 1;
    models.Models[0] = {name, 1, markerNames, 1, valueNames, values};
    sPacket packet = {};
    tzl::EncodeModels(&models, &packet);
    return WireBytes(packet);
}

class ClientAgainstFake : public ::testing::Test {
protected:
    // The counters of FrameSink are static and would otherwise carry over from the test before.
    void SetUp() override { FrameSink::Reset(); }

    int Start(TirzelClient& client, const char* server = "127.0.0.1") {
        // Initialize takes writable text, so the addresses are copied into members first; a server
        // text must fit into 32 bytes with its NUL.
        std::strcpy(myAddress, "127.0.0.1");
        std::strcpy(serverAddress, server);
        return client.Initialize(myAddress, serverAddress);
    }
    // Multicasts datagrams to the group until the handler has seen `calls` frames.
    bool SendFramesUntil(RawUdp& from, const std::vector<char>& datagram, int calls) {
        // A frame sent before the client has joined the group is lost, so one sending is not
        // enough. The inner wait gives each datagram 50 ms to arrive before the next one goes out.
        return WaitUntil([&] {
            from.SendTo(datagram, "225.1.1.1", TZL_DATA_PORT);
            return WaitUntil([&] { return FrameSink::calls.load() >= calls; }, 50);
        });
    }

    TraceCapture trace{4};
    char myAddress[32] = {};
    char serverAddress[32] = {};
};

TEST_F(ClientAgainstFake, PingIsSentAndHostInfoHoldsTheConfiguredServer) {
    FakeServer server;
    TirzelClient client;
    ASSERT_EQ(0, Start(client));
    ASSERT_TRUE(WaitUntil([&] { return server.CountOf(TZL_PING) == 1; }));
    Datagram ping = server.Received().front();
    // Four header bytes and a 132-byte payload, which holds 128 bytes of name and 4 of version.
    ASSERT_EQ(136u, ping.bytes.size());
    EXPECT_EQ(132, HeaderBytes(ping.bytes));
    EXPECT_STREQ("ClientTest", ping.bytes.data() + 4);
    // The version starts at offset 132, behind the header and the name: 4 + 128.
    EXPECT_EQ(std::vector<char>({1, 0, 0, 0}), std::vector<char>(ping.bytes.begin() + 132, ping.bytes.end()));

    HostInfo info;
    ASSERT_EQ(0, client.GetHostInfo(&info));
    // This server has no answering function, so the client knows the address it was given but has
    // not connected.
    EXPECT_EQ(0, info.bAutoConnected);
    EXPECT_STREQ("", info.hostAppName);
    EXPECT_STREQ("", info.hostName);
    EXPECT_EQ(tzl_test::Addr("127.0.0.1"), info.hostAddress.s_addr);
    EXPECT_EQ(-1, client.GetHostInfo(nullptr));
    EXPECT_EQ(0, client.Exit());
}

TEST_F(ClientAgainstFake, PingReplyNamesTheServerAndRedirectsRequests) {
    FakeServer server;
    TirzelClient client;
    ASSERT_EQ(0, Start(client));
    // Replies have to go to the port from which the client sends its commands.
    uint16_t clientPort = server.ClientPort();
    RawUdp replier(kSendFromServer);  // answers from another port than 1510
    replier.SendTo(PingReply("FakeServer", {9, 1, 2, 3}), "127.0.0.1", clientPort);

    HostInfo info;
    // The lookup may end before or after the AutoConnected line.
    ASSERT_TRUE(WaitUntil([&] { return trace.Has(3, "AutoConnected to:"); }));
    ASSERT_TRUE(WaitUntil([&] { return client.GetHostInfo(&info) == 0 && info.hostName[0] != '\0'; }));
    EXPECT_EQ(1, info.bAutoConnected);
    EXPECT_STREQ("FakeServer", info.hostAppName);
    EXPECT_EQ(std::vector<unsigned char>({9, 1, 2, 3}),
              std::vector<unsigned char>(info.hostAppVersion, info.hostAppVersion + 4));
    EXPECT_STREQ("localhost", info.hostName);
    // Of the version bytes {9, 1, 2, 3} the line shows the last three.
    EXPECT_EQ(1, trace.Count(3, "AutoConnected to: FakeServer Version 1.2.3 at 127.0.0.1 ("));

    replier.SendTo(PingReply("FakeServer", {9, 1, 2, 3}), "127.0.0.1", clientPort);
    // The repeated reply must have been handled before the count of AutoConnected lines below can
    // prove anything.
    ASSERT_TRUE(WaitUntil([&] { return trace.Count(4, "CommandReplyReader received") >= 2; }));
    void* response;
    int nBytes;
    // The replier never answers, hence 4. What matters is that the request arrives at the
    // replier's port, which shows that the first ping reply moved the target of requests there.
    EXPECT_EQ(4, client.Request("Hello", &response, &nBytes));
    Datagram request;
    ASSERT_TRUE(replier.Receive(&request, 1000));
    EXPECT_EQ(TZL_REQUEST, HeaderId(request.bytes));
    EXPECT_EQ(1, trace.Count(3, "AutoConnected to:"));
    EXPECT_EQ(0, client.Exit());
}

TEST_F(ClientAgainstFake, PingReplyFromAnotherAddressChangesNothing) {
    if (!tzl_test::SendsFrom(kOtherHost)) GTEST_SKIP() << "datagrams cannot be sent from " << kOtherHost << " here";
    FakeServer server;
    TirzelClient client;
    ASSERT_EQ(0, Start(client));
    RawUdp stranger(kOtherHost);
    stranger.SendTo(PingReply("Stranger", {1, 2, 3, 4}), "127.0.0.1", server.ClientPort());
    // This line proves that the stranger's datagram was handled; without it the checks below could
    // pass simply because it had not arrived yet.
    ASSERT_TRUE(WaitUntil([&] { return trace.Has(4, "Another client's ping - Ignoring."); }));
    HostInfo info;
    ASSERT_EQ(0, client.GetHostInfo(&info));
    EXPECT_EQ(0, info.bAutoConnected);
    EXPECT_STREQ("", info.hostAppName);
    // The address is still the one given to Initialize, not the stranger's.
    EXPECT_EQ(tzl_test::Addr("127.0.0.1"), info.hostAddress.s_addr);
    EXPECT_FALSE(trace.HasText("AutoConnected"));
    EXPECT_EQ(0, client.Exit());
}

std::vector<char> AnswerPings(const Datagram& d) {
    // Used where a test needs a server that connects properly and answers each text command with
    // "real"; any other datagram gets silence.
    if (HeaderId(d.bytes) == TZL_PING) return PingReply("RealServer", {1, 4, 5, 6});
    if (HeaderId(d.bytes) == TZL_REQUEST) return MakeDatagram(TZL_RESPONSE, Text("real"));
    return {};
}

TEST_F(ClientAgainstFake, PingReplyThatAnswersNoPingChangesNothing) {
    FakeServer server(&AnswerPings);
    TirzelClient client;
    ASSERT_EQ(0, Start(client));
    // The real reply must be in first, as the client takes the first one after its ping.
    ASSERT_TRUE(WaitUntil([&] { return trace.Has(3, "AutoConnected to: RealServer"); }));
    RawUdp forger(kSendFromServer);  // the server's address, another port
    // The sender's address matches the server's, so an address check alone could not reject this
    // reply; it is dropped because the ping has already been answered.
    forger.SendTo(PingReply("Forged", {9, 9, 9, 9}), "127.0.0.1", server.ClientPort());
    ASSERT_TRUE(WaitUntil([&] { return trace.Has(4, "Ping reply to no ping of this client - Ignoring."); }));

    HostInfo info;
    ASSERT_EQ(0, client.GetHostInfo(&info));
    EXPECT_STREQ("RealServer", info.hostAppName);
    void* response;
    int nBytes;
    ASSERT_EQ(0, client.Request("Who", &response, &nBytes));
    EXPECT_STREQ("real", static_cast<char*>(response)) << "requests still go to the server's port";
    Datagram stolen;
    // A request redirected to the second socket would be waiting here.
    EXPECT_FALSE(forger.Receive(&stolen, 100));
    EXPECT_EQ(0, client.Exit());
}

TEST_F(ClientAgainstFake, NewStartClearsEveryByteOfTheServerIdentity) {
    HostInfo info;
    TirzelClient client;
    {
        FakeServer server(&AnswerPings);
        ASSERT_EQ(0, Start(client));
        // The host name is filled by a lookup after the connection, so once it is set the old
        // identity is complete and there is something to clear.
        ASSERT_TRUE(WaitUntil([&] { return client.GetHostInfo(&info) == 0 && info.hostName[0] != '\0'; }));
        EXPECT_STREQ("localhost", info.hostName);
        // Leaving the block also ends the fake server, so that the second start finds nobody who
        // answers.
        EXPECT_EQ(0, client.Exit());
    }
    ASSERT_EQ(0, Start(client));  // no server answers this time
    ASSERT_EQ(0, client.GetHostInfo(&info));
    EXPECT_EQ(0, client.Exit());
    HostInfo zeros;
    // memset clears padding bytes too, which the memcmp below compares along with the fields.
    std::memset(&zeros, 0, sizeof zeros);
    // The one field that may differ from zero: the configured address is known as soon as the
    // client has started.
    zeros.hostAddress.s_addr = tzl_test::Addr("127.0.0.1");
    EXPECT_EQ(0, std::memcmp(&zeros, &info, sizeof info)) << "no byte of the old server's names is left";
}

// Commands carry no id and are sent again every 20 ms, so a server that
// answers later than that answers the next command with an earlier one's reply.
// A server slower than the first resend answers every copy of a command,
// one after the other: the replies to the extra copies come while the next
// commands wait, and must not be taken as their answers.
TEST_F(ClientAgainstFake, SlowRepliesAnswerOnlyTheirOwnRequest) {
    // With a resend every 20 ms, a delay of 30 ms lets a second copy out before the first reply,
    // and one of 90 ms about four more.
    for (int delayMs : {30, 90}) {
        SCOPED_TRACE(delayMs);
        FakeServer server([delayMs](const Datagram& d) {
            if (HeaderId(d.bytes) != TZL_REQUEST) return std::vector<char>();
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            // The reply repeats the command's text, so the client's answer shows which request it
            // was meant for.
            return MakeDatagram(TZL_RESPONSE, Text(std::string(d.bytes.data() + 4)));
        });
        TirzelClient client;
        ASSERT_EQ(0, Start(client));
        for (const char* command : {"first", "second", "third", "fourth"}) {
            void* response = nullptr;
            int nBytes = 0;
            ASSERT_EQ(0, client.Request(command, &response, &nBytes)) << command;
            EXPECT_STREQ(command, static_cast<char*>(response));
        }
        EXPECT_EQ(0, client.Exit());
    }
}

// The ping or its reply may be lost: the client pings again until the
// server answers, and then stops.
TEST_F(ClientAgainstFake, PingIsSentAgainUntilAnswered) {
    for (int unanswered : {0, 1, 3}) {
        SCOPED_TRACE(unanswered);
        std::atomic<int> pings{0};
        FakeServer server([&pings, unanswered](const Datagram& d) {
            // && and || leave other datagrams uncounted. With unanswered at 1, the first ping
            // gives 1 <= 1 and gets silence, the second gives 2 <= 1 and is answered.
            if (HeaderId(d.bytes) != TZL_PING || ++pings <= unanswered) return std::vector<char>();
            return PingReply("Fake", {1, 2, 3, 4});
        });
        TirzelClient client;
        ASSERT_EQ(0, Start(client));
        HostInfo info = {};
        // The application name is empty until a ping reply has been accepted, so it marks the
        // answer. The long limit leaves room for the pauses between several pings.
        ASSERT_TRUE(WaitUntil([&] { return client.GetHostInfo(&info) == 0 && info.hostAppName[0] != '\0'; }, 20000));
        EXPECT_STREQ("Fake", info.hostAppName);
        // Three unanswered pings mean four in all; a further one would show that the client did
        // not stop on the answer.
        EXPECT_EQ(unanswered + 1, pings.load());
        std::this_thread::sleep_for(std::chrono::milliseconds(1700));  // longer than the next pause would be
        EXPECT_EQ(unanswered + 1, pings.load()) << "pings go on after the answer";
        EXPECT_EQ(0, client.Exit());
    }
}

TEST_F(ClientAgainstFake, OnlyFramesOfTheServerReachTheHandler) {
    TirzelClient client;
    client.SetDataHandlerFunc(&FrameSink::Handler);
    ASSERT_EQ(0, Start(client));
    RawUdp stranger(kOtherHost);
    RawUdp server(kSendFromServer);
    // Frame 1 comes from the other address and frame 2 from the server, so lastFrame tells whose
    // frame reached the handler.
    stranger.SendTo(SampleFrame(1).Datagram(), "225.1.1.1", TZL_DATA_PORT);
    ASSERT_TRUE(SendFramesUntil(server, SampleFrame(2).Datagram(), 1));
    EXPECT_TRUE(trace.Has(4, "Client ignoring packet from 127.0.0.2"));
    EXPECT_EQ(2, FrameSink::lastFrame.load());
    // No ping is answered in this test, so the connection comes from the data channel and the
    // name, version and host name in the line are empty.
    EXPECT_EQ(1, trace.Count(3, "AutoConnected to:  Version 0.0.0 at 127.0.0.1 ()"));
    HostInfo info;
    client.GetHostInfo(&info);
    EXPECT_EQ(1, info.bAutoConnected);
    EXPECT_EQ(0, client.Exit());
    // Read after Exit, so that a frame handed on late would still be counted.
    EXPECT_EQ(1, FrameSink::calls.load()) << "only the server's frames are handed on";
}

TEST_F(ClientAgainstFake, FrameThatFailsToDecodeStillReachesTheHandler) {
    TirzelClient client;
    client.SetDataHandlerFunc(&FrameSink::Handler);
    ASSERT_EQ(0, Start(client));
    RawUdp server(kSendFromServer);
    // Frame 77 with 21 marker sets: one more than a frame may hold.
    std::vector<char> payload = {77, 0, 0, 0, 21, 0, 0, 0};
    ASSERT_TRUE(SendFramesUntil(server, MakeDatagram(TZL_FRAMEOFDATA, payload), 1));
    // The frame number stands before the marker set count in the payload, so 77 has been decoded
    // by the time 21 is refused, and the handler sees it.
    EXPECT_EQ(77, FrameSink::lastFrame.load());
    EXPECT_TRUE(trace.Has(1, "[Client] model count out of range error."));
    EXPECT_EQ(0, client.Exit());
}

TEST_F(ClientAgainstFake, MessageStringsAreTracedOnBothChannels) {
    FakeServer fake;
    TirzelClient client;
    client.SetDataHandlerFunc(&FrameSink::Handler);
    ASSERT_EQ(0, Start(client));
    RawUdp server(kSendFromServer);
    // Sent once: the ping has already shown that the client's command socket is open.
    server.SendTo(MakeDatagram(TZL_MESSAGESTRING, Text("on the command channel")), "127.0.0.1",
                  fake.ClientPort());
    EXPECT_TRUE(WaitUntil([&] { return trace.Has(4, "COMMENT: on the command channel\n"); }));
    EXPECT_TRUE(WaitUntil([&] {
        // Sent repeatedly, because the frame reader starts on its own and may join the group after
        // Initialize has returned.
        server.SendTo(MakeDatagram(TZL_MESSAGESTRING, Text("to the group")), "225.1.1.1", TZL_DATA_PORT);
        return WaitUntil([&] { return trace.Has(4, "TZL_MESSAGESTRING: to the group\n"); }, 50);
    }));
    EXPECT_EQ(0, client.Exit());
    // Messages to the group are traced but do not count as frames.
    EXPECT_EQ(0, FrameSink::calls.load());
}

TEST_F(ClientAgainstFake, WithoutServerRequestsEndWithTheirNoReplyResults) {
    TirzelClient client;
    ASSERT_EQ(0, Start(client));

    // Pointer and count start with values no reply would leave, so the checks below prove that
    // Request itself set them to null and 0.
    void* response = &response;
    int nBytes = 99;
    auto start = Clock::now();
    EXPECT_EQ(4, client.Request("Ping", &response, &nBytes));
    long requestMs = ElapsedMs(start);
    // The lower limit fails if Request gives up at once without waiting for a reply, the upper one
    // if the wait goes on too long. The two calls below are measured in the same way.
    EXPECT_GE(requestMs, 150);
    EXPECT_LT(requestMs, 2000);
    EXPECT_EQ(nullptr, response);
    EXPECT_EQ(0, nBytes);

    start = Clock::now();
    EXPECT_EQ(nullptr, client.GetBodyDefs());
    long modelsMs = ElapsedMs(start);
    EXPECT_GE(modelsMs, 250);
    EXPECT_LT(modelsMs, 3000);
    // Counted before GetCurrentFrame runs, so the line belongs to GetBodyDefs or to the Request
    // before it.
    EXPECT_EQ(1, trace.Count(1, "No response from Host"));

    start = Clock::now();
    EXPECT_EQ(nullptr, client.GetCurrentFrame());
    long frameMs = ElapsedMs(start);
    EXPECT_GE(frameMs, 450);
    EXPECT_LT(frameMs, 5000);  // ten times the one 500 ms wait
    EXPECT_EQ(0, client.Exit());
}

std::vector<char> AnswerRequests(const Datagram& d) {
    uint16_t id = HeaderId(d.bytes);
    if (id == TZL_REQUEST_MODELDEF) return ModelDefDatagram();
    // Pings also end here and get no answer, so the tests with this function show that requests
    // work before any ping reply has come.
    if (id != TZL_REQUEST) return {};
    // The text runs up to its NUL. An empty command matches none of the names below and is
    // answered as unrecognized.
    std::string command(d.bytes.data() + 4);
    if (command == "Four") return MakeDatagram(TZL_RESPONSE, {1, 2, 3, 4});
    if (command == "None") return MakeDatagram(TZL_RESPONSE, {});
    if (command == "Frame") return SampleFrame(5).Datagram();
    return MakeDatagram(TZL_UNRECOGNIZED_REQUEST, {});
}

TEST_F(ClientAgainstFake, RequestResultsFollowTheReply) {
    struct Case {
        const char* command;
        int result;
        std::vector<char> bytes;
    };
    // The kind of reply decides the result: a response gives 0, an unrecognized request 6, and a
    // frame where a response was expected 1.
    const Case cases[] = {
        {"Four", 0, {1, 2, 3, 4}},
        {"None", 0, {}},
        {"Unknown", 6, {}},
        {"", 6, {}},
        {"Frame", 1, {}},  // a reply of another kind ended the wait
    };
    FakeServer server(&AnswerRequests);
    TirzelClient client;
    ASSERT_EQ(0, Start(client));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        void* response = &response;
        int nBytes = 99;
        ASSERT_EQ(c.result, client.Request(c.command, &response, &nBytes));
        EXPECT_EQ(static_cast<int>(c.bytes.size()), nBytes);
        if (c.result == 0) {
            // Holds for "None" as well: an empty response has 0 bytes but still a pointer, which
            // sets it apart from the failures.
            ASSERT_NE(nullptr, response);
            EXPECT_EQ(c.bytes, std::vector<char>(static_cast<char*>(response), static_cast<char*>(response) + nBytes));
        } else {
            EXPECT_EQ(nullptr, response);
        }
    }
    EXPECT_EQ(0, client.Exit());
}

TEST_F(ClientAgainstFake, ResponseStaysValidWhenLaterDatagramsArrive) {
    FakeServer server(&AnswerRequests);
    TirzelClient client;
    ASSERT_EQ(0, Start(client));
    void* response;
    int nBytes;
    ASSERT_EQ(0, client.Request("Four", &response, &nBytes));
    RawUdp late(kSendFromServer);
    // Taken before the late reply is sent, so that a higher count can only come from a datagram
    // received after this point.
    int before = trace.Count(4, "CommandReplyReader received");
    late.SendTo(MakeDatagram(TZL_RESPONSE, {9, 9, 9, 9}), "127.0.0.1", server.ClientPort());
    ASSERT_TRUE(WaitUntil([&] { return trace.Count(4, "CommandReplyReader received") > before; }));
    // No request was waiting for {9, 9, 9, 9}, so the bytes handed out for "Four" must be
    // untouched.
    EXPECT_EQ(std::vector<char>({1, 2, 3, 4}),
              std::vector<char>(static_cast<char*>(response), static_cast<char*>(response) + 4));
    EXPECT_EQ(0, client.Exit());
}

TEST_F(ClientAgainstFake, RequestTextLimitsAndNullArguments) {
    FakeServer server(&AnswerRequests);
    TirzelClient client;
    ASSERT_EQ(0, Start(client));
    void* response = &response;
    int nBytes = 99;
    // 1999 letters and the NUL make 2000 bytes, the most a request may carry; one letter more is
    // refused.
    std::string longest(1999, 'x');
    std::string tooLong(2000, 'x');

    EXPECT_EQ(-1, client.Request(tooLong.c_str(), &response, &nBytes));
    // The refusal of an overlong text still clears both results.
    EXPECT_EQ(nullptr, response);
    EXPECT_EQ(0, nBytes);
    EXPECT_EQ(-1, client.Request(nullptr, &response, &nBytes));
    EXPECT_EQ(-1, client.Request("Four", nullptr, &nBytes));
    EXPECT_EQ(-1, client.Request("Four", &response, nullptr));
    // Four calls were refused above, one for its length and three for a null argument.
    EXPECT_EQ(0, server.CountOf(TZL_REQUEST)) << "a refused request sends nothing";

    EXPECT_EQ(6, client.Request(longest.c_str(), &response, &nBytes));
    std::vector<Datagram> all = server.Received();
    // 2004 is the four header bytes plus 2000 bytes of text with its NUL.
    ASSERT_EQ(2004u, all.back().bytes.size());
    EXPECT_EQ(2000, HeaderBytes(all.back().bytes));
    EXPECT_EQ(longest, std::string(all.back().bytes.data() + 4));
    // "Requesting: " has 12 characters, so 243 letters of the command fit into a trace of 255.
    std::string traced = "Requesting: " + longest.substr(0, 255 - 12);
    EXPECT_EQ(1, trace.Count(4, traced));
    // One more 'x' would mean that the line was not cut at that length.
    EXPECT_FALSE(trace.HasText(traced + "x"));
    EXPECT_EQ(0, client.Exit());
}

TEST_F(ClientAgainstFake, EveryModelDefReplyGivesTheCallerItsOwnRecord) {
    FakeServer server(&AnswerRequests);
    TirzelClient client;
    ASSERT_EQ(0, Start(client));
    sMocapModels* first = client.GetBodyDefs();
    // The first record is still held during this call, so the client may neither reuse nor free
    // it; its name is read again below.
    sMocapModels* second = client.GetBodyDefs();
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_NE(first, second);
    EXPECT_EQ(1, second->nModels);
    EXPECT_STREQ("Body", second->Models[0].szName);
    EXPECT_STREQ("Body", first->Models[0].szName);
    // Both records belong to the caller and are freed one by one.
    TirzelHelper::FreeBodyDefs(first);
    TirzelHelper::FreeBodyDefs(second);
    EXPECT_EQ(0, client.Exit());
}

TEST_F(ClientAgainstFake, ModelDefWaitEndedByAnotherReplyGivesNull) {
    // The server answers TZL_RESPONSE to everything; a TZL_MODELDEF arrives
    // unasked first and must not be mistaken for the answer.
    FakeServer server([](const Datagram&) { return MakeDatagram(TZL_RESPONSE, {}); });
    TirzelClient client;
    ASSERT_EQ(0, Start(client));
    RawUdp late(kSendFromServer);
    late.SendTo(ModelDefDatagram(), "127.0.0.1", server.ClientPort());
    // Makes sure the unasked definitions have been received before the request starts; otherwise
    // they could come during the wait.
    ASSERT_TRUE(WaitUntil([&] { return trace.Has(4, "Command=5"); }));
    EXPECT_EQ(nullptr, client.GetBodyDefs());
    // A reply did come, just not one with definitions, so the result is null without the line that
    // a wait without any reply leaves.
    EXPECT_FALSE(trace.HasText("No response from Host"));
    EXPECT_EQ(0, client.Exit());
}

TEST_F(ClientAgainstFake, ServerAddressStartingWithZeroLeavesNoHostInfo) {
    TirzelClient client;
    // The start itself succeeds; only GetHostInfo then answers 3, as if no server were known.
    ASSERT_EQ(0, Start(client, "0.0.0.0"));
    HostInfo info;
    EXPECT_EQ(3, client.GetHostInfo(&info));
    EXPECT_EQ(0, client.Exit());
}

TEST_F(ClientAgainstFake, StartAndStopFollowTheLifecycle) {
    TirzelClient client;
    // Exit on a client that is not running gives -1, here before the first start and below after a
    // stop.
    EXPECT_EQ(-1, client.Exit());
    HostInfo info;
    EXPECT_EQ(3, client.GetHostInfo(&info)) << "no server is known before Initialize";
    ASSERT_EQ(0, Start(client));
    // A second start is refused with 1 and leaves the running client alone, as the Exit that
    // follows still returns 0.
    EXPECT_EQ(1, Start(client));
    EXPECT_EQ(1, trace.Count(2, "Already Initialized"));
    EXPECT_EQ(0, client.Exit());
    EXPECT_EQ(-1, client.Exit());
    EXPECT_EQ(0, Start(client));
    EXPECT_EQ(0, client.Exit());
    // The settings can also be changed while the client is stopped.
    EXPECT_EQ(0, client.SetVerbosityLevel(4));
    EXPECT_EQ(0, client.SetErrorMsgHandlerFunc(nullptr));
}

TEST_F(ClientAgainstFake, FailedStartUpReportsWhyAndCanBeRetried) {
    struct Case {
        const char* my;
        const char* server;
        const char* trace;
    };
    // Each case spoils one of the two addresses and leaves the other valid, so the trace must name
    // the right one.
    const Case cases[] = {
        {"999.1.1.1", "127.0.0.1", "Unable to find Nic Card Address \"999.1.1.1\""},
        {"127.0.0.1", "999.1.1.1", "Unable to convert \"999.1.1.1\" to IP Address for Host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace);
        TirzelClient client;
        char my[32], server[32];
        std::strcpy(my, c.my);
        std::strcpy(server, c.server);
        EXPECT_EQ(3, client.Initialize(my, server));
        EXPECT_EQ(1, trace.Count(1, c.trace));
        // A failed start leaves the client stopped, so there is nothing to exit, and the same
        // object can then be started with good addresses.
        EXPECT_EQ(-1, client.Exit());
        EXPECT_EQ(0, Start(client));
        EXPECT_EQ(0, client.Exit());
    }
    TirzelClient client;
    char my[] = "127.0.0.1";
    // A null server address fails, whereas EmptyAddressesAreWrittenBack shows that a null local
    // address is accepted.
    EXPECT_EQ(3, client.Initialize(my, nullptr));
}

TEST_F(ClientAgainstFake, EmptyAddressesAreWrittenBack) {
    FakeServer server;
    TirzelClient client;
    // Empty text asks for a default, which Initialize writes back, so the buffer must hold a full
    // dotted address and its NUL.
    char my[16] = "";
    char serverText[16] = "";
    ASSERT_EQ(0, client.Initialize(my, serverText));
    EXPECT_STREQ("127.0.0.1", my);
    EXPECT_STREQ("127.0.0.1", serverText);
    EXPECT_TRUE(trace.Has(3, "Initializing using default ethernet address: 127.0.0.1"));
    EXPECT_TRUE(WaitUntil([&] { return server.CountOf(TZL_PING) == 1; })) << "the ping goes to this computer";
    EXPECT_EQ(0, client.Exit());

    char serverAgain[16] = "127.0.0.1";
    // With a null local address the client picks its own and has nowhere to write it.
    ASSERT_EQ(0, client.Initialize(nullptr, serverAgain));
    EXPECT_EQ(0, client.Exit());
}

TEST_F(ClientAgainstFake, HeldDataPortStopsOnlyTheFrameReader) {
    // The holder owns the group's address and port exclusively, so the client cannot bind its data
    // socket while the holder exists.
    RawUdp holder("225.1.1.1", TZL_DATA_PORT);  // without SO_REUSEADDR
    ASSERT_TRUE(holder.Bound());
    FakeServer server(&AnswerRequests);
    TirzelClient client;
    ASSERT_EQ(0, Start(client));
    // Initialize has already returned 0 by then: the frame reader fails on its own, and the
    // command channel goes on.
    EXPECT_TRUE(WaitUntil([&] { return trace.Has(1, "Unable to initialize FrameReader"); }));
    void* response;
    int nBytes;
    EXPECT_EQ(0, client.Request("Four", &response, &nBytes));
    EXPECT_EQ(0, client.Exit());
    // Still one line after Exit, so the reader reported its failure once.
    EXPECT_EQ(1, trace.Count(1, "Unable to initialize FrameReader"));
}

#if defined(__linux__)
// Takes CAP_NET_BIND_SERVICE out of the calling thread's effective set, as
// for a program run without privilege; threads started meanwhile inherit that.
class WithoutPrivilegedPorts {
public:
    // Version 3 of the capability interface passes two 32-bit halves for each set, hence the
    // arrays of two; pid 0 means the calling thread.
    WithoutPrivilegedPorts() : header_{_LINUX_CAPABILITY_VERSION_3, 0} {
        syscall(SYS_capget, &header_, saved_);
        __user_cap_data_struct reduced[2];
        // The change is made in a copy, because saved_ is what the destructor puts back.
        std::memcpy(reduced, saved_, sizeof reduced);
        // CAP_NET_BIND_SERVICE is below 32 and so lies in the first half. Only the effective set
        // loses it; it stays in the permitted set, and that allows the destructor to raise it
        // again.
        reduced[0].effective &= ~(1u << CAP_NET_BIND_SERVICE);
        syscall(SYS_capset, &header_, reduced);
    }
    ~WithoutPrivilegedPorts() { syscall(SYS_capset, &header_, saved_); }

private:
    __user_cap_header_struct header_;
    __user_cap_data_struct saved_[2] = {};
};

TEST_F(ClientAgainstFake, WithoutPrivilegeForPort1001TheTraceSaysWhatToDo) {
    FakeServer server(&AnswerRequests);
    TirzelClient client;
    {
        WithoutPrivilegedPorts unprivileged;
        // The start must lie inside the block: threads created here inherit the reduced set and
        // keep it when the calling thread gets its own back.
        ASSERT_EQ(0, Start(client)) << "the command channel still works";
    }
    ASSERT_TRUE(WaitUntil([&] { return trace.Has(1, "Unable to initialize FrameReader"); }));
    EXPECT_EQ(1, trace.Count(1, "UDP port 1001 is privileged. Run as root, grant the program CAP_NET_BIND_SERVICE"));
    void* response;
    int nBytes;
    // Requests do not need the data port, so they are answered although the frame reader has
    // failed.
    EXPECT_EQ(0, client.Request("Four", &response, &nBytes));
    EXPECT_EQ(0, client.Exit());
}
#endif

TirzelClient* exitingClient = nullptr;
// -99 means that the handler has not called Exit yet; it differs from the 0 and -1 that Exit
// returns in these tests.
std::atomic<int> exitResult{-99};

void ExitFromHandler(sFrameOfMocapData*) {
    // The check lets only the first frame call Exit; a later one would replace the result 0 with
    // -1.
    if (exitResult.load() == -99) exitResult = exitingClient->Exit();
}

TEST_F(ClientAgainstFake, ExitFromInsideTheHandler) {
    TirzelClient client;
    // The handler receives no user pointer, so the client and the reset result must be in place
    // before the start.
    exitingClient = &client;
    exitResult = -99;
    client.SetDataHandlerFunc(&ExitFromHandler);
    ASSERT_EQ(0, Start(client));
    RawUdp server(kSendFromServer);
    ASSERT_TRUE(WaitUntil([&] {
        server.SendTo(SampleFrame(1).Datagram(), "225.1.1.1", TZL_DATA_PORT);
        return WaitUntil([&] { return exitResult.load() != -99; }, 50);
    }));
    EXPECT_EQ(0, exitResult.load());
    // The call from inside the handler already stopped the client, so there is nothing left to
    // exit.
    EXPECT_EQ(-1, client.Exit());

    // The handler is replaced while the client is stopped, and frame 2 then has to reach FrameSink
    // after the restart.
    client.SetDataHandlerFunc(&FrameSink::Handler);
    ASSERT_EQ(0, Start(client));
    EXPECT_TRUE(SendFramesUntil(server, SampleFrame(2).Datagram(), 1)) << "a new start receives frames again";
    EXPECT_EQ(0, client.Exit());
}

TEST_F(ClientAgainstFake, RepeatedStartAndStopLeaksNoDescriptorOrThread) {
#if defined(_WIN32)
    GTEST_SKIP() << "counts /proc/self entries, which Windows does not have";
#endif
    TraceCapture quiet(1);
    TirzelClient client;
    ASSERT_EQ(0, Start(client));  // let the resolver open what it keeps open
    ASSERT_EQ(0, client.Exit());
    // The baseline is taken after one full start and stop, so that what is opened once and kept
    // does not count as a leak.
    int descriptors = CountEntries("/proc/self/fd");
    int threads = CountEntries("/proc/self/task");
    // One descriptor or thread lost in each round would leave 200 extra entries, far from the
    // equality demanded below.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(0, Start(client));
        ASSERT_EQ(0, client.Exit());
    }
    EXPECT_EQ(descriptors, CountEntries("/proc/self/fd"));
    EXPECT_EQ(threads, CountEntries("/proc/self/task"));
}

}  // namespace
