// The smallest client: prints the frames of the server on 127.0.0.1 for 2 s.
#include <TirzelLib.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

static std::atomic<int> frames(0);

static void OnFrame(sFrameOfMocapData* frame) {          // runs on the client's frame thread
    std::printf("frame %d: %d marker sets, %d rigid bodies\n",
                frame->iFrame, frame->nMarkerSets, frame->nRigidBodies);
    ++frames;
}                                                        // the frame is valid only during the call

static void OnMessage(int level, char* text) { std::fprintf(stderr, "[%d] %s\n", level, text); }

int main() {
    TirzelHelper::SetErrorMsgHandlerFunc(OnMessage);     // errors and warnings (level 1-2)
    TirzelClient client;
    client.SetDataHandlerFunc(OnFrame);
    // Initialize may write the chosen addresses back: pass writable arrays
    // of at least 16 bytes, never string literals.
    char local[16] = "127.0.0.1", server[16] = "127.0.0.1";
    if (client.Initialize(local, server) != 0) return 1;
    if (sMocapModels* models = client.GetBodyDefs()) {   // the record is yours
        std::printf("%d models\n", models->nModels);
        TirzelHelper::FreeBodyDefs(models);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    client.Exit();                                       // no handler call runs after this
    return frames > 0 ? 0 : 3;                           // 3: no frames arrived
}
