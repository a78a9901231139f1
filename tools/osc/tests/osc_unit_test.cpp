// The address space and its splitting, read back with liblo's own
// deserialiser; the receiver addresses; the rule that only newer frames go out.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lo/lo.h>

#include "forwarder.h"
#include "frame_encoder.h"
#include "receivers.h"

namespace osc {
namespace {

// What one OSC message holds, in a form that compares with ==. A float widens to double without
// loss, so expected values written as float literals match exactly.
struct Message {
    std::string address;
    std::string types;
    std::vector<double> numbers;  // every argument, ints and floats alike
};

// Copies everything out of liblo's structures, so nothing in the result points into the datagram
// or the freed message. The casts are there because liblo takes non-const pointers.
Message Decode(const char* data, std::size_t size) {
    Message out;
    out.address = lo_get_path(const_cast<char*>(data), static_cast<ssize_t>(size));
    int result = 0;
    lo_message message = lo_message_deserialise(const_cast<char*>(data), size, &result);
    EXPECT_NE(message, nullptr) << "liblo error " << result << " in " << out.address;
    // EXPECT_NE records the failure but goes on, and the calls below need a message, so a refused
    // one returns with its address only.
    if (!message) return out;
    out.types = lo_message_get_types(message);
    lo_arg** args = lo_message_get_argv(message);
    for (std::size_t i = 0; i < out.types.size(); ++i)
        out.numbers.push_back(out.types[i] == 'i' ? args[i]->i : static_cast<double>(args[i]->f));
    lo_message_free(message);
    return out;
}

// The messages of a datagram: a bundle's elements in order, or the one message.
std::vector<Message> Messages(const std::vector<char>& datagram) {
    std::vector<Message> messages;
    // A bundle starts with 16 bytes: "#bundle" with its closing zero, which the comparison of 8
    // bytes includes, and a time tag of 8. Whatever does not start so is read as a single message.
    if (datagram.size() < 16 || std::memcmp(datagram.data(), "#bundle", 8) != 0) {
        messages.push_back(Decode(datagram.data(), datagram.size()));
        return messages;
    }
    // Each element is a big-endian length of 4 bytes and then the message. A first message of 20
    // bytes moves the position from 16 to 40.
    for (std::size_t at = 16; at + 4 <= datagram.size();) {
        uint32_t length = 0;
        std::memcpy(&length, datagram.data() + at, 4);
        length = ntohl(length);
        EXPECT_LE(at + 4 + length, datagram.size());
        messages.push_back(Decode(datagram.data() + at + 4, length));
        at += 4 + length;
    }
    return messages;
}

// A frame record and the arrays it points into.
struct TestFrame {
    std::vector<std::vector<sMarker>> sets;
    std::vector<sMarker> other;
    // Zeroed, so the counts start at 0. The record points into the two vectors above, so a copy of
    // a TestFrame would still point into the original.
    sFrameOfMocapData frame{};

    TestFrame(int number, int bodies, std::vector<std::pair<std::string, int>> setSizes, int others) {
        frame.iFrame = number;
        // IDs count from 1 and the rotation is the identity: body 2 stands at 0.5, 1, 2 with a
        // quaternion of 0, 0, 0, 1.
        for (int b = 0; b < bodies; ++b) frame.RigidBodies[b] = sRigidBody{b + 1, 0.5f * b, 1, 2, 0, 0, 0, 1, 0, nullptr};
        frame.nRigidBodies = bodies;
        for (const auto& set : setSizes) {
            sets.emplace_back();
            for (int m = 0; m < set.second; ++m) sets.back().push_back({float(m), 1, 2});
            std::snprintf(frame.MarkerSets[frame.nMarkerSets++].szName, TZL_MAX_NAMELENGTH, "%s", set.first.c_str());
        }
        // The pointers are taken once every set is filled, so no later push_back can move the
        // markers they point to.
        for (std::size_t s = 0; s < sets.size(); ++s) {
            frame.MarkerSets[s].nMarkers = static_cast<int>(sets[s].size());
            frame.MarkerSets[s].Markers = sets[s].data();
        }
        other.assign(static_cast<std::size_t>(others), sMarker{7, 8, 9});
        frame.nOtherMarkers = others;
        frame.OtherMarkers = other.data();
    }
};

TEST(FrameEncoder, OneBundleHoldsTheFrameInOrder) {
    FrameEncoder encoder(Layout{});
    // The names test the cleaning: in "left hand/#1" the slash and the hash together become one
    // underscore. "Wand!" would become Wand, which the first set already has, so it is told apart
    // as the third set by _id3. It has no markers and is still sent, with no arguments.
    TestFrame test(42, 2, {{"Wand", 2}, {"left hand/#1", 1}, {"Wand!", 0}}, 1);
    const auto& datagrams = encoder.Encode(test.frame);
    ASSERT_EQ(datagrams.size(), 1u);
    std::vector<Message> messages = Messages(datagrams[0]);
    std::vector<std::pair<std::string, std::string>> layout;
    for (const Message& m : messages) layout.emplace_back(m.address, m.types);
    EXPECT_EQ(layout, (std::vector<std::pair<std::string, std::string>>{
                          {"/tirzel/frame", "i"},
                          {"/tirzel/body/body_1", "ifffffffi"},
                          {"/tirzel/body/body_2", "ifffffffi"},
                          {"/tirzel/set/Wand", "ffffff"},
                          {"/tirzel/set/left_hand_1", "fff"},
                          {"/tirzel/set/Wand_id3", ""},
                          {"/tirzel/markers", "fff"}}));
    EXPECT_EQ(messages[0].numbers, std::vector<double>{42});
    // The arguments of a body are its ID, the position, the quaternion and last the tracked flag.
    // Index 2 is the second body, as index 0 is the frame number.
    EXPECT_EQ(messages[2].numbers, (std::vector<double>{2, 0.5, 1, 2, 0, 0, 0, 1, 1}));
    EXPECT_EQ(messages[3].numbers, (std::vector<double>{0, 1, 2, 1, 1, 2}));
}

// Bodies as the server sends them when unseen (all-zero rotation) or with
// values that place nothing, and each turned to Z-up.
TEST(FrameEncoder, TrackedFlagAndZUp) {
    Layout layout;
    layout.zUp = true;
    FrameEncoder encoder(layout);
    TestFrame test(1, 4, {}, 1);
    // The w part was the only one that TestFrame set, so clearing it leaves the whole rotation at
    // zero.
    test.frame.RigidBodies[1].qw = 0;  // all zeros: not seen
    test.frame.RigidBodies[2].y = NAN;
    test.frame.RigidBodies[3].qx = INFINITY;
    // A half turn whose parts make a unit quaternion, 0.36 + 0.64 = 1, and differ from each other,
    // so a swapped or unturned axis would show.
    test.frame.RigidBodies[0].qx = 0.6f, test.frame.RigidBodies[0].qy = 0.8f, test.frame.RigidBodies[0].qw = 0;
    std::vector<Message> messages = Messages(encoder.Encode(test.frame)[0]);
    // The position 0, 1, 2 becomes 0, -2, 1, and the vector part 0.6, 0.8, 0 is turned the same
    // way to 0.6, 0, 0.8. A negative zero from the sign change compares equal to 0.
    EXPECT_EQ(messages[1].numbers, (std::vector<double>{1, 0, -2, 1, 0.6f, 0, 0.8f, 0, 1}));  // turned, tracked
    std::vector<double> tracked;
    for (int b = 1; b <= 4; ++b) tracked.push_back(messages[static_cast<std::size_t>(b)].numbers.back());
    EXPECT_EQ(tracked, (std::vector<double>{1, 0, 0, 0}));
    // Index 0 is the ID, so index 3 is the third coordinate, which takes the streamed y. NaN
    // equals nothing, itself included, so a comparison of whole vectors could not check this.
    EXPECT_TRUE(std::isnan(messages[3].numbers[3]));  // sent as it is: y became -z
    // Markers are turned like bodies: 7, 8, 9 becomes 7, -9, 8. With four bodies after the frame
    // number they are message 5.
    EXPECT_EQ(messages[5].numbers, (std::vector<double>{7, -9, 8}));
}

struct SplitCase {
    const char* title;
    int bodies;
    std::vector<std::pair<std::string, int>> sets;
    std::size_t maxDatagram;
    bool bundles;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SplitCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.title; }

class Splitting : public ::testing::TestWithParam<SplitCase> {};

// Every message of the frame arrives once, in order; every bundle starts with
// /frame and, when there are several, /part n count; a bundle stays within
// the size unless it holds a single message too large for any.
TEST_P(Splitting, EveryMessageOnceInOrderWithinTheSize) {
    const SplitCase& c = GetParam();
    Layout layout;
    layout.maxDatagram = c.maxDatagram;
    layout.bundles = c.bundles;
    Layout unsplit;
    // The largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP header. The
    // reference has to come out as one bundle, since only its first datagram is read below.
    unsplit.maxDatagram = 65507;
    FrameEncoder whole(unsplit), split(layout);
    TestFrame test(9, c.bodies, c.sets, 30);
    std::vector<Message> expected = Messages(whole.Encode(test.frame)[0]);
    const auto& datagrams = split.Encode(test.frame);
    std::vector<std::string> received;
    for (std::size_t d = 0; d < datagrams.size(); ++d) {
        std::vector<Message> messages = Messages(datagrams[d]);
        bool bundle = std::memcmp(datagrams[d].data(), "#bundle", 8) == 0;
        ASSERT_EQ(bundle, c.bundles);
        // Counts the messages that head a bundle, /frame and perhaps /part. They are repeated in
        // each bundle, so they are checked here and left out of the list of received messages.
        std::size_t first = 0;
        if (bundle) {
            EXPECT_EQ(messages[0].address, "/tirzel/frame");
            EXPECT_EQ(messages[0].numbers, std::vector<double>{9});
            first = 1;
            if (datagrams.size() > 1) {
                EXPECT_EQ(messages[1].address, "/tirzel/part");
                // Parts are numbered from 1: the second of three bundles carries 2 and 3.
                EXPECT_EQ(messages[1].numbers, (std::vector<double>{double(d + 1), double(datagrams.size())}));
                first = 2;
            }
            // True when at least two messages follow the heading ones. With just one, the bundle
            // may exceed the limit, because a message is not divided.
            if (messages.size() > first + 1) {
                EXPECT_LE(datagrams[d].size(), c.maxDatagram) << "datagram " << d;
            }
        }
        for (std::size_t m = first; m < messages.size(); ++m) received.push_back(messages[m].address);
    }
    std::vector<std::string> sent;
    // In bundles /frame was skipped as a heading, so the expected list starts after it. Without
    // bundles it is a datagram like the others and is compared too. The comparison is of
    // addresses, not of arguments.
    for (std::size_t m = c.bundles ? 1 : 0; m < expected.size(); ++m) sent.push_back(expected[m].address);
    EXPECT_EQ(received, sent);
}

// Each frame also has 30 other markers, which alone take 360 bytes of floats. The set of 150
// markers takes 1800, and the small set after it shows that the order holds past an oversized
// message.
INSTANTIATE_TEST_SUITE_P(
    Frames, Splitting,
    ::testing::Values(SplitCase{"small frame, one bundle", 3, {{"Wand", 3}}, kSafeDatagram, true},
                      SplitCase{"54 bodies over several bundles", 54, {{"Wand", 3}}, kSafeDatagram, true},
                      SplitCase{"a set larger than any bundle goes alone", 5, {{"Big", 150}, {"After", 2}}, kSafeDatagram, true},
                      SplitCase{"the smallest size allowed", 54, {{"Wand", 20}}, kSmallestDatagram, true},
                      SplitCase{"no bundles: a datagram per message", 4, {{"Wand", 3}}, kSafeDatagram, false}));

TEST(FrameEncoder, BodiesAreNamedFromDefinitions) {
    // Arrays and not literals, because the definition structs hold non-const pointers to
    // characters.
    char name[] = "left arm [2]", idName[] = "ID";
    char* valueNames[] = {idName};
    int id = 2;
    sMocapModels models{};
    models.nModels = 1;
    // A model with no marker names and one named value, "ID" = 2, which is what ties the name to
    // body 2.
    models.Models[0] = sModelDef{name, 0, nullptr, 1, valueNames, &id};
    Layout layout;
    layout.prefix = "/mocap/stage_1";
    FrameEncoder encoder(layout);
    TestFrame test(1, 2, {}, 0);
    // Until definitions arrive a body goes by its ID. The same frame encoded again after
    // SetDefinitions carries the model's name, with the space and the brackets cleaned away.
    EXPECT_EQ(Messages(encoder.Encode(test.frame)[0])[2].address, "/mocap/stage_1/body/body_2");
    encoder.SetDefinitions(models);
    EXPECT_EQ(Messages(encoder.Encode(test.frame)[0])[2].address, "/mocap/stage_1/body/left_arm_2");
}

TEST(PrefixProblem, SlashThenNameParts) {
    for (const char* good : {"", "/tirzel", "/a/b_2"}) EXPECT_EQ(PrefixProblem(good), "") << good;
    // Refused are a missing first slash, empty parts, a slash at the end, and characters that OSC
    // reserves in addresses, such as the space, the star and braces.
    for (const char* bad : {"tirzel", "/", "/a//b", "/a/", "/a b", "/a*", "/a/{b}"})
        EXPECT_NE(PrefixProblem(bad), "") << bad;
}

struct ReceiverCase {
    const char* text;
    const char* problem;  // part of the message; "" for a valid receiver
};

void PrintTo(const ReceiverCase& c, std::ostream* os) { *os << c.text; }

class ReceiverText : public ::testing::TestWithParam<ReceiverCase> {};

TEST_P(ReceiverText, PortAndHostAreChecked) {
    Receiver receiver;
    std::string problem = ParseReceiver(GetParam().text, &receiver);
    // The valid cases have an empty text here, and searching for an empty text would succeed in
    // any message, so they need a check of their own.
    if (*GetParam().problem == '\0') {
        EXPECT_EQ(problem, "");
    } else {
        EXPECT_NE(problem.find(GetParam().problem), std::string::npos) << problem;
    }
}

// The ports sit on both sides of each limit: 1 and 65535 pass, 0 and 65536 do not. The top-level
// name "invalid" is reserved and never resolves, so the last case does not depend on the network's
// names.
INSTANTIATE_TEST_SUITE_P(
    Texts, ReceiverText,
    ::testing::Values(ReceiverCase{"127.0.0.1:9000", ""}, ReceiverCase{"localhost:1", ""},
                      ReceiverCase{"127.0.0.1:65535", ""}, ReceiverCase{"127.0.0.1", "HOST:PORT"},
                      ReceiverCase{":9000", "HOST:PORT"}, ReceiverCase{"127.0.0.1:0", "1 to 65535"},
                      ReceiverCase{"127.0.0.1:65536", "1 to 65535"}, ReceiverCase{"127.0.0.1:9x", "1 to 65535"},
                      ReceiverCase{"127.0.0.1:", "1 to 65535"},
                      ReceiverCase{"no-such-host.invalid:9000", "does not resolve"}));

// A UDP socket on 127.0.0.1 that counts what arrives.
struct Inbox {
    int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    Inbox() {
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still 0, so the system picks a free one and getsockname reads back which.
        // Tests running side by side therefore do not collide.
        bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    }
    ~Inbox() { close(socket); }
    std::string Text() const { return "127.0.0.1:" + std::to_string(ntohs(address.sin_port)); }
    // The frame numbers of what arrived so far.
    std::vector<int> Frames() {
        std::vector<int> frames;
        std::vector<char> buffer(65536);
        ssize_t n;
        // Does not wait for datagrams, so it relies on loopback having delivered them by the time
        // the sends have returned.
        while ((n = recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0) {
            // Cut to the datagram's size, because Messages takes the vector's size as the
            // datagram's; afterwards it grows back to receive the next one.
            buffer.resize(static_cast<std::size_t>(n));
            // Message 0 is /frame, whose only argument is the frame number.
            frames.push_back(static_cast<int>(Messages(buffer)[0].numbers[0]));
            buffer.resize(65536);
        }
        return frames;
    }
};

TEST(Forwarder, OnlyFramesNewerThanAnyBeforeGoOut) {
    Inbox inbox;
    Receiver receiver;
    ASSERT_EQ(ParseReceiver(inbox.Text(), &receiver), "");
    Receivers receivers;
    ASSERT_EQ(receivers.Open({receiver}), "");
    Forwarder forwarder(Layout{}, 0, receivers);
    TestFrame test(0, 1, {}, 0);
    // Each number is compared with the newest one sent. 1, 2, 5, 6 and 7 go out; the second 2 and
    // the second 6 are repeated; 3 after 5 and 4 after 6 are late.
    for (int number : {1, 2, 2, 5, 3, 6, 6, 4, 7}) {
        test.frame.iFrame = number;
        forwarder.Forward(test.frame);
    }
    // Without this the 1 that follows would count as late after 7. The counters are not reset by
    // it, so they cover both runs: 10 received is 6 forwarded, 2 late and 2 repeated.
    forwarder.StartNewRun();  // a replay that loops
    test.frame.iFrame = 1;
    forwarder.Forward(test.frame);
    EXPECT_EQ(inbox.Frames(), (std::vector<int>{1, 2, 5, 6, 7, 1}));
    ForwardCounts counts = forwarder.Counts();
    EXPECT_EQ(counts.received, 10);
    EXPECT_EQ(counts.forwarded, 6);
    EXPECT_EQ(counts.late, 2);
    EXPECT_EQ(counts.repeated, 2);
}

// Frames that come faster than the limit wait for none: they are dropped
// and counted apart from the late and repeated ones.
TEST(Forwarder, TheRateLimitDropsFramesWithinTheInterval) {
    Inbox inbox;
    Receiver receiver;
    ASSERT_EQ(ParseReceiver(inbox.Text(), &receiver), "");
    Receivers receivers;
    ASSERT_EQ(receivers.Open({receiver}), "");
    Forwarder forwarder(Layout{}, 0.5, receivers);  // one frame every 2 s
    TestFrame test(0, 1, {}, 0);
    // The loop takes far less than 2 seconds, so frame 1 goes out and the other four fall within
    // its interval.
    for (int number = 1; number <= 5; ++number) {
        test.frame.iFrame = number;
        forwarder.Forward(test.frame);
    }
    EXPECT_EQ(inbox.Frames(), std::vector<int>{1});
    ForwardCounts counts = forwarder.Counts();
    EXPECT_EQ(counts.forwarded, 1);
    EXPECT_EQ(counts.rateLimited, 4);
    EXPECT_EQ(counts.late + counts.repeated, 0);
}

TEST(Receivers, ARefusingReceiverIsCountedAndWarnedOfNowAndThen) {
    Receiver receiver;
    int port;
    {
        // Leaving the block closes the socket, so the number remains but nothing listens there.
        Inbox closed;  // a port that was free a moment ago
        port = ntohs(closed.address.sin_port);
    }
    ASSERT_EQ(ParseReceiver("127.0.0.1:" + std::to_string(port), &receiver), "");
    Receivers receivers;
    ASSERT_EQ(receivers.Open({receiver}), "");
    const char datagram[] = "x";
    // The first send goes out and is answered by a refusal, which the second send reports instead
    // of sending. At least one failure is asked for, and not five, as the answers' timing may
    // vary.
    for (int i = 0; i < 10; ++i) receivers.Send(datagram, sizeof datagram);
    EXPECT_GE(receivers.Failures(), 1);  // every other send takes the refusal of the one before
    // The clock is an argument, so the test moves time by hand and needs no sleep. A receiver's
    // first failures are told at once, here at 0.
    std::vector<std::string> first = receivers.Warnings(0, 10);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0].find("nothing receives on that port"), std::string::npos) << first[0];
    for (int i = 0; i < 10; ++i) receivers.Send(datagram, sizeof datagram);
    EXPECT_TRUE(receivers.Warnings(5, 10).empty());  // within the interval: counted, not said
    // 11 seconds after the warning at 0 the interval of 10 has passed. The line counts what failed
    // since then and ends with the total over both rounds, the same sum that Failures gives for a
    // single receiver.
    std::vector<std::string> later = receivers.Warnings(11, 10);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_NE(later[0].find(std::to_string(receivers.Failures()) + " in all"), std::string::npos) << later[0];
}

}  // namespace
}  // namespace osc
