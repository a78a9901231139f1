// The client against the library's own server, both on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "TirzelLib.h"
#include "client/client_test_support.h"
#include "protocol/model_codec.h"
#include "support/trace_capture.h"

using namespace client_test;
using tzl_test::TraceCapture;

namespace {

// Runs TirzelClient against a real TirzelServer in the same process, so that requests, answers and
// frames pass through encoding, sockets and decoding. The fixture starts the server and holds each
// test back until a raw ping has been answered; the test then starts its client. Sender and
// receiver both build frames with SampleFrame from the frame number, so a handler can rebuild what
// was sent and compare it field by field. AnswerRequest supplies the model definitions and the
// current frame that a client asks for.
constexpr int kFrames = 30;

// Coordinates are compared with == and no tolerance, since a trip over the wire must not change
// them.
bool SameMarkers(const sMarker* a, const sMarker* b, int n) {
    for (int i = 0; i < n; ++i)
        if (a[i].x != b[i].x || a[i].y != b[i].y || a[i].z != b[i].z) return false;
    return true;
}

bool SameBody(const sRigidBody& a, const sRigidBody& b) {
    // nMarkers is compared before the markers, and && stops there, so SameMarkers is not run over
    // arrays of different lengths.
    return a.ID == b.ID && a.x == b.x && a.y == b.y && a.z == b.z && a.qx == b.qx && a.qy == b.qy &&
           a.qz == b.qz && a.qw == b.qw && a.nMarkers == b.nMarkers && SameMarkers(a.Markers, b.Markers, a.nMarkers);
}

bool SameFrame(const sFrameOfMocapData& a, const sFrameOfMocapData& b) {
    // The counts must agree before the loops run, because the loops index both frames by the
    // counts of a.
    if (a.iFrame != b.iFrame || a.nMarkerSets != b.nMarkerSets || a.nOtherMarkers != b.nOtherMarkers ||
        a.iCarriedValue != b.iCarriedValue || a.nRigidBodies != b.nRigidBodies)
        return false;
    for (int i = 0; i < a.nMarkerSets; ++i) {
        const sMarkerSet& x = a.MarkerSets[i];
        const sMarkerSet& y = b.MarkerSets[i];
        if (std::strcmp(x.szName, y.szName) != 0 || x.nMarkers != y.nMarkers ||
            !SameMarkers(x.Markers, y.Markers, x.nMarkers))
            return false;
    }
    for (int i = 0; i < a.nRigidBodies; ++i)
        if (!SameBody(a.RigidBodies[i], b.RigidBodies[i])) return false;
    return SameMarkers(a.OtherMarkers, b.OtherMarkers, a.nOtherMarkers);
}

// Per-client frame checks: every frame must equal the one the server sent.
template <int N>
struct CheckedSink {
    // The handler is a plain function without a user argument, so each N gets its own function and
    // its own counters. They live as long as the program, and each test has to reset the pair it
    // uses.
    static inline std::atomic<int> frames{0};
    static inline std::atomic<int> mismatches{0};
    static void Handler(sFrameOfMocapData* frame) {
        if (!SameFrame(*frame, SampleFrame(frame->iFrame).frame)) ++mismatches;
        // Raised last, so that a test that has seen the full frame count also sees the mismatch of
        // the last frame.
        ++frames;
    }
};

// These are globals because ServerModels returns a struct that merely points to them, and they are
// writable arrays because its fields are char pointers.
char modelName[] = "Wand";
char markerA[] = "tip";
char markerB[] = "base";
char* markerNames[] = {markerA, markerB};
char valueName[] = "Length";
char* valueNames[] = {valueName};
int modelValues[] = {42};

sMocapModels ServerModels() {
    sMocapModels models = {};
    models.nModels = 1;
    models.Models[0] = {modelName, 2, markerNames, 1, valueNames, modelValues};
    return models;
}

int AnswerRequest(sPacket* in, sPacket* out) {
    if (in->iMessage == TZL_REQUEST_MODELDEF) {
        sMocapModels models = ServerModels();
        tzl::EncodeModels(&models, out);
    } else {
        // Any request other than one for model definitions is answered with frame 123, the number
        // CurrentFrameIsTheServersFrame expects.
        SampleFrame current(123);
        tzl::EncodeFrame(&current.frame, out);
    }
    return 1;
}

class ClientWithServer : public ::testing::Test {
protected:
    void SetUp() override {
        server.SetRequestHandlerFunc(&AnswerRequest);
        ASSERT_EQ(0, server.Initialize("127.0.0.1"));
        // The listener binds its port on its own thread, and a client pings
        // only once at start-up: wait until the server answers.
        tzl_test::RawUdp peer("127.0.0.1");
        tzl_test::Datagram reply;
        ASSERT_TRUE(WaitUntil([&] {
            peer.SendTo(tzl_test::MakeDatagram(TZL_PING, {}), "127.0.0.1", TZL_COMMAND_PORT);
            return peer.Receive(&reply, 20);
        }, 10000));
    }

    int Start(TirzelClient& client) {
        // Initialize may write an address back into its arguments, so it gets arrays instead of
        // literals; 16 bytes hold the longest dotted IPv4 address and its NUL.
        char my[16] = "127.0.0.1";
        char host[16] = "127.0.0.1";
        return client.Initialize(my, host);
    }
    // Sends frames first..last once the server's data socket is up.
    void SendFrames(int first, int last) {
        for (int i = first; i <= last; ++i) {
            SampleFrame sample(i);
            sPacket packet = {};
            ASSERT_EQ(0, server.BuildPacket_FrameOfMocapData(&sample.frame, &packet));
            // A packet is sent again only after a result of 0 or less. A failed ASSERT leaves
            // SendFrames alone, and the calling test goes on to its own checks.
            ASSERT_TRUE(WaitUntil([&] { return server.SendPacket(&packet) > 0; }));
        }
    }

    // Declared before the server so that it is destroyed after it and is still there for what the
    // server traces while stopping.
    TraceCapture trace{4};
    TirzelServer server;
};

TEST_F(ClientWithServer, PingReplyFillsHostInfo) {
    TirzelClient client;
    ASSERT_EQ(0, Start(client));
    HostInfo info;
    // The lookup may end before or after the AutoConnected line.
    ASSERT_TRUE(WaitUntil([&] { return trace.Has(3, "AutoConnected to:"); }));
    // GetHostInfo must return 0 before info is read, as info is not initialised; && keeps that
    // order.
    ASSERT_TRUE(WaitUntil([&] { return client.GetHostInfo(&info) == 0 && info.hostName[0] != '\0'; }));
    EXPECT_EQ(1, info.bAutoConnected);
    EXPECT_STREQ("Tirzel.dll", info.hostAppName);
    EXPECT_EQ(std::vector<unsigned char>({1, 1, 0, 0}),
              std::vector<unsigned char>(info.hostAppVersion, info.hostAppVersion + 4));
    EXPECT_EQ(tzl_test::Addr("127.0.0.1"), info.hostAddress.s_addr);
    EXPECT_STREQ("localhost", info.hostName);
    // The server's announcement to the group may reach the data channel
    // before the ping reply: the line then shows what was known at that time.
    EXPECT_EQ(1, trace.Count(3, "AutoConnected to:"));
    EXPECT_TRUE(trace.Has(3, " at 127.0.0.1 ("));
    // Frames from the server are a second occasion to connect, so the line is counted once more
    // after them.
    SendFrames(1, 3);
    EXPECT_EQ(0, client.Exit());
    EXPECT_EQ(1, trace.Count(3, "AutoConnected to:")) << "traced once, whichever channel heard first";
}

TEST_F(ClientWithServer, FramesArriveWithEveryField) {
    using Sink = CheckedSink<0>;
    Sink::frames = 0;
    Sink::mismatches = 0;
    TirzelClient client;
    // Set before the start, so that frame 1 already finds the handler.
    client.SetDataHandlerFunc(&Sink::Handler);
    ASSERT_EQ(0, Start(client));
    SendFrames(1, kFrames);
    EXPECT_TRUE(WaitUntil([] { return Sink::frames.load() == kFrames; }));
    EXPECT_EQ(0, client.Exit());
    // Counted again after Exit: a frame delivered twice after the wait had ended would make this
    // more than 30.
    EXPECT_EQ(kFrames, Sink::frames.load());
    EXPECT_EQ(0, Sink::mismatches.load());
}

TEST_F(ClientWithServer, TwoClientsOnOneHostBothGetEveryFrame) {
    using SinkA = CheckedSink<1>;
    using SinkB = CheckedSink<2>;
    SinkA::frames = SinkB::frames = 0;
    SinkA::mismatches = SinkB::mismatches = 0;
    TirzelClient a, b;
    a.SetDataHandlerFunc(&SinkA::Handler);
    b.SetDataHandlerFunc(&SinkB::Handler);
    ASSERT_EQ(0, Start(a));
    ASSERT_EQ(0, Start(b));
    SendFrames(1, kFrames);
    // Both conditions share one wait because the two clients may finish in either order.
    EXPECT_TRUE(WaitUntil([] { return SinkA::frames.load() == kFrames && SinkB::frames.load() == kFrames; }));
    EXPECT_EQ(0, a.Exit());
    EXPECT_EQ(0, b.Exit());
    EXPECT_EQ(kFrames, SinkA::frames.load());
    EXPECT_EQ(kFrames, SinkB::frames.load());
    EXPECT_EQ(0, SinkA::mismatches.load() + SinkB::mismatches.load());
}

TEST_F(ClientWithServer, TextCommandsGetTheServersAnswers) {
    struct Case {
        const char* command;
        int result;
        std::vector<unsigned char> bytes;
    };
    const Case cases[] = {
        {"GetUpAxis", 0, {1, 0, 0, 0}},
        {"GetContextFrameRate", 0, {0x00, 0x00, 0x70, 0x42}},
        {"GetConversionToMillimeters", 0, {0x00, 0x00, 0x80, 0x3F}},
        {"LiveMode", 0, {}},
        {"NoSuchCommand", 6, {}},
    };
    TirzelClient client;
    ASSERT_EQ(0, Start(client));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        void* response = nullptr;
        // With -1 at the start, a Request that left nBytes untouched would fail the size check
        // even where no bytes are expected.
        int nBytes = -1;
        ASSERT_EQ(c.result, client.Request(c.command, &response, &nBytes));
        ASSERT_EQ(static_cast<int>(c.bytes.size()), nBytes);
        // An empty answer has nothing to compare, and response is then not read.
        if (nBytes > 0) {
            EXPECT_EQ(0, std::memcmp(c.bytes.data(), response, c.bytes.size()));
        }
    }
    EXPECT_EQ(0, client.Exit());
    void* response = nullptr;
    int nBytes = -1;
    // After Exit the same command that was answered above ends with 4, the result for no reply.
    EXPECT_EQ(4, client.Request("GetUpAxis", &response, &nBytes)) << "no reply once stopped";
}

TEST_F(ClientWithServer, BodyDefsEqualTheServersDefinitions) {
    TirzelClient client;
    ASSERT_EQ(0, Start(client));
    sMocapModels* models = client.GetBodyDefs();
    ASSERT_NE(nullptr, models);
    ASSERT_EQ(1, models->nModels);
    const sModelDef& m = models->Models[0];
    EXPECT_STREQ("Wand", m.szName);
    ASSERT_EQ(2, m.nMarkerNames);
    EXPECT_STREQ("tip", m.MarkerNames[0]);
    EXPECT_STREQ("base", m.MarkerNames[1]);
    ASSERT_EQ(1, m.nNamedValues);
    EXPECT_STREQ("Length", m.ValueNames[0]);
    EXPECT_EQ(42, m.Values[0]);
    // The record belongs to the caller, so it is freed here, after the last field has been read.
    TirzelHelper::FreeBodyDefs(models);
    EXPECT_EQ(0, client.Exit());
}

TEST_F(ClientWithServer, CurrentFrameIsTheServersFrame) {
    TirzelClient client;
    ASSERT_EQ(0, Start(client));
    sFrameOfMocapData* frame = client.GetCurrentFrame();
    ASSERT_NE(nullptr, frame);
    // The comparison comes before the second GetCurrentFrame, which writes into the same record.
    EXPECT_TRUE(SameFrame(*frame, SampleFrame(123).frame));
    EXPECT_EQ(frame, client.GetCurrentFrame()) << "the client's own record, reused";
    EXPECT_EQ(0, client.Exit());
}

}  // namespace
