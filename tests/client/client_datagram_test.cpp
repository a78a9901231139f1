// The two "handle one datagram" steps of the client, driven without
// sockets: how far a received datagram is trusted and what it changes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "client/client_impl.h"
#include "client/client_test_support.h"
#include "protocol/model_codec.h"
#include "support/trace_capture.h"

using namespace client_test;
using tzl_test::TraceCapture;

namespace {

// Feeds hand-made byte vectors straight into HandleCommandDatagram and HandleDataDatagram of a
// ClientImpl, then reads its mailbox, host info, frame record and the captured traces. The helpers
// Command and Data take the sender's address and the number of bytes that arrived, so a test can
// play another sender or a cut datagram without a network. Tests about the server's identity call
// AwaitServer first, and tests about replies call AwaitReply first, because the client takes in a
// ping reply or an answer only while it waits for one. FrameSink keeps its counters outside the
// client, so the tests that count frames reset it.
const uint32_t kServer = tzl_test::Addr("127.0.0.1");
const uint32_t kOther = tzl_test::Addr("127.0.0.2");

// A negative count means that the whole vector arrived; a smaller count than the vector's size
// cuts the datagram while its header still declares the full payload.
void Command(ClientImpl& client, const std::vector<char>& bytes, uint32_t from = kServer, int count = -1) {
    client.HandleCommandDatagram(bytes.data(), count < 0 ? static_cast<int>(bytes.size()) : count, from,
                                 TZL_COMMAND_PORT);
}

// A model-definitions reply with one model named "M".
std::vector<char> OneModelDatagram() {
    char name[] = "M";
    sMocapModels models = {};
    models.nModels = 1;
    models.Models[0].szName = name;
    sPacket packet = {};
    tzl::EncodeModels(&models, &packet);
    return WireBytes(packet);
}

// A request waits with one copy out, so that the next reply from the server answers it.
void AwaitReply(ClientImpl& client) {
    // The order matters: the mailbox is opened, a request begins, and Sending records one copy as
    // sent. Each further Sending call adds a copy whose reply will also be expected.
    client.Mailbox().Open();
    client.Mailbox().Begin();
    client.Mailbox().Sending();
}

void Data(ClientImpl& client, const std::vector<char>& bytes, uint32_t from = kServer, int count = -1) {
    client.HandleDataDatagram(bytes.data(), count < 0 ? static_cast<int>(bytes.size()) : count, from);
}

TEST(ClientCommandDatagram, ResponseKeepsOnlyTheBytesThatArrived) {
    struct Case {
        int declared;
        int arrived;
        int kept;
    };
    // The smaller of the two sizes wins. With 2000 declared and 10 arrived, 10 bytes are kept;
    // with 3 declared and 10 arrived, the 7 surplus bytes are dropped.
    const Case cases[] = {{4, 4, 4}, {2000, 10, 10}, {3, 10, 3}, {65535, 2000, 2000}, {0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.declared);
        ClientImpl client;
        std::vector<char> payload(c.arrived, 'r');
        AwaitReply(client);
        Command(client, MakeDatagram(TZL_RESPONSE, payload, c.declared));
        EXPECT_EQ(TZL_RESPONSE, client.Mailbox().ReplyId());
        EXPECT_EQ(c.kept, client.Mailbox().ReplyBytes());
    }
}

TEST(ClientCommandDatagram, RepliesFromAnotherAddressAreDropped) {
    TraceCapture trace;
    ClientImpl client;
    client.AwaitServer(kServer);
    AwaitReply(client);
    for (int id : {TZL_RESPONSE, TZL_UNRECOGNIZED_REQUEST, TZL_MODELDEF, TZL_FRAMEOFDATA})
        Command(client, MakeDatagram(static_cast<uint16_t>(id), {}), kOther);
    // A reply id of 0 means that the request is still unanswered, although AwaitReply had it
    // waiting for any of these four kinds.
    EXPECT_EQ(0, client.Mailbox().ReplyId());
    EXPECT_EQ(nullptr, client.Mailbox().PeekModels());
    EXPECT_EQ(4, trace.Count(4, "CommandReplyReader received from 127.0.0.2"));
}

// Two copies of a request went out and the first reply answered it: the
// second reply, of whatever kind, is owed to that request and must not
// answer the next one.
TEST(ClientCommandDatagram, AReplyOwedToAnEarlierRequestAnswersNoLaterOne) {
    // One reply of each kind that can end a wait, since all of them have to be counted against the
    // copies sent.
    const std::vector<char> replies[] = {MakeDatagram(TZL_RESPONSE, {1, 2, 3, 4}),
                                         MakeDatagram(TZL_UNRECOGNIZED_REQUEST, {}), OneModelDatagram(),
                                         SampleFrame(3).Datagram()};
    for (const std::vector<char>& reply : replies) {
        uint16_t id = tzl_test::HeaderId(reply);
        SCOPED_TRACE(id);
        TraceCapture trace(4);
        ClientImpl client;
        tzl::ReplyMailbox& box = client.Mailbox();
        AwaitReply(client);
        box.Sending();  // a second copy of the same request
        Command(client, reply);
        ASSERT_EQ(id, box.ReplyId());
        EXPECT_TRUE(box.Wait(std::chrono::milliseconds(0)));
        // Two copies went out and one reply came back, so one reply is still owed when the first
        // request ends.
        EXPECT_EQ(1, box.Owed());
        ASSERT_TRUE(box.Begin());
        box.Sending();
        // This one pays the debt, taking Owed from 1 to 0, and so the second request is still
        // waiting afterwards.
        Command(client, reply);  // the second copy's reply
        EXPECT_FALSE(box.Wait(std::chrono::milliseconds(0))) << "a late reply answered the next request";
        EXPECT_EQ(1, trace.Count(4, "Reply to an earlier request - Ignoring."));
        EXPECT_EQ(0, box.Owed());
        // Nothing is owed any more, so the very same bytes now answer the second request and the
        // count of ignored replies stays at 1.
        Command(client, reply);
        EXPECT_TRUE(box.Wait(std::chrono::milliseconds(0)));
        EXPECT_EQ(1, trace.Count(4, "Reply to an earlier request - Ignoring."));
        box.End();
    }
}

TEST(ClientCommandDatagram, RequestsArrivingAtTheClientAreOnlyTraced) {
    TraceCapture trace;
    ClientImpl client;
    for (int id : {TZL_REQUEST, TZL_REQUEST_MODELDEF, TZL_REQUEST_FRAMEOFDATA, 42})
        Command(client, MakeDatagram(static_cast<uint16_t>(id), Text("x")));
    // Four datagrams give four lines, one each, and the mailbox stays unanswered.
    EXPECT_EQ(4u, trace.All().size());
    EXPECT_EQ(0, client.Mailbox().ReplyId());
}

TEST(ClientCommandDatagram, ShortDatagramsChangeNothing) {
    TraceCapture trace;
    ClientImpl client;
    Command(client, {1, 0});                                         // no whole header
    // A whole sSender takes 132 bytes, 128 for the name and 4 for the version, so 131 is one byte
    // short.
    Command(client, MakeDatagram(TZL_PINGREPLY, std::vector<char>(131, 'n')));  // no whole sSender
    HostInfo info;
    // The result 3 says that no server is known: AwaitServer was not called and neither datagram
    // supplied one.
    EXPECT_EQ(3, client.GetHostInfo(&info));
    EXPECT_EQ(1u, trace.All().size()) << "only the ping reply's receive trace";
}

TEST(ClientCommandDatagram, LongServerNameIsCut) {
    ClientImpl client;
    client.AwaitServer(kServer);
    std::vector<char> payload(132, 'N');  // no NUL within the 128 name bytes
    Command(client, MakeDatagram(TZL_PINGREPLY, payload));
    HostInfo info;
    ASSERT_EQ(0, client.GetHostInfo(&info));
    // The client ends the name itself: 127 letters and a NUL fill the 128 bytes of hostAppName.
    EXPECT_EQ(std::string(127, 'N'), info.hostAppName);
    EXPECT_EQ(1, info.bAutoConnected);
}

TEST(ClientCommandDatagram, AcceptedServerNameIsZeroPaddedAfterItsNul) {
    ClientImpl client;
    client.AwaitServer(kServer);
    // The longest possible name comes first, so that any byte the shorter name fails to overwrite
    // would show as an 'N'.
    Command(client, MakeDatagram(TZL_PINGREPLY, SenderPayload(std::string(127, 'N'), {1, 2, 3, 4})));
    // Without this call the second ping reply would be ignored, because each AwaitServer lets in
    // one reply.
    client.AwaitServer(kServer);  // the next start
    Command(client, MakeDatagram(TZL_PINGREPLY, SenderPayload("ab", {1, 2, 3, 4})));
    HostInfo info;
    ASSERT_EQ(0, client.GetHostInfo(&info));
    // All 128 bytes are compared, two letters and 126 zeros; a plain string comparison would stop
    // at the first NUL.
    EXPECT_EQ(std::string("ab") + std::string(126, '\0'), std::string(info.hostAppName, sizeof info.hostAppName));
}

TEST(ClientCommandDatagram, OnlyTheFirstPingReplyAfterThePingIsAccepted) {
    TraceCapture trace;
    ClientImpl client;
    client.AwaitServer(kServer);
    Command(client, MakeDatagram(TZL_PINGREPLY, SenderPayload("First", {1, 2, 3, 4})));
    Command(client, MakeDatagram(TZL_PINGREPLY, SenderPayload("Second", {1, 2, 3, 4})));
    HostInfo info;
    ASSERT_EQ(0, client.GetHostInfo(&info));
    EXPECT_STREQ("First", info.hostAppName);
    EXPECT_EQ(1, trace.Count(4, "Ping reply to no ping of this client - Ignoring."));
}

// The message callback runs with no library lock held: here it takes the
// reply hand-off's lock from another thread while a decoding error is traced.
ClientImpl* lockedClient = nullptr;
std::atomic<int> lockFreeTraces{0};

void TakeTheMailboxLock(int, char*) {
    // The probe needs a thread of its own: if the tracing thread held the mailbox lock, ReplyId
    // would block there and the counter would not be raised within the two seconds.
    auto probe = std::async(std::launch::async, [] { return lockedClient->Mailbox().ReplyId(); });
    if (probe.wait_for(std::chrono::seconds(2)) == std::future_status::ready) ++lockFreeTraces;
}

TEST(ClientCommandDatagram, DecodingErrorOfAFrameReplyIsTracedWithNoLockHeld) {
    ClientImpl client;
    // The message handler is a plain function without a user argument, so it finds the client
    // through this global, which has to be set before the datagram is handled.
    lockedClient = &client;
    lockFreeTraces = 0;
    TraceCapture restore(1);
    TirzelHelper::SetErrorMsgHandlerFunc(&TakeTheMailboxLock);
    std::vector<char> payload = {77, 0, 0, 0, 21, 0, 0, 0};  // 21 marker sets: one too many
    AwaitReply(client);
    Command(client, MakeDatagram(TZL_FRAMEOFDATA, payload));
    EXPECT_GE(lockFreeTraces.load(), 1);
    // The frame counts as the answer even though its decoding failed, so the waiting request ends.
    EXPECT_EQ(TZL_FRAMEOFDATA, client.Mailbox().ReplyId());
}

TEST(ClientCommandDatagram, ModelDefsNeverHandedOutAreReleasedByTheClient) {
    // Run under AddressSanitizer, a record the client drops would leak.
    const std::vector<char> models = OneModelDatagram();
    ClientImpl client;
    AwaitReply(client);
    Command(client, models);
    const sMocapModels* first = client.Mailbox().PeekModels();
    // A new request begins while the first definitions still lie in the mailbox, so the client
    // itself has to release them.
    AwaitReply(client);
    Command(client, models);
    Command(client, models);  // late: released at once
    ASSERT_NE(nullptr, client.Mailbox().PeekModels());
    // first is compared as an address and not read, since its record may be gone by now.
    EXPECT_NE(first, client.Mailbox().PeekModels());
}

TEST(ClientDatagram, MessageTextWithoutNulEndsWithThePayload) {
    TraceCapture trace;
    ClientImpl client;
    client.AwaitServer(kServer);
    // The header declares 3 bytes but 6 follow. Command passes all 10 bytes, so the declared size
    // alone must keep "XYZ" out; Data passes 7, the four header bytes and "abc".
    std::vector<char> bytes = MakeDatagram(TZL_MESSAGESTRING, {'a', 'b', 'c', 'X', 'Y', 'Z'}, 3);
    Command(client, bytes);
    Data(client, bytes, kServer, 7);  // "XYZ" lies beyond what arrived
    EXPECT_EQ(1, trace.Count(4, "COMMENT: abc\n"));
    EXPECT_EQ(1, trace.Count(4, "TZL_MESSAGESTRING: abc\n"));
    EXPECT_FALSE(trace.HasText("abcX"));
}

TEST(ClientDataDatagram, FrameIsDecodedOnlyFromTheBytesThatArrived) {
    TraceCapture trace(1);
    FrameSink::Reset();
    ClientImpl client;
    client.AwaitServer(kServer);
    client.SetDataHandlerFunc(&FrameSink::Handler);
    std::vector<char> whole = SampleFrame(8).Datagram();
    // One byte is missing at the end while the header still declares the full size. The handler is
    // called all the same, with what could be decoded.
    Data(client, whole, kServer, static_cast<int>(whole.size()) - 1);
    EXPECT_EQ(1, FrameSink::calls.load());
    EXPECT_TRUE(trace.Has(1, "[Client]")) << "the cut frame fails to decode";
    Data(client, whole);
    EXPECT_EQ(2, FrameSink::calls.load());
    EXPECT_EQ(SampleFrame(8).frame.iCarriedValue, FrameSink::lastCarried.load());
}

TEST(ClientDataDatagram, NullHandlerDropsDecodedFrames) {
    ClientImpl client;
    client.AwaitServer(kServer);
    EXPECT_EQ(0, client.SetDataHandlerFunc(nullptr));
    Data(client, SampleFrame(3).Datagram());
    // Decoding goes on without a handler: the client's own frame record has taken frame 3.
    EXPECT_EQ(3, client.DataFrame().iFrame);
}

TEST(ClientDataDatagram, ShortDatagramOfTheServerConnects) {
    TraceCapture trace;
    ClientImpl client;
    client.AwaitServer(kServer);
    // Three bytes are less than a header. From another address they change nothing, while from the
    // awaited server they are enough to connect.
    Data(client, {1, 0, 0}, kOther);
    EXPECT_EQ(0, client.AutoConnected());
    Data(client, {1, 0, 0});
    EXPECT_EQ(1, client.AutoConnected());
    EXPECT_EQ(1, trace.Count(3, "AutoConnected to:"));
    EXPECT_FALSE(trace.HasText("Client handling packet")) << "nothing else follows from it";
}

TEST(ClientDataDatagram, DatagramsOfTheServerConnectOnceAndOthersAreIgnored) {
    TraceCapture trace;
    FrameSink::Reset();
    ClientImpl client;
    client.AwaitServer(kServer);
    client.SetDataHandlerFunc(&FrameSink::Handler);
    Data(client, SampleFrame(1).Datagram(), kOther);
    EXPECT_EQ(0, client.AutoConnected());
    // Each of the three ids gives a "handling packet" line, but only the frame reaches the
    // handler, and only the first datagram connects.
    for (int id : {TZL_PING, TZL_PINGREPLY, TZL_FRAMEOFDATA})
        Data(client, id == TZL_FRAMEOFDATA ? SampleFrame(2).Datagram() : MakeDatagram(static_cast<uint16_t>(id), {}));
    EXPECT_EQ(1, FrameSink::calls.load());
    EXPECT_EQ(1, trace.Count(4, "Client ignoring packet from 127.0.0.2"));
    // The name and the version are empty because no ping reply came on the command channel.
    EXPECT_EQ(1, trace.Count(3, "AutoConnected to:  Version 0.0.0 at 127.0.0.1 ()"));
    EXPECT_EQ(3, trace.Count(4, "Client handling packet from 127.0.0.1: Command="));
}

}  // namespace
