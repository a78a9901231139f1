// Feeds arbitrary bytes to a client's command channel as one datagram from
// its server, the way the CommandReplyReader hands each one on.  After every
// datagram the reply hand-off fits its buffer, the current-frame record is
// consistent, the server's names are terminated, and every trace line fits
// its 255 characters.  Ping replies start host-name lookups of the server's
// loopback address; fuzz/run.sh runs the target in a private network
// namespace.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "TirzelLib.h"
#include "client/client_impl.h"
#include "protocol/frame_codec.h"

namespace {

const uint32_t kServer = 0x0100007f;  // 127.0.0.1 in network order
const uint16_t kServerPort = 1510;

void Check(bool ok) {
    if (!ok) std::abort();
}

void CheckTrace(int, char* text) { Check(std::strlen(text) < 256); }

ClientImpl& Client() {
    static ClientImpl* client = [] {
        TirzelHelper::SetErrorMsgHandlerFunc(&CheckTrace);
        TirzelHelper::User_VerbosityLevel = 4;  // format every trace line
        ClientImpl* c = new ClientImpl;
        c->Mailbox().Open();
        c->Mailbox().Begin();  // a request waits for the first input's reply
        c->Mailbox().Sending();
        return c;
    }();
    return *client;
}

void CheckModels(const sMocapModels* m) {
    if (!m) return;
    Check(m->nModels >= 0 && m->nModels <= TZL_MAX_MODELS);
    for (int i = 0; i < m->nModels; ++i) Check(m->Models[i].szName != nullptr);
}

void CheckClient(ClientImpl& client) {
    Check(client.Mailbox().ReplyBytes() <= TZL_MAX_PAYLOAD);
    sFrameOfMocapData frame = {};
    if (client.Mailbox().CopyFrameInto(&frame) == 0) Check(tzl::FrameIsReadable(&frame));
    TirzelHelper::FreeFrame(&frame);
    CheckModels(client.Mailbox().PeekModels());
    HostInfo info;
    Check(client.GetHostInfo(&info) == 0);
    Check(std::memchr(info.hostAppName, 0, sizeof info.hostAppName) != nullptr);
    Check(std::memchr(info.hostName, 0, sizeof info.hostName) != nullptr);
    Check(info.hostAddress.s_addr == kServer);  // only the server was heard from
}

// Ends each input as an application would: it takes the decoded model
// definitions and releases them, and the host-name lookup has finished.
// Each input then leaves no allocation behind, which keeps the fuzzer's
// per-input leak check for inputs that really leak.
void Settle(ClientImpl& client) {
    client.Mailbox().Clear();  // releases models never handed out, forgets the request
    client.Mailbox().Begin();  // a request waits for the next input's reply
    client.Mailbox().Sending();
    while (tzl::LookupThreadsRunning() > 0) tzl::os::SleepMs(1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > TZL_MAX_PACKETSIZE) return 0;  // a receive never yields more
    ClientImpl& client = Client();
    client.AwaitServer(kServer);  // every input may be the answer to the client's ping
    client.HandleCommandDatagram(reinterpret_cast<const char*>(data), static_cast<int>(size), kServer, kServerPort);
    CheckClient(client);
    Settle(client);
    return 0;
}
