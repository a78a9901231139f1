// The viewer's conversion of frames to the JSON it pushes, its counters,
// its check of capture files, and its HTTP endpoints.  The HTTP tests listen
// on 127.0.0.1; ctest runs them inside a private network namespace.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "exit_codes.h"
#include "frame_feed.h"
#include "http_address.h"
#include "net_checks.h"
#include "pcap.h"
#include "pcap_player.h"
#include "server_watch.h"
#include "snapshot.h"
#include "web_server.h"

namespace {

using nlohmann::json;

// A frame whose arrays live in the test, as a server application's would.
struct TestFrame {
    // The frame holds raw pointers into the vectors below, so it can be used only while this
    // object lives, and a copy of the object would still point at the original's markers.
    sFrameOfMocapData frame{};
    // One inner vector per set. When the outer vector grows it moves the inner ones, and a moved
    // vector keeps its buffer, so marker pointers handed out earlier stay valid.
    std::vector<std::vector<sMarker>> setMarkers;
    std::vector<sMarker> loose;
    std::vector<std::vector<sMarker>> bodyMarkers;

    // Fills the next unused slot and keeps the frame's count in step. There is no bounds check, so
    // a test may add at most TZL_MAX_MARKERSETS sets.
    void AddSet(const std::string& name, int markers) {
        setMarkers.emplace_back(static_cast<std::size_t>(markers), sMarker{1.5f, 2.0f, -0.25f});
        sMarkerSet& set = frame.MarkerSets[frame.nMarkerSets++];
        // snprintf cuts a long name and ends it with a NUL, so a name without one has to be
        // written into the field afterwards, as AwkwardNames does.
        std::snprintf(set.szName, sizeof set.szName, "%s", name.c_str());
        set.nMarkers = markers;
        set.Markers = setMarkers.back().data();
    }
    // The body gets the fixed position (1.2, 0.5, -3.0) and the identity rotation, qw = 1, which
    // the feed counts as a usable pose. With 0 markers the pointer is not to be followed.
    void AddBody(int id, int markers) {
        bodyMarkers.emplace_back(static_cast<std::size_t>(markers), sMarker{0.1f, 0.2f, 0.3f});
        sRigidBody& body = frame.RigidBodies[frame.nRigidBodies++];
        body = {id, 1.2f, 0.5f, -3.0f, 0, 0, 0, 1, markers, bodyMarkers.back().data()};
    }
};

// Gives the frame to a fresh feed and parses what it pushes. The first frame must be pushed at
// once, whatever the push rate, and the feed's own frame count is then 1.
json PushedFrame(const sFrameOfMocapData& frame) {
    view::FrameFeed feed;
    feed.OnFrameAt(frame, 0.0);
    return json::parse(feed.Newest().json);
}

struct JsonCase {
    const char* name;
    // Fills an empty TestFrame in place. The frame is built inside the test and not stored here,
    // because its pointers refer to the object that holds it.
    std::function<void(TestFrame&)> build;
    std::size_t sets, loose, bodies;
    const char* expected;  // the whole "frame" object, or "" to check the counts only
};

// Parameters print as their names in test names and failure messages, not as bytes.
void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

class FrameJson : public ::testing::TestWithParam<JsonCase> {};

TEST_P(FrameJson, PushedMessageHoldsTheFrame) {
    TestFrame test;
    GetParam().build(test);
    json message = PushedFrame(test.frame);
    const json& frame = message["frame"];
    EXPECT_EQ(frame["markerSets"].size(), GetParam().sets);
    EXPECT_EQ(frame["otherMarkers"].size(), GetParam().loose);
    EXPECT_EQ(frame["rigidBodies"].size(), GetParam().bodies);
    EXPECT_EQ(message["stats"]["frames"], 1);
    // An empty expected text starts with its NUL, which skips the full comparison. The big and
    // oddly named frames use this and are checked by their counts alone.
    if (*GetParam().expected) {
        // Comparing parsed objects ignores key order and spacing, but numbers must match exactly:
        // 1.2f has to be written as 1.2, since 1.2000000476837158 would parse to a different
        // double.
        EXPECT_EQ(frame, json::parse(GetParam().expected));
    }
}

void Empty(TestFrame&) {}
void Typical(TestFrame& t) {
    t.frame.iFrame = 42;
    t.frame.iCarriedValue = 7;
    t.AddSet("Wand", 2);
    // The list must be complete before its data() is taken two lines down, because adding to it
    // later could move the markers and leave the frame with a stale pointer.
    t.loose = {{0.5f, 0.25f, 1.0f}};
    t.frame.nOtherMarkers = 1;
    t.frame.OtherMarkers = t.loose.data();
    t.AddBody(3, 1);
}
// Every set and every body a frame can hold.
void Largest(TestFrame& t) {
    for (int i = 0; i < TZL_MAX_MARKERSETS; ++i) t.AddSet("set" + std::to_string(i), 4);
    for (int i = 0; i < TZL_MAX_RIGIDBODIES; ++i) t.AddBody(i, 0);
    // The largest 32-bit signed int, so the frame number is at its limit as well as the arrays.
    t.frame.iFrame = 2147483647;
}
// Counts beyond the record's arrays are read no further than the arrays go.
void CountsPastTheArrays(TestFrame& t) {
    // The arrays are filled first and only then are the counts raised by 5, so the expected sizes
    // stay at the two maximums. A feed that trusted the counts would read past the last slot.
    Largest(t);
    t.frame.nMarkerSets = TZL_MAX_MARKERSETS + 5;
    t.frame.nRigidBodies = TZL_MAX_RIGIDBODIES + 5;
}
// A name that fills its field without a NUL, and one that is not UTF-8.
void AwkwardNames(TestFrame& t) {
    t.AddSet("", 0);
    // Overwrites the whole field including the terminator AddSet wrote, so a reader that looks for
    // a NUL would run on into the next member.
    std::memset(t.frame.MarkerSets[0].szName, 'A', sizeof t.frame.MarkerSets[0].szName);
    // The byte 0xE9 opens a three-byte sequence in UTF-8 and nothing follows it. JSON text must be
    // valid UTF-8, so the feed has to replace it before it writes the message.
    t.AddSet("caf\xe9", 0);
}
// NaN and infinities become null, as JSON has no such numbers; the page
// leaves out the items that hold one.
void NotFinite(TestFrame& t) {
    t.AddSet("Wand", 1);
    // The frame points at this same buffer, so the change reaches it without setting the pointer
    // again. Only y is spoilt: x and z must still come out as numbers beside the null.
    t.setMarkers[0][0].y = std::numeric_limits<float>::quiet_NaN();
    t.AddBody(3, 0);
    t.frame.RigidBodies[0].x = std::numeric_limits<float>::infinity();
    t.frame.RigidBodies[0].qw = -std::numeric_limits<float>::infinity();
}

// The lambda at the end turns each case's name into the last part of the test name, as in
// Frames/FrameJson.PushedMessageHoldsTheFrame/Typical. GoogleTest needs these names to be unique
// and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameJson,
    ::testing::Values(
        JsonCase{"Empty", Empty, 0, 0, 0,
                 R"({"frame":0,"markerSets":[],"otherMarkers":[],"carriedValue":0,"rigidBodies":[]})"},
        JsonCase{"Typical", Typical, 1, 1, 1,
                 R"({"frame":42,"carriedValue":7,"otherMarkers":[[0.5,0.25,1.0]],
                     "markerSets":[{"name":"Wand","markers":[[1.5,2.0,-0.25],[1.5,2.0,-0.25]],"extraEntries":0}],
                     "rigidBodies":[{"id":3,"position":[1.2,0.5,-3.0],"orientation":[0.0,0.0,0.0,1.0],
                                     "markers":[[0.1,0.2,0.3]]}]})"},
        JsonCase{"Largest", Largest, TZL_MAX_MARKERSETS, 0, TZL_MAX_RIGIDBODIES, ""},
        JsonCase{"CountsPastTheArrays", CountsPastTheArrays, TZL_MAX_MARKERSETS, 0, TZL_MAX_RIGIDBODIES, ""},
        JsonCase{"AwkwardNames", AwkwardNames, 2, 0, 0, ""},
        JsonCase{"NotFinite", NotFinite, 1, 0, 1,
                 R"({"frame":0,"carriedValue":0,"otherMarkers":[],
                     "markerSets":[{"name":"Wand","markers":[[1.5,null,-0.25]],"extraEntries":0}],
                     "rigidBodies":[{"id":3,"position":[null,0.5,-3.0],"orientation":[0.0,0.0,0.0,null],
                                     "markers":[]}]})"}),
    [](const ::testing::TestParamInfo<JsonCase>& info) { return std::string(info.param.name); });

// The AwkwardNames case above checks only that two sets arrive; this test checks the text of their
// names.
TEST(FrameJsonNames, FullFieldAndNonUtf8AreReadable) {
    TestFrame test;
    AwkwardNames(test);
    json sets = PushedFrame(test.frame)["frame"]["markerSets"];
    // All TZL_MAX_NAMELENGTH characters must survive: reading stops at the end of the field, and
    // no character is given up for a terminator.
    EXPECT_EQ(sets[0]["name"], std::string(TZL_MAX_NAMELENGTH, 'A'));
    EXPECT_EQ(sets[1]["name"], "caf\xef\xbf\xbd");  // the stray byte becomes U+FFFD
}

// ---- Counters over every frame ----

struct CountCase {
    const char* name;
    std::vector<int> frameNumbers;
    // The totals expected after the last frame, in the order in which the cases below list them.
    long gaps, missing, late, duplicated, restarts;
    // An index into frameNumbers, not a frame number. The default matches no index, so the case
    // runs as a live stream without a new pass.
    std::size_t newPassAt = SIZE_MAX;  // a replay starts its next pass before this frame
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class FrameCounts : public ::testing::TestWithParam<CountCase> {};

TEST_P(FrameCounts, GapsMissingLateDuplicatedAndRestarts) {
    view::FrameFeed feed;
    TestFrame test;
    double at = 0;
    for (std::size_t i = 0; i < GetParam().frameNumbers.size(); ++i) {
        // The feed has to hear of the new pass before its first frame arrives; otherwise the drop
        // in frame numbers would be judged as it is in a live stream.
        if (i == GetParam().newPassAt) feed.StartReplayPass();
        test.frame.iFrame = GetParam().frameNumbers[i];
        // The time moves on before each call, so frame i arrives at (i + 1) * 0.01 s, and `at`
        // ends as the time of the last frame, which is when the counters are read.
        feed.OnFrameAt(test.frame, at += 0.01);
    }
    json stats = feed.StatsAt(at);
    // Late and repeated frames count too: this is the number of frames received, not of distinct
    // frame numbers.
    EXPECT_EQ(stats["frames"], GetParam().frameNumbers.size());
    EXPECT_EQ(stats["gaps"], GetParam().gaps);
    EXPECT_EQ(stats["missing"], GetParam().missing);
    EXPECT_EQ(stats["late"], GetParam().late);
    EXPECT_EQ(stats["duplicated"], GetParam().duplicated);
    EXPECT_EQ(stats["restarts"], GetParam().restarts);
}

// TwoGaps: 2 to 5 skips 3 and 4, 6 to 10 skips 7, 8 and 9, so 2 gaps and 5 missing. OneLate: 4
// opens a gap with 3 missing; when 3 arrives it counts as late and missing falls back to 0, but
// the gap stays. Repeated: the last 6 was seen before, so it is a duplicate, not late. Restart:
// falling from 901 to 1 is a restart, not a late frame. ReplayStartsAgain: the pass begins at
// index 3, so 9 to 7 counts as nothing, and 8 to 10 is one gap.
INSTANTIATE_TEST_SUITE_P(Sequences, FrameCounts,
                         ::testing::Values(CountCase{"InOrder", {1, 2, 3, 4}, 0, 0, 0, 0, 0},
                                           CountCase{"TwoGaps", {1, 2, 5, 6, 10}, 2, 5, 0, 0, 0},
                                           CountCase{"OneLate", {1, 2, 4, 3, 5}, 1, 0, 1, 0, 0},
                                           CountCase{"Repeated", {5, 5, 6, 7, 6}, 0, 0, 0, 2, 0},
                                           CountCase{"Restart", {900, 901, 1, 2}, 0, 0, 0, 0, 1},
                                           CountCase{"ReplayStartsAgain", {7, 8, 9, 7, 8, 10}, 1, 1, 0, 0, 0, 3}),
                         [](const ::testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

TEST(FramePushes, OneKilohertzIsPushedAtSixtyHertzAndCountedInFull) {
    view::FrameFeed feed(60.0);
    TestFrame test;
    test.AddBody(1, 0);
    for (int i = 0; i < 2000; ++i) {
        test.frame.iFrame = i + 1;
        feed.OnFrameAt(test.frame, 10.0 + i * 0.001);
    }
    // Read at the time of the last frame, 1.999 s after the first, so no silence lowers the rate.
    json stats = feed.StatsAt(10.0 + 1999 * 0.001);
    EXPECT_EQ(stats["frames"], 2000);
    EXPECT_NEAR(stats["rateHz"].get<double>(), 1000.0, 1.0);
    EXPECT_NEAR(stats["pushed"].get<double>(), 120.0, 1.0);  // 2 s at 60 Hz
    // The median is the 1 ms spacing itself, so the figure measures the time between frames and
    // not the deviation from an even beat, which would be 0 here.
    EXPECT_NEAR(stats["jitterMs"]["p50"].get<double>(), 1.0, 0.001);
    // The sequence number goes up by one with each push and starts at 1, so the newest one equals
    // the number of pushes.
    EXPECT_EQ(feed.Newest().sequence, stats["pushed"].get<long>());
    // The frame pushed last is one of the last frames of its interval.
    EXPECT_GT(json::parse(feed.Newest().json)["frame"]["frame"].get<int>(), 2000 - 17);
}

TEST(FramePushes, ASilentStreamShowsTimeSinceTheLastFrameAndNoRate) {
    view::FrameFeed feed;
    TestFrame test;
    // The frame number stays 0 throughout, so all but the first are repeats; the rate is expected
    // to count them all the same, near 100 Hz.
    for (int i = 0; i < 200; ++i) feed.OnFrameAt(test.frame, i * 0.01);
    EXPECT_GT(feed.StatsAt(1.99)["rateHz"].get<double>(), 90.0);
    json later = feed.StatsAt(1.99 + 2.5);
    EXPECT_DOUBLE_EQ(later["sinceLastFrame"].get<double>(), 2.5);
    // After 2.5 s of silence the rate must be exactly 0, not an average that still includes the
    // old frames.
    EXPECT_EQ(later["rateHz"], 0.0);
}

// Body 2 is present in frames 0 to 49, and its qw is 0 in 13 of them (0, 4, up to 48), which
// leaves 50 - 13 = 37 usable poses. The share is taken of all 100 frames, so frames without the
// body count against it: 37 / 100 = 0.37.
TEST(Tracking, ShareOfRecentFramesWithAUsablePose) {
    view::FrameFeed feed;
    TestFrame test;
    test.AddBody(1, 0);
    test.AddBody(2, 0);
    for (int i = 0; i < 100; ++i) {
        // The other three parts of the rotation are 0 already, so qw = 0 makes it all zero, which
        // is no rotation at all and marks the body as untracked.
        test.frame.RigidBodies[1].qw = (i % 4 == 0) ? 0.0f : 1.0f;  // body 2 untracked in every fourth frame
        test.frame.nRigidBodies = i < 50 ? 2 : 1;                    // and gone after 50 frames
        feed.OnFrameAt(test.frame, i * 0.01);
    }
    json tracking = feed.StatsAt(1.0)["tracking"];
    ASSERT_EQ(tracking.size(), 2u);
    EXPECT_EQ(tracking[0], json({{"id", 1}, {"share", 1.0}}));
    EXPECT_EQ(tracking[1], json({{"id", 2}, {"share", 0.37}}));  // tracked in 37 of the 100 frames
}

// Each frame brings one ID not seen before, three times as many as a frame can hold. The table
// must stop at TZL_MAX_RIGIDBODIES rows; which IDs it keeps is left open.
TEST(Tracking, EverNewIdsDoNotGrowTheTable) {
    view::FrameFeed feed;
    TestFrame test;
    test.AddBody(0, 0);
    for (int i = 0; i < 3 * TZL_MAX_RIGIDBODIES; ++i) {
        test.frame.RigidBodies[0].ID = i;
        feed.OnFrameAt(test.frame, i * 0.001);
    }
    EXPECT_EQ(feed.StatsAt(10.0)["tracking"].size(), static_cast<std::size_t>(TZL_MAX_RIGIDBODIES));
}

// ---- Capture files ----

class CaptureFile : public ::testing::Test {
protected:
    std::string path = ::testing::TempDir() + "tirzel_view_test.pcap";
    void TearDown() override { std::remove(path.c_str()); }

    // By default the datagram goes to the multicast group on the data port, as streamed frames do.
    // `to` changes the address alone and the port stays the same, so a stray datagram differs from
    // a frame only by where it was sent.
    tools::CapturedDatagram Datagram(std::vector<unsigned char> payload, const char* to = TZL_MULTICAST_GROUP) {
        tools::CapturedDatagram d;
        tools::ParseDotted("127.0.0.1", reinterpret_cast<in_addr*>(&d.sourceAddress));
        tools::ParseDotted(to, reinterpret_cast<in_addr*>(&d.destinationAddress));
        d.sourcePort = 40000;
        d.destinationPort = TZL_DATA_PORT;
        d.payload = std::move(payload);
        return d;
    }
    // An encoded empty frame: header and the frame's fixed fields.
    tools::CapturedDatagram Frame() {
        sFrameOfMocapData frame{};
        sPacket packet{};
        TirzelServer encoder;
        encoder.BuildPacket_FrameOfMocapData(&frame, &packet);
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&packet);
        // The payload is the 4-byte header and the nDataBytes that follow it, not the whole
        // sPacket, whose buffer is larger than the encoded frame.
        return Datagram(std::vector<unsigned char>(bytes, bytes + 4 + packet.nDataBytes));
    }
    void Write(const std::vector<tools::CapturedDatagram>& datagrams) {
        // Replaces whatever is at the path. A failed ASSERT here leaves only this helper, and the
        // calling test goes on. Close must succeed before the file is read back.
        tools::PcapWriter writer;
        std::string error;
        ASSERT_TRUE(writer.Open(path, &error)) << error;
        for (const auto& d : datagrams) ASSERT_TRUE(writer.Write(d, &error)) << error;
        ASSERT_TRUE(writer.Close(&error)) << error;
    }
    // Reads the file afresh on each call, so a test can call it again for its failure text. It
    // also checks that a refused capture carries the exit code for file errors.
    std::string CheckError() {
        view::CaptureSummary summary;
        tools::CheckResult check = view::CheckCapture(path, &summary);
        EXPECT_EQ(check.exitCode, check.Ok() ? 0 : tools::kExitFile);
        return check.message;
    }
};

TEST_F(CaptureFile, FramesForTheGroupPass) {
    // The stray payload is 3 bytes, too short even for a header, so it would be refused as no
    // packet if its address did not rule it out first.
    Write({Frame(), Datagram({1, 2, 3}, "127.0.0.1"), Frame()});  // a stray datagram elsewhere is skipped
    view::CaptureSummary summary;
    EXPECT_TRUE(view::CheckCapture(path, &summary).Ok());
    EXPECT_EQ(summary.frames, 2);
}

TEST_F(CaptureFile, ADatagramThatIsNoPacketIsNamedByRecord) {
    // The header announces 99 bytes but only one follows. Records are counted from 1, so the bad
    // one after the good frame is record 2.
    Write({Frame(), Datagram({7, 0, 99, 0, 1})});
    EXPECT_NE(CheckError().find("record 2 is not a TirzelLib datagram"), std::string::npos) << CheckError();
}

TEST_F(CaptureFile, ACutShortCaptureIsNamedByRecord) {
    Write({Frame(), Frame()});
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first argument keep this from being read as the declaration
    // of a function.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    // Dropping 5 bytes cuts into the payload of the second record and leaves the first whole. The
    // temporary stream closes at the end of the statement, so the file is complete on disk before
    // it is checked.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() - 5);
    EXPECT_NE(CheckError().find("record 2: the capture ends inside the record"), std::string::npos) << CheckError();
}

TEST_F(CaptureFile, NotACaptureOrNoFramesIsAnError) {
    std::ofstream(path) << "hello, this is text";
    EXPECT_NE(CheckError().find("is not a pcap capture"), std::string::npos) << CheckError();
    Write({Datagram({1, 0, 0, 0})});  // a ping reply: a packet, but no frame
    EXPECT_NE(CheckError().find("holds no TirzelLib frames"), std::string::npos) << CheckError();
}

// ---- The listening address ----

struct AddressCase {
    const char* text;
    bool ok;
    // Host and port are compared only for valid texts; in the refused cases they are placeholders.
    const char* host;
    int port;
};

// These cases get no names of their own, so the tests are numbered, and this text and verdict are
// what tells them apart in a failure message.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << '"' << c.text << (c.ok ? "\" valid" : "\" refused"); }

class HttpAddressText : public ::testing::TestWithParam<AddressCase> {};

TEST_P(HttpAddressText, Parses) {
    view::HttpAddress address;
    tools::CheckResult check = view::ParseHttpAddress(GetParam().text, &address);
    // Stops here when the verdict is wrong, because the address is only worth comparing after a
    // successful parse.
    ASSERT_EQ(check.Ok(), GetParam().ok) << check.message;
    if (!check.Ok()) {
        EXPECT_EQ(check.exitCode, tools::kExitUsage);
        return;
    }
    EXPECT_EQ(address.host, GetParam().host);
    EXPECT_EQ(address.port, GetParam().port);
}

// Ports 1 and 65535 are the ends of the range, with 0 and 65536 just outside it. Only four-part
// dotted addresses pass: localhost is refused, and so is 1.2.3, which some system parsers accept
// as a short form.
INSTANTIATE_TEST_SUITE_P(Texts, HttpAddressText,
                         ::testing::Values(AddressCase{"127.0.0.1:8080", true, "127.0.0.1", 8080},
                                           AddressCase{"0.0.0.0:1", true, "0.0.0.0", 1},
                                           AddressCase{"10.1.2.3:65535", true, "10.1.2.3", 65535},
                                           AddressCase{"127.0.0.1", false, "", 0},
                                           AddressCase{"127.0.0.1:", false, "", 0},
                                           AddressCase{"127.0.0.1:0", false, "", 0},
                                           AddressCase{"127.0.0.1:65536", false, "", 0},
                                           AddressCase{"127.0.0.1:80x", false, "", 0},
                                           AddressCase{"localhost:8080", false, "", 0},
                                           AddressCase{"1.2.3:8080", false, "", 0}));

// ---- The web server ----

constexpr int kPort = 18080;

class WebServerTest : public ::testing::Test {
protected:
    std::string root = ::testing::TempDir() + "tirzel_view_web";
    view::FrameFeed feed;
    view::InfoBoard board;
    // Declared after the feed and the board that it serves from, so it is also destroyed before
    // them.
    std::unique_ptr<view::WebServer> server;
    // Creating the client opens no connection; it connects with each request, so it may exist
    // before the server listens.
    httplib::Client client{"127.0.0.1", kPort};

    // Lays out a small web root and publishes the info before the server starts, so the first
    // request already finds both. If Bind fails, the ASSERT ends the setup, GoogleTest skips the
    // test body, and TearDown still runs.
    void SetUp() override {
        std::system(("mkdir -p " + root + "/app").c_str());
        std::ofstream(root + "/index.html") << "<!doctype html><title>viewer</title>";
        std::ofstream(root + "/app/main.js") << "export const a = 1;";
        board.Publish({{"source", "test"}, {"server", {{"name", "Tirzel.dll"}}}});
        server.reset(new view::WebServer(feed, board, root));
        view::HttpAddress address;
        address.port = kPort;
        tools::CheckResult bound = server->Bind(address);
        ASSERT_TRUE(bound.Ok()) << bound.message;
        server->Start();
    }
    void TearDown() override {
        // The server goes first, so that it is no longer serving from the directory when the next
        // line deletes it.
        server.reset();
        std::system(("rm -rf " + root).c_str());
    }
};

TEST_F(WebServerTest, ServesThePageAndItsModules) {
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<title>viewer</title>"), std::string::npos);
    auto module = client.Get("/app/main.js");
    ASSERT_TRUE(module);
    EXPECT_EQ(module->status, 200);
    // A prefix test, so a charset after the type is allowed. The type matters because browsers
    // refuse to run a module script that is not served as JavaScript.
    EXPECT_EQ(module->get_header_value("Content-Type").rfind("application/javascript", 0), 0u);
}

TEST_F(WebServerTest, UnknownPathsAre404) {
    // index.html does exist, so the 404 for /../index.html shows that such a path is not folded
    // into a valid one. The ASSERT below separates a lost connection from a wrong status.
    for (const char* path : {"/nothing", "/app/nothing.js", "/api/nothing", "/../index.html", "/app/../../etc/passwd"}) {
        auto response = client.Get(path);
        ASSERT_TRUE(response) << path;
        EXPECT_EQ(response->status, 404) << path;
    }
}

TEST_F(WebServerTest, ApiAnswersJson) {
    // Must come before any frame is fed: with nothing to show yet the answer is 204, a success
    // without a body, and not an error.
    auto none = client.Get("/api/frame");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 204);
    TestFrame test;
    test.frame.iFrame = 77;
    feed.OnFrameAt(test.frame, feed.Now());
    auto frame = client.Get("/api/frame");
    ASSERT_TRUE(frame);
    EXPECT_EQ(json::parse(frame->body)["frame"]["frame"], 77);
    auto stats = client.Get("/api/stats");
    ASSERT_TRUE(stats);
    // Still 1 after several requests: asking for the frame does not count as receiving one.
    EXPECT_EQ(json::parse(stats->body)["frames"], 1);
    auto info = client.Get("/api/info");
    ASSERT_TRUE(info);
    EXPECT_EQ(json::parse(info->body)["server"]["name"], "Tirzel.dll");
}

TEST_F(WebServerTest, EventStreamSendsInfoThenNewestFrames) {
    // Feeds 40 frames 20 ms apart, about 0.8 s in all, while the request below is open, so the
    // feed is written by this thread and read by the server's at the same time.
    std::thread frames([this] {
        TestFrame test;
        for (int i = 1; i <= 40; ++i) {
            test.frame.iFrame = i;
            feed.OnFrameAt(test.frame, feed.Now());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::string received;
    auto response = client.Get("/events", [&](const char* data, std::size_t length) {
        received.append(data, length);
        // Returning false ends the download, which happens at the second frame event. Before the
        // first one, find gives npos, and npos + 1 wraps to 0, so the outer search starts from the
        // beginning, finds nothing and the download goes on. Ending it this way makes the client
        // report a cancelled request, which is why `response` is not checked.
        return received.find("event: frame", received.find("event: frame") + 1) == std::string::npos;
    });
    // A thread must be joined before it is destroyed, or the program terminates; for that reason
    // no ASSERT, which could return early, stands before this line.
    frames.join();
    // The text must begin exactly so: the reconnect delay in milliseconds, then the info event,
    // and only after it any frame.
    EXPECT_EQ(received.rfind("retry: 1000\n\nevent: info\ndata: {", 0), 0u) << received.substr(0, 80);
    EXPECT_NE(received.find("event: frame\ndata: {\"frame\":{"), std::string::npos);
}

TEST_F(WebServerTest, ATakenPortIsOneLineNamingTheFix) {
    view::FrameFeed otherFeed;
    view::WebServer other(otherFeed, board, root);
    view::HttpAddress address;
    address.port = kPort;
    // The fixture's own server already holds this port, so the second bind has to fail.
    tools::CheckResult check = other.Bind(address);
    EXPECT_EQ(check.exitCode, tools::kExitUsage);
    EXPECT_NE(check.message.find("the port is taken"), std::string::npos) << check.message;
    // The suggestion is the same host with the next port, 18080 + 1, written as an option the user
    // can paste.
    EXPECT_NE(check.message.find("--http 127.0.0.1:18081"), std::string::npos) << check.message;
    EXPECT_EQ(check.message.find('\n'), std::string::npos);
}

TEST(HttpBind, AnAddressOfAnotherComputerIsNamed) {
    view::HttpAddress address;
    address.host = "192.0.2.1";  // a documentation address: never this computer's
    tools::CheckResult check = view::CheckHttpBind(address);
    EXPECT_EQ(check.exitCode, tools::kExitUsage);
    EXPECT_NE(check.message.find("is not an address of this computer"), std::string::npos) << check.message;
}

// The arguments are the request's result code, the answer's bytes and their count. The value is a
// little-endian int: 1 gives Y, 2 gives Z and 3 gives no name. An empty answer, or a failed
// request with a null pointer, must give "" without reading the bytes.
TEST(UpAxis, AnswerToGetUpAxis) {
    const unsigned char y[4] = {1, 0, 0, 0}, z[4] = {2, 0, 0, 0}, bad[4] = {3, 0, 0, 0};
    EXPECT_EQ(view::UpAxisName(0, y, 4), "Y");
    EXPECT_EQ(view::UpAxisName(0, z, 4), "Z");
    EXPECT_EQ(view::UpAxisName(0, bad, 4), "");
    EXPECT_EQ(view::UpAxisName(0, y, 0), "");
    EXPECT_EQ(view::UpAxisName(6, nullptr, 0), "");
}

}  // namespace

// ---- Snapshots ----

namespace {

struct DurationCase {
    const char* text;
    double seconds;  // -1: refused
};

void PrintTo(const DurationCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class Durations : public ::testing::TestWithParam<DurationCase> {};

// One comparison covers both outcomes, since a refused text gives exactly -1.
TEST_P(Durations, Parse) { EXPECT_DOUBLE_EQ(view::ParseDuration(GetParam().text), GetParam().seconds); }

// A number without a unit is in seconds. "-1s" must be refused, as a negative result already means
// failure. "nan" and "inf" are listed because the standard number parsers accept them, and no wait
// could be based on them.
INSTANTIATE_TEST_SUITE_P(Texts, Durations,
                         ::testing::Values(DurationCase{"5s", 5}, DurationCase{"2.5", 2.5}, DurationCase{"500ms", 0.5},
                                           DurationCase{"1m", 60}, DurationCase{"", -1}, DurationCase{"s", -1},
                                           DurationCase{"5 s", -1}, DurationCase{"-1s", -1}, DurationCase{"5h", -1},
                                           DurationCase{"nan", -1}, DurationCase{"inf", -1}));

// Four characters stand for three bytes and each = at the end takes one away: TWFu gives 3 bytes,
// TWE= gives 2, TQ== gives 1. The first case is the 8-byte signature that opens a PNG file: 12
// characters make 9 bytes, less one.
TEST(Base64, DecodesWhatTheBrowserSendsAndRefusesTheRest) {
    const struct {
        const char* text;
        bool ok;
        std::string bytes;
    } cases[] = {
        {"iVBORw0KGgo=", true, std::string("\x89PNG\r\n\x1a\n", 8)},
        {"TWFu", true, "Man"},
        {"TWE=", true, "Ma"},
        {"TQ==", true, "M"},
        {"", true, ""},
        {"TWF", false, ""},   // not a multiple of 4
        {"TW=u", false, ""},  // padding inside
        {"T!Fu", false, ""},  // not in the alphabet
    };
    for (const auto& c : cases) {
        // A new string for each case, so the bytes of one case cannot make the next one pass.
        std::string bytes;
        EXPECT_EQ(view::DecodeBase64(c.text, &bytes), c.ok) << c.text;
        // What a refused text leaves in `bytes` is not part of the contract tested here.
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
}

}  // namespace
