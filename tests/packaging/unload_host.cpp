// A host that unloads a plug-in (and with it the shared library) while a
// host-name lookup of a destroyed client is still inside the resolver, then
// lets the resolver return.  It must survive: exit status 0.
//   unload_host <plug-in module>
#include <dirent.h>
#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

namespace {

std::atomic<bool> lookupEntered{false};
std::atomic<bool> lookupReleased{false};

int RunningThreads() {
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    int n = 0;
    while (readdir(dir)) ++n;
    closedir(dir);
    return n;
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int Fail(const char* what) {
    std::fprintf(stderr, "unload_host: %s\n", what);
    return 1;
}

}  // namespace

// This program exports its getnameinfo, which therefore takes the place of
// the C library's for the loaded library too: a lookup stays inside it
// until the host releases it, as with a resolver that waits for a slow
// name server.
extern "C" __attribute__((visibility("default"))) int getnameinfo(const sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int) {
    lookupEntered = true;
    while (!lookupReleased) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return EAI_NONAME;
}

int main(int argc, char** argv) {
    if (argc != 2) return Fail("usage: unload_host <plug-in module>");
    int threadsBefore = RunningThreads();
    void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!plugin) return Fail(dlerror());
    auto start = reinterpret_cast<int (*)()>(dlsym(plugin, "PluginStart"));
    auto stop = reinterpret_cast<void (*)()>(dlsym(plugin, "PluginStop"));
    if (!start || !stop) return Fail("the plug-in lacks PluginStart or PluginStop");
    if (start() != 0) return Fail("the client did not start");
    if (!WaitUntil([] { return lookupEntered.load(); }, 10000)) return Fail("no host-name lookup started");

    stop();
    if (dlclose(plugin) != 0) return Fail(dlerror());
    lookupReleased = true;  // the lookup thread goes on with the library's code
    if (!WaitUntil([&] { return RunningThreads() <= threadsBefore; }, 10000))
        return Fail("the lookup thread did not end");
    std::puts("unload_host: survived the unload");
    return 0;
}
