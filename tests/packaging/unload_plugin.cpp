// A plug-in as a host application loads and unloads it: it links the
// shared library, runs a server and a client on this computer, and lets
// both go when the host is about to unload it.
#include "TirzelLib.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
TirzelServer* server = nullptr;
TirzelClient* client = nullptr;
}  // namespace

// 0 once the client has started against the plug-in's own server, whose
// ping reply makes the client look up the server's host name.
PLUGIN_EXPORT int PluginStart() {
    server = new TirzelServer;
    if (server->Initialize("127.0.0.1") != 0) return -1;
    client = new TirzelClient;
    char local[16] = "127.0.0.1";
    char remote[16] = "127.0.0.1";
    return client->Initialize(local, remote);
}

PLUGIN_EXPORT void PluginStop() {
    delete client;
    delete server;
    client = nullptr;
    server = nullptr;
}
