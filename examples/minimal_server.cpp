// The smallest server: multicasts a marker set of three markers at 120 Hz for 5 s.
#include <TirzelLib.h>
#include <chrono>
#include <cstdio>
#include <thread>

int main() {
    TirzelServer server;
    if (server.Initialize("127.0.0.1") != 0) return 1;  // the interface to serve on
    static sFrameOfMocapData frame;                      // about 50 KB, all zeros
    sMarker wand[3] = {{0, 1, 0}, {0.1f, 1, 0}, {0.2f, 1, 0}};
    std::snprintf(frame.MarkerSets[0].szName, TZL_MAX_NAMELENGTH, "Wand");
    frame.MarkerSets[0].nMarkers = 3;
    frame.MarkerSets[0].Markers = wand;                  // the server side's arrays are yours
    frame.nMarkerSets = 1;
    sPacket packet;
    for (int i = 1; i <= 600; ++i) {                     // 5 s at 120 Hz
        frame.iFrame = i;
        if (server.BuildPacket_FrameOfMocapData(&frame, &packet) == 0)
            server.SendPacket(&packet);                  // to 225.1.1.1:1001, on this thread
        std::this_thread::sleep_for(std::chrono::microseconds(8333));
    }
}
