// The reply to one datagram, without sockets.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "server/command_handler.h"
#include "server/server_peer.h"
#include "support/raw_udp.h"

using namespace tzl_test;

namespace {

const unsigned char kVersion[4] = {1, 1, 0, 0};

// The handler is a plain function pointer with no context argument, so what it receives has to
// leave it through a global.
sPacket seenByHandler;
// Returns 0 and leaves the output packet alone, so whatever the reply holds afterwards was put
// there before the handler ran.
int CopyRequest(sPacket* in, sPacket*) {
    seenByHandler = *in;
    return 0;
}

class CommandHandlerTest : public ::testing::Test {
protected:
    // Passes the real size of the vector, whatever the header claims. The result may be null or
    // point into `buffers`, so read it before the next call.
    const sPacket* Answer(const std::vector<char>& datagram, TzlRequestHandler handler = nullptr) {
        return tzl::AnswerDatagram(datagram.data(), static_cast<int>(datagram.size()), kVersion, handler,
                                   buffers.get());
    }

    // Shared by the calls of one test, so bytes left by one datagram are still there when the next
    // one is answered.
    std::unique_ptr<tzl::CommandBuffers> buffers = std::make_unique<tzl::CommandBuffers>();
};

TEST_F(CommandHandlerTest, DatagramsShorterThanTheHeaderGetNoReply) {
    const std::vector<char> ping = PingRequest();
    for (int count = 0; count < 4; ++count)
        EXPECT_EQ(tzl::AnswerDatagram(ping.data(), count, kVersion, nullptr, buffers.get()), nullptr) << count;
    // A null pointer gets no reply even with a sufficient count, while the bare 4-byte header on
    // the next line does.
    EXPECT_EQ(tzl::AnswerDatagram(nullptr, 4, kVersion, nullptr, buffers.get()), nullptr);
    EXPECT_NE(tzl::AnswerDatagram(ping.data(), 4, kVersion, nullptr, buffers.get()), nullptr);
}

// An "unrecognised" is itself an answer.  Answering it would let two servers
// that reach each other, or one server with a forged source, answer each
// other for ever.
TEST_F(CommandHandlerTest, UnrecognisedIsNeverAnswered) {
    for (const std::vector<char>& payload : {std::vector<char>(), Bytes({'x', 0}), TextPayload("GetUpAxis")}) {
        EXPECT_EQ(Answer(MakeDatagram(TZL_UNRECOGNIZED_REQUEST, payload)), nullptr);
        EXPECT_EQ(Answer(MakeDatagram(TZL_UNRECOGNIZED_REQUEST, payload), &CopyRequest), nullptr);
    }
}

TEST_F(CommandHandlerTest, TextCommandReadsOnlyTheBytesOfItsDatagram) {
    ASSERT_EQ(Answer(TextRequest("GetConversionToMillimeters"))->nDataBytes, 4);
    const std::string shorter = "GetUpAxis";  // no NUL; the buffer still holds the longer text
    // Nine bytes arrive while the header claims 2000. Reading on into the leftovers would give
    // "GetUpAxissionToMillimeters", which is no command.
    const sPacket* reply = Answer(MakeDatagram(TZL_REQUEST, std::vector<char>(shorter.begin(), shorter.end()), 2000));
    EXPECT_EQ(reply->iMessage, TZL_RESPONSE);
    ASSERT_EQ(reply->nDataBytes, 4);
    EXPECT_EQ(std::vector<char>(reply->Data, reply->Data + 4), Bytes({1, 0, 0, 0}));
}


TEST_F(CommandHandlerTest, HandlerSeesOnlyThePayloadThatArrived) {
    // The header claims 2000 bytes but four follow it, so the handler must be told 4.
    const sPacket* reply = Answer(MakeDatagram(TZL_REQUEST_FRAMEOFDATA, Bytes({'a', 'b', 'c', 'd'}), 2000),
                                  &CopyRequest);
    EXPECT_EQ(seenByHandler.iMessage, TZL_REQUEST_FRAMEOFDATA);
    EXPECT_EQ(seenByHandler.nDataBytes, 4);
    EXPECT_EQ(std::memcmp(seenByHandler.Data, "abcd", 4), 0);
    // The reply is the handler's own output packet, already set to an empty "unrecognised", which
    // stands because CopyRequest wrote nothing.
    EXPECT_EQ(reply, &buffers->handlerPacket);
    EXPECT_EQ(reply->iMessage, TZL_UNRECOGNIZED_REQUEST);
    EXPECT_EQ(reply->nDataBytes, 0);
}

}  // namespace
