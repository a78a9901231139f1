// A client and a server of the C interface on 127.0.0.1: frames with the
// callbacks' user pointers, requests answered through the request callback,
// what the client knows of its server, the ways opening fails, and whether
// a client can receive frames.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "capi/capi_support.h"
#include "tirzel.h"

using namespace capi_test;

namespace {

// Receives one client's frames: numbers in order and whether each frame
// equals the one the server sent.
struct Receiver {
    std::mutex mutex;
    std::vector<int32_t> numbers;
    int mismatches = 0;

    static void OnFrame(const tzl_frame* frame, void* user) {
        Receiver* self = static_cast<Receiver*>(user);
        SampleFrame expected(frame->number);
        bool same = SameFrame(expected.frame, *frame);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->numbers.push_back(frame->number);
        if (!same) ++self->mismatches;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return numbers.size();
    }
};

// The server application: answers both kinds of request from its user
// pointer's records and counts what it was asked.
struct Answers {
    SampleModels models;
    SampleFrame current{123};
    std::atomic<int> modelAsks{0};
    std::atomic<int> frameAsks{0};

    static void OnRequest(int ask, tzl_reply* reply, void* user) {
        Answers* self = static_cast<Answers*>(user);
        if (ask == TZL_ASK_MODELS) {
            ++self->modelAsks;
            tzl_reply_models(reply, self->models.models, 1);
        } else if (ask == TZL_ASK_FRAME) {
            ++self->frameAsks;
            tzl_reply_frame(reply, &self->current.frame);
        }
    }
};

class ClientServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(TZL_OK, tzl_server_open("127.0.0.1", &server));
        ASSERT_EQ(TZL_OK, tzl_server_on_request(server, &Answers::OnRequest, &answers));
    }
    void TearDown() override {
        for (tzl_client* client : clients) tzl_client_close(client);
        tzl_server_close(server);
    }
    tzl_client* Open() {
        tzl_client* client = nullptr;
        EXPECT_EQ(TZL_OK, tzl_client_open("127.0.0.1", "127.0.0.1", &client));
        if (client) clients.push_back(client);
        return client;
    }
    void Send(int first, int last) {
        for (int32_t n = first; n <= last; ++n) {
            SampleFrame sample(n);
            ASSERT_EQ(TZL_OK, tzl_server_send_frame(server, &sample.frame));
        }
    }

    tzl_server* server = nullptr;
    Answers answers;
    std::vector<tzl_client*> clients;
};

TEST_F(ClientServer, EachClientGetsEveryFrameWithItsOwnUserPointer) {
    constexpr int kFrames = 20;
    Receiver a, b;
    tzl_client* first = Open();
    tzl_client* second = Open();
    ASSERT_TRUE(first && second);
    ASSERT_EQ(TZL_OK, tzl_client_on_frame(first, &Receiver::OnFrame, &a));
    ASSERT_EQ(TZL_OK, tzl_client_on_frame(second, &Receiver::OnFrame, &b));
    Send(1, kFrames);
    ASSERT_TRUE(WaitUntil([&] { return a.Count() == kFrames && b.Count() == kFrames; }));
    std::vector<int32_t> expected;
    for (int32_t n = 1; n <= kFrames; ++n) expected.push_back(n);
    for (Receiver* r : {&a, &b}) {
        std::lock_guard<std::mutex> lock(r->mutex);
        EXPECT_EQ(expected, r->numbers);
        EXPECT_EQ(0, r->mismatches);
    }
}

// A frame datagram that stops decoding part-way would show a mix of two
// frames; the C client drops it.
TEST_F(ClientServer, FramesThatDoNotDecodeNeverReachTheCallback) {
    Receiver receiver;
    tzl_client* client = Open();
    ASSERT_TRUE(client);
    ASSERT_EQ(TZL_OK, tzl_client_on_frame(client, &Receiver::OnFrame, &receiver));
    SampleFrame broken(1);
    std::vector<uint8_t> tooManySets(TZL_MAX_DATAGRAM);
    size_t size = 0;
    ASSERT_EQ(TZL_OK, tzl_encode_frame(&broken.frame, tooManySets.data(), tooManySets.size(), &size));
    tooManySets[8] = TZL_MAX_SETS + 1;  // the set count, after header and frame number
    ASSERT_EQ(TZL_OK, tzl_server_send_datagram(server, tooManySets.data(), size));
    Send(2, 2);
    ASSERT_TRUE(WaitUntil([&] { return receiver.Count() >= 1; }));
    Send(3, 3);
    ASSERT_TRUE(WaitUntil([&] { return receiver.Count() >= 2; }));
    std::lock_guard<std::mutex> lock(receiver.mutex);
    EXPECT_EQ(std::vector<int32_t>({2, 3}), receiver.numbers);
    EXPECT_EQ(0, receiver.mismatches);
}

TEST_F(ClientServer, RequestsGetTheServersAnswers) {
    tzl_client* client = Open();
    ASSERT_TRUE(client);

    tzl_models* models = nullptr;
    ASSERT_EQ(TZL_OK, tzl_client_models(client, &models));
    ExpectSampleModels(*models);
    tzl_models_free(models);

    tzl_frame* current = nullptr;
    ASSERT_EQ(TZL_OK, tzl_client_current_frame(client, &current));
    EXPECT_TRUE(SameFrame(answers.current.frame, *current));
    tzl_frame_free(current);
    EXPECT_GE(answers.modelAsks.load(), 1);
    EXPECT_GE(answers.frameAsks.load(), 1);

    struct Case {
        const char* command;
        size_t capacity;
        int result;
        std::vector<uint8_t> bytes;  // the reply's bytes, as far as they fit
        size_t size;
    };
    const Case cases[] = {
        {"GetUpAxis", TZL_MAX_REPLY, TZL_OK, {1, 0, 0, 0}, 4},
        {"LiveMode", TZL_MAX_REPLY, TZL_OK, {}, 0},
        {"GetUpAxis", 2, TZL_E_TOO_SMALL, {1, 0}, 4},
        {"NoSuchCommand", TZL_MAX_REPLY, TZL_E_UNRECOGNIZED, {}, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " into " + std::to_string(c.capacity));
        std::vector<uint8_t> reply(c.capacity, 0xEE);
        size_t size = 99;
        ASSERT_EQ(c.result, tzl_client_request(client, c.command, reply.data(), reply.size(), &size));
        EXPECT_EQ(c.size, size);
        EXPECT_EQ(c.bytes, std::vector<uint8_t>(reply.begin(), reply.begin() + c.bytes.size()));
    }
    size_t size = 0;
    std::string tooLong(TZL_MAX_COMMAND + 1, 'x');
    EXPECT_EQ(TZL_E_ARGUMENT, tzl_client_request(client, tooLong.c_str(), nullptr, 0, &size));
}

// The answers that fail: no callback, an answer that cannot be encoded,
// and an answer given after the callback has returned.
TEST_F(ClientServer, RequestsTheServerCannotAnswerFail) {
    tzl_client* client = Open();
    ASSERT_TRUE(client);
    struct Late {
        std::atomic<tzl_reply*> reply{nullptr};
        std::atomic<int> encoded{TZL_OK};
        static void OnRequest(int, tzl_reply* reply, void* user) {
            Late* self = static_cast<Late*>(user);
            tzl_frame tooManySets = {1, TZL_MAX_SETS + 1, nullptr, 0, nullptr, 0, nullptr, 0, 0};
            self->encoded = tzl_reply_frame(reply, &tooManySets);
            self->reply = reply;
        }
    } late;
    ASSERT_EQ(TZL_OK, tzl_server_on_request(server, &Late::OnRequest, &late));
    tzl_frame* current = nullptr;
    EXPECT_EQ(TZL_E_UNRECOGNIZED, tzl_client_current_frame(client, &current));
    ASSERT_TRUE(WaitUntil([&] { return late.reply.load() != nullptr; }));
    EXPECT_EQ(TZL_E_ENCODE, late.encoded.load());
    EXPECT_EQ(TZL_E_STATE, tzl_reply_frame(late.reply, &answers.current.frame));

    ASSERT_EQ(TZL_OK, tzl_server_on_request(server, nullptr, nullptr));
    tzl_models* models = nullptr;
    EXPECT_EQ(TZL_E_UNRECOGNIZED, tzl_client_models(client, &models));
    EXPECT_EQ(nullptr, models);
    EXPECT_EQ(nullptr, current);
}

// A frame with a count but no array is refused by the server before it
// reads the array: sent, or given as the answer to a request.
TEST_F(ClientServer, FramesWithCountsButNoArraysAreRefused) {
    tzl_client* client = Open();
    ASSERT_TRUE(client);
    static NullArrayFrames broken;
    struct Replies {
        std::mutex mutex;
        std::vector<int> results;
        static void OnRequest(int, tzl_reply* reply, void* user) {
            Replies* self = static_cast<Replies*>(user);
            std::lock_guard<std::mutex> lock(self->mutex);
            for (const NullArrayFrames::Case& c : broken.Cases())
                self->results.push_back(tzl_reply_frame(reply, &c.frame));
        }
    } replies;
    for (const NullArrayFrames::Case& c : broken.Cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TZL_E_ENCODE, tzl_server_send_frame(server, &c.frame));
    }
    ASSERT_EQ(TZL_OK, tzl_server_on_request(server, &Replies::OnRequest, &replies));
    tzl_frame* current = nullptr;
    EXPECT_EQ(TZL_E_UNRECOGNIZED, tzl_client_current_frame(client, &current));
    ASSERT_EQ(TZL_OK, tzl_server_on_request(server, nullptr, nullptr));
    std::lock_guard<std::mutex> lock(replies.mutex);
    EXPECT_EQ(std::vector<int>(broken.Cases().size(), TZL_E_ENCODE), replies.results);
}

// An answer from another thread races the end of the request callback:
// it lands in its own request's reply or gets TZL_E_STATE, never crashes
// and never becomes the answer to the next request.
TEST_F(ClientServer, LateAnswersNeverReachTheNextRequest) {
    tzl_client* client = Open();
    ASSERT_TRUE(client);
    struct Server {
        std::atomic<tzl_reply*> previous{nullptr};
        std::atomic<int> lateResult{-1};
        int32_t number = 0;  // the listener's alone
        static void OnRequest(int, tzl_reply* reply, void* user) {
            Server* self = static_cast<Server*>(user);
            SampleFrame own(++self->number);
            tzl_reply_frame(reply, &own.frame);
            // The answer to the previous request comes late, while this one
            // is open (from this thread: the token, not the thread, decides).
            tzl_reply* earlier = self->previous.exchange(reply);
            if (earlier) {
                SampleFrame stale(-1);
                self->lateResult = tzl_reply_frame(earlier, &stale.frame);
            }
        }
    } answering;
    ASSERT_EQ(TZL_OK, tzl_server_on_request(server, &Server::OnRequest, &answering));
    for (int32_t n = 1; n <= 3; ++n) {
        tzl_frame* current = nullptr;
        ASSERT_EQ(TZL_OK, tzl_client_current_frame(client, &current));
        EXPECT_EQ(n, current->number);
        tzl_frame_free(current);
    }
    EXPECT_EQ(TZL_E_STATE, answering.lateResult.load());

    // A helper answering all the time while requests come and go.
    struct Racing {
        std::atomic<tzl_reply*> reply{nullptr};
        static void OnRequest(int, tzl_reply* reply, void* user) {
            static_cast<Racing*>(user)->reply = reply;
            SampleFrame own(7);
            tzl_reply_frame(reply, &own.frame);
        }
    } racing;
    ASSERT_EQ(TZL_OK, tzl_server_on_request(server, &Racing::OnRequest, &racing));
    std::atomic<bool> done{false};
    std::thread helper([&] {
        const uint8_t unrecognized[4] = {TZL_KIND_UNRECOGNIZED, 0, 0, 0};
        while (!done) {
            tzl_reply* reply = racing.reply.load();
            if (reply) tzl_reply_datagram(reply, unrecognized, sizeof unrecognized);
        }
    });
    for (int i = 0; i < 200; ++i) {
        tzl_frame* current = nullptr;
        int result = tzl_client_current_frame(client, &current);
        EXPECT_TRUE(result == TZL_OK || result == TZL_E_UNRECOGNIZED) << result;
        if (current) {
            EXPECT_EQ(7, current->number);
        }
        tzl_frame_free(current);
    }
    done = true;
    helper.join();
    ASSERT_EQ(TZL_OK, tzl_server_on_request(server, nullptr, nullptr));
}

// A request for models or the current frame says why it failed: the server
// has no answer, answered with another kind of datagram, or is gone.
TEST_F(ClientServer, RecordRequestsSayWhyTheyFailed) {
    tzl_client* client = Open();
    ASSERT_TRUE(client);
    auto expectBothFail = [client](int result) {
        tzl_models* models = nullptr;
        EXPECT_EQ(result, tzl_client_models(client, &models));
        tzl_frame* current = nullptr;
        EXPECT_EQ(result, tzl_client_current_frame(client, &current));
        EXPECT_TRUE(models == nullptr && current == nullptr);
    };
    struct Case {
        const char* name;
        tzl_request_fn answer;
        int result;
    };
    const Case cases[] = {
        {"no request callback", nullptr, TZL_E_UNRECOGNIZED},
        {"a callback that gives no answer", [](int, tzl_reply*, void*) {}, TZL_E_UNRECOGNIZED},
        {"an empty text reply instead",
         [](int, tzl_reply* reply, void*) {
             const uint8_t emptyResponse[4] = {TZL_KIND_RESPONSE, 0, 0, 0};
             tzl_reply_datagram(reply, emptyResponse, sizeof emptyResponse);
         },
         TZL_E_OTHER_REPLY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(TZL_OK, tzl_server_on_request(server, c.answer, nullptr));
        expectBothFail(c.result);
    }
    tzl_server_close(server);
    server = nullptr;
    SCOPED_TRACE("no server");
    expectBothFail(TZL_E_NO_REPLY);
}

TEST_F(ClientServer, ClientKnowsItsServerOnceItAnswered) {
    tzl_client* client = nullptr;
    ASSERT_EQ(TZL_OK, tzl_client_open(nullptr, nullptr, &client));  // the computer's address, its own server
    clients.push_back(client);
    char local[16], serverAddress[16];
    ASSERT_EQ(TZL_OK, tzl_client_addresses(client, local, serverAddress));
    EXPECT_STREQ("127.0.0.1", local);
    EXPECT_STREQ("127.0.0.1", serverAddress);
    tzl_host host;
    ASSERT_EQ(TZL_OK, tzl_client_wait_host(client, 10000, &host));
    EXPECT_STREQ("Tirzel.dll", host.app_name);
    EXPECT_EQ(std::vector<uint8_t>({1, 1, 0, 0}), std::vector<uint8_t>(host.app_version, host.app_version + 4));
    EXPECT_STREQ("127.0.0.1", host.address);
    ASSERT_TRUE(WaitUntil([&] { return tzl_client_host(client, &host) == TZL_OK && host.name[0] != '\0'; }));
    EXPECT_STREQ("localhost", host.name);
}

// Each failure leaves its reason for tzl_last_error_text on the thread that
// failed, in this library's words (no Windows socket names), and the errno
// behind it where a system call failed.
// Wine reports other socket errors than Windows for an address that is not
// the computer's, so there only the wording's rule is checked.
void ExpectReason(const char* says, int number) {
    std::string text = tzl_last_error_text();
    EXPECT_EQ(std::string::npos, text.find("WSA")) << text;
#ifndef _WIN32
    EXPECT_NE(std::string::npos, text.find(says)) << text;
    EXPECT_EQ(number, tzl_last_error_number()) << text;
#else
    EXPECT_FALSE(text.empty());
    (void)says;
    (void)number;
#endif
}

TEST(Opening, FailsWithNothingOpenedAndSaysWhy) {
    tzl_server* first = nullptr;
    ASSERT_EQ(TZL_OK, tzl_server_open("127.0.0.1", &first));
    struct Case {
        const char* name;
        const char* address;
        int result;
        const char* says;
        int number;
    };
    const Case servers[] = {
        {"not dotted", "server", TZL_E_ARGUMENT, "\"server\" is not a dotted IPv4 address", 0},
        {"null address", nullptr, TZL_E_ARGUMENT, tzl_error_text(TZL_E_ARGUMENT), 0},
        {"not this computer's", "10.9.9.9", TZL_E_START, "10.9.9.9 is not an address of this computer", EADDRNOTAVAIL},
        {"port taken", "127.0.0.1", TZL_E_START, "UDP port 1510 on 127.0.0.1 is taken: another server runs there",
         EADDRINUSE},
    };
    for (const Case& c : servers) {
        SCOPED_TRACE(c.name);
        tzl_server* server = reinterpret_cast<tzl_server*>(&first);
        EXPECT_EQ(c.result, tzl_server_open(c.address, &server));
        EXPECT_EQ(nullptr, server);
        ExpectReason(c.says, c.number);
    }
    const Case clients[] = {
        {"server name that does not resolve", "no-such-host.invalid", TZL_E_START,
         "the server name \"no-such-host.invalid\" does not resolve", EAI_NONAME},
#ifndef _WIN32  // Wine binds a client to an address the computer does not have
        {"local address not this computer's", "10.9.9.9", TZL_E_START, "10.9.9.9 is not an address of this computer",
         EADDRNOTAVAIL},
#endif
    };
    for (const Case& c : clients) {
        SCOPED_TRACE(c.name);
        bool remote = c.address[0] == 'n';
        tzl_client* client = reinterpret_cast<tzl_client*>(&first);
        EXPECT_EQ(c.result, tzl_client_open(remote ? "127.0.0.1" : c.address, remote ? c.address : "127.0.0.1", &client));
        EXPECT_EQ(nullptr, client);
        ExpectReason(c.says, c.number);
    }
    std::thread([] { EXPECT_STREQ("", tzl_last_error_text()); }).join();  // kept per thread
    EXPECT_EQ(TZL_E_ARGUMENT, tzl_server_open("127.0.0.1", nullptr));
    EXPECT_EQ(TZL_E_ARGUMENT, tzl_client_open("127.0.0.1", "127.0.0.1", nullptr));
    tzl_server_close(first);
}

struct Collector {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> messages;
    static void OnTrace(int level, const char* message, void* user) {
        Collector* self = static_cast<Collector*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->messages.emplace_back(level, message);
    }
};

// The trace callback gets its user pointer; a level filters what arrives.
TEST(Traces, ReachTheCallbackWithItsUserPointer) {
    Collector collector;
    ASSERT_EQ(TZL_OK, tzl_set_trace(&Collector::OnTrace, &collector));
    tzl_set_trace_level(TZL_TRACE_ERROR);
    tzl_server* server = nullptr;
    EXPECT_EQ(TZL_E_ARGUMENT, tzl_server_open("server.example", &server));
    tzl_set_trace_level(0);
    EXPECT_EQ(TZL_E_ARGUMENT, tzl_server_open("silenced.example", &server));
    ASSERT_EQ(TZL_OK, tzl_set_trace(nullptr, nullptr));
    tzl_set_trace_level(TZL_TRACE_WARNING);
    ASSERT_EQ(1u, collector.messages.size());
    EXPECT_EQ(TZL_TRACE_ERROR, collector.messages[0].first);
    EXPECT_NE(std::string::npos, collector.messages[0].second.find("server.example"));
}

// A server on an address that is not this computer's fails to make both
// of its sockets, says so, and then touches neither.
TEST(Traces, AServerThatCannotBindUsesNoSocketItDidNotMake) {
    Collector collector;
    ASSERT_EQ(TZL_OK, tzl_set_trace(&Collector::OnTrace, &collector));
    tzl_set_trace_level(TZL_TRACE_ERROR);
    tzl_server* server = nullptr;
    int result = tzl_server_open("10.255.255.1", &server);
    ASSERT_EQ(TZL_OK, tzl_set_trace(nullptr, nullptr));
    tzl_set_trace_level(TZL_TRACE_WARNING);
    if (result == TZL_OK) {  // Wine lets a socket bind any address
        tzl_server_close(server);
        GTEST_SKIP() << "this system binds an address it does not have";
    }
    EXPECT_EQ(TZL_E_START, result);
    bool unavailable = false;
    for (const auto& message : collector.messages) {
        unavailable = unavailable || message.second.find("WSAEADDRNOTAVAIL") != std::string::npos;
        EXPECT_EQ(std::string::npos, message.second.find("WSAEBADF")) << message.second;
    }
    EXPECT_TRUE(unavailable);
}

#ifndef _WIN32
// What tzl_client_receiving says of a new client on 127.0.0.1, or -1 when
// the client did not open.
int ReceivingOfNewClient() {
    tzl_client* client = nullptr;
    if (tzl_client_open("127.0.0.1", "127.0.0.1", &client) != TZL_OK) return -1;
    int result = tzl_client_receiving(client);
    tzl_client_close(client);
    return result;
}

TEST(Receiving, SaysWhetherTheFramePortCouldBeBound) {
    EXPECT_EQ(TZL_OK, ReceivingOfNewClient()) << "the port is free";
    // A socket that holds the port without sharing it.
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_port = htons(1001);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any));
    EXPECT_EQ(TZL_E_START, ReceivingOfNewClient()) << "another socket holds the port";
    close(holder);
    EXPECT_EQ(TZL_E_ARGUMENT, tzl_client_receiving(nullptr));
}

TEST(Receiving, WithoutPrivilegeForThePortSaysSo) {
    std::ifstream setting("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int firstFreePort = 0;
    if (!(setting >> firstFreePort) || firstFreePort <= 1001) GTEST_SKIP() << "port 1001 needs no privilege here";
    if (geteuid() != 0) {
        EXPECT_EQ(TZL_E_PERMISSION, ReceivingOfNewClient());
        return;
    }
    // As root, a child process that gives root up first.
    EXPECT_EXIT(
        {
            bool dropped = setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
                           setresuid(65534, 65534, 65534) == 0;
            std::_Exit(dropped ? ReceivingOfNewClient() : 100);
        },
        ::testing::ExitedWithCode(TZL_E_PERMISSION), "");
}
#endif

}  // namespace
