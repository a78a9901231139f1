// A server that sends exactly the frames a test asks for.  It reads one
// JSON command per line from standard input and prints "ok" when done:
//   {"models": [{"name": "Arm", "markers": ["a"], "value_names": ["ID"], "values": [3]}]}
//       answer model-definition requests with these (until then: unrecognised)
//   {"frame": {"number": 7, "sets": [{"name": "Wand", "points": [[x, y, z]]}],
//              "other": [[x, y, z]], "bodies": [{"id": 1, "position": [x, y, z],
//              "rotation": [qx, qy, qz, qw]}]}, "repeat": 3, "interval": 0.02}
//       multicast the frame `repeat` times; with "count_up": true each copy
//       is numbered one more than the one before, so that every copy is new
//   {"capture": "out.pcap", "frames": [{"number": 7, ...}, ...], "interval": 0.02}
//       write the frames, `interval` seconds (default 0.001) apart, to a
//       capture file instead of sending them
//   {"flood": {"frames": 3000, "bodies": 40, "steady": [1], "first_id": 1000, "interval": 0.01}}
//       multicast frames 1, 2, ... at that pace, each with a marker set
//       "Flood", the `steady` rigid bodies and `bodies` more whose IDs no
//       frame had before
// A name may be a list of byte values instead of a string: bytes that are not UTF-8.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <TirzelLib.h>
#include <nlohmann/json.hpp>

#include "internal/tirzel_codec.h"
#include "pcap.h"
#include "serving.h"

namespace {

using nlohmann::json;

// Owns the arrays that a frame record points into.
struct FrameStore {
    std::vector<std::vector<sMarker>> sets;
    std::vector<sMarker> other;
    sFrameOfMocapData frame{};
};

std::string Text(const json& name) {
    if (!name.is_array()) return name.get<std::string>();
    std::string bytes;
    for (const json& byte : name) bytes += static_cast<char>(byte.get<int>());
    return bytes;
}

sMarker ToMarker(const json& xyz) { return {xyz[0].get<float>(), xyz[1].get<float>(), xyz[2].get<float>()}; }

void FillFrame(const json& spec, FrameStore* store) {
    sFrameOfMocapData& f = store->frame;
    f = sFrameOfMocapData{};
    f.iFrame = spec.value("number", 0);
    store->sets.clear();
    for (const json& set : spec.value("sets", json::array())) {
        store->sets.emplace_back();
        for (const json& point : set["points"]) store->sets.back().push_back(ToMarker(point));
        sMarkerSet& out = f.MarkerSets[f.nMarkerSets++];
        std::snprintf(out.szName, sizeof out.szName, "%s", Text(set["name"]).c_str());
    }
    for (int s = 0; s < f.nMarkerSets; ++s) {
        f.MarkerSets[s].nMarkers = static_cast<int>(store->sets[s].size());
        f.MarkerSets[s].Markers = store->sets[s].empty() ? nullptr : store->sets[s].data();
    }
    store->other.clear();
    for (const json& point : spec.value("other", json::array())) store->other.push_back(ToMarker(point));
    f.nOtherMarkers = static_cast<int>(store->other.size());
    f.OtherMarkers = store->other.empty() ? nullptr : store->other.data();
    for (const json& body : spec.value("bodies", json::array())) {
        sRigidBody& out = f.RigidBodies[f.nRigidBodies++];
        out.ID = body["id"];
        sMarker p = ToMarker(body["position"]);
        out.x = p.x, out.y = p.y, out.z = p.z;
        const json& q = body["rotation"];
        out.qx = q[0], out.qy = q[1], out.qz = q[2], out.qw = q[3];
    }
}

bool SetModels(TirzelServer& server, const json& list) {
    std::vector<std::string> texts;  // every name, kept while encoding
    for (const json& model : list) {
        texts.push_back(Text(model["name"]));
        for (const json& name : model.value("markers", json::array())) texts.push_back(Text(name));
        for (const json& name : model.value("value_names", json::array())) texts.push_back(Text(name));
    }
    std::vector<std::vector<char*>> markerNames, valueNames;
    std::vector<std::vector<int>> values;
    sMocapModels models{};
    std::size_t next = 0;
    for (const json& model : list) {
        sModelDef& out = models.Models[models.nModels++];
        out.szName = &texts[next++][0];
        markerNames.emplace_back();
        for (std::size_t i = 0; i < model.value("markers", json::array()).size(); ++i)
            markerNames.back().push_back(&texts[next++][0]);
        valueNames.emplace_back();
        for (std::size_t i = 0; i < model.value("value_names", json::array()).size(); ++i)
            valueNames.back().push_back(&texts[next++][0]);
        values.push_back(model.value("values", std::vector<int>{}));
    }
    for (int m = 0; m < models.nModels; ++m) {
        models.Models[m].nMarkerNames = static_cast<int>(markerNames[m].size());
        models.Models[m].MarkerNames = markerNames[m].data();
        models.Models[m].nNamedValues = static_cast<int>(valueNames[m].size());
        models.Models[m].ValueNames = valueNames[m].data();
        models.Models[m].Values = values[m].data();
    }
    sPacket packet{};
    if (server.BuildPacket_MocapModelDefintions(&models, &packet) != 0) return false;
    tools::SetModelAnswer(packet);
    return true;
}

bool SendFrame(TirzelServer& server, const json& command, FrameStore* store) {
    FillFrame(command["frame"], store);
    sPacket packet{};
    if (server.BuildPacket_FrameOfMocapData(&store->frame, &packet) != 0) return false;
    tools::SetFrameAnswer(packet);
    int repeat = command.value("repeat", 1);
    auto interval = std::chrono::duration<double>(command.value("interval", 0.02));
    for (int i = 0; i < repeat; ++i) {
        if (i > 0) std::this_thread::sleep_for(interval);
        if (i > 0 && command.value("count_up", false)) {
            ++store->frame.iFrame;
            if (server.BuildPacket_FrameOfMocapData(&store->frame, &packet) != 0) return false;
        }
        if (server.SendPacket(&packet) <= 0) return false;
    }
    return true;
}

bool WriteCapture(TirzelServer& server, const json& command, FrameStore* store) {
    tools::PcapWriter writer;
    std::string error;
    if (!writer.Open(command["capture"].get<std::string>(), &error)) return false;
    tools::CapturedDatagram datagram;
    datagram.seconds = 1700000000;
    datagram.sourceAddress = htonl(INADDR_LOOPBACK);
    datagram.sourcePort = 1511;
    datagram.destinationAddress = htonl(0xE1010101);  // the data group 225.1.1.1
    datagram.destinationPort = 1001;
    const long step = std::lround(command.value("interval", 0.001) * 1e6);
    for (const json& spec : command["frames"]) {
        FillFrame(spec, store);
        sPacket packet{};
        if (server.BuildPacket_FrameOfMocapData(&store->frame, &packet) != 0) return false;
        const auto* first = reinterpret_cast<const unsigned char*>(&packet);
        datagram.payload.assign(first, first + tzl_codec::DatagramBytes(packet));
        const long micros = datagram.micros + step;
        datagram.seconds += micros / 1000000;
        datagram.micros = static_cast<int32_t>(micros % 1000000);
        if (!writer.Write(datagram, &error)) return false;
    }
    return writer.Close(&error);
}

// The flood's frames are sent on a fixed schedule, not after a fixed
// sleep, so that a slow send does not slow the stream.
bool SendFlood(TirzelServer& server, const json& spec, FrameStore* store) {
    FillFrame({{"sets", {{{"name", "Flood"}, {"points", {{0, 0, 0}}}}}}}, store);
    sFrameOfMocapData& frame = store->frame;
    std::vector<int> steady = spec.value("steady", std::vector<int>{});
    frame.nRigidBodies = static_cast<int>(steady.size()) + spec.value("bodies", 40);
    int nextId = spec.value("first_id", 1000);
    auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(spec.value("interval", 0.01)));
    auto due = std::chrono::steady_clock::now();
    for (int number = 1; number <= spec.value("frames", 1); ++number, due += interval) {
        frame.iFrame = number;
        for (int b = 0; b < frame.nRigidBodies; ++b) {
            int id = b < static_cast<int>(steady.size()) ? steady[static_cast<std::size_t>(b)] : nextId++;
            frame.RigidBodies[b] = sRigidBody{id, 1, 2, 3, 0, 0, 0, 1, 0, nullptr};
        }
        sPacket packet{};
        if (server.BuildPacket_FrameOfMocapData(&frame, &packet) != 0) return false;
        std::this_thread::sleep_until(due);
        if (server.SendPacket(&packet) <= 0) return false;
    }
    return true;
}

bool Run(TirzelServer& server, const json& command, FrameStore* store) {
    if (command.contains("models")) return SetModels(server, command["models"]);
    if (command.contains("flood")) return SendFlood(server, command["flood"], store);
    if (command.contains("capture")) return WriteCapture(server, command, store);
    return SendFrame(server, command, store);
}

}  // namespace

int main() {
    TirzelServer server;
    server.SetRequestHandlerFunc(tools::AnswerRequest);
    if (server.Initialize("127.0.0.1") != 0 || tools::WaitForDataSocket(server, "dds_frame_server") <= 0) {
        std::fprintf(stderr, "dds_frame_server: the server did not start\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    auto store = std::make_unique<FrameStore>();  // the frame record is about 40 kB
    std::string line;
    while (std::getline(std::cin, line)) {
        json command = json::parse(line);
        bool ok = Run(server, command, store.get());
        std::printf("%s\n", ok ? "ok" : "failed");
        std::fflush(stdout);
    }
    server.SetRequestHandlerFunc(nullptr);
    return 0;
}
