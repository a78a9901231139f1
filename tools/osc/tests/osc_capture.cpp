// Writes a capture of exactly the datagrams a test describes, for
// tirzel-osc --pcap.  Reads one JSON object from standard input:
//   {"models": [{"name": "Arm", "id": 3}, {"name": "Wand", "markers": ["a"]}],
//    "frames": [{"number": 7, "sets": [{"name": "Wand", "points": [[x, y, z]]}],
//                "other": [[x, y, z]], "bodies": [{"id": 1, "pose": [x, y, z, qx, qy, qz, qw]}]}],
//    "interval": 0.001}
// and writes the model definitions (when given) and then each frame, one
// datagram every `interval` seconds, to the file named on the command line.
// A name may be a list of byte values (bytes that are not UTF-8); a number
// may be "nan", "inf" or "-inf".
//   osc_capture OUT.pcap < spec.json
#include <arpa/inet.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <TirzelLib.h>
#include <nlohmann/json.hpp>

#include "internal/tirzel_codec.h"
#include "pcap.h"

namespace {

using nlohmann::json;

std::string Text(const json& name) {
    if (!name.is_array()) return name.get<std::string>();
    std::string bytes;
    for (const json& byte : name) bytes += static_cast<char>(byte.get<int>());
    return bytes;
}

float Number(const json& value) {
    if (!value.is_string()) return value.get<float>();
    std::string text = value.get<std::string>();
    if (text == "nan") return NAN;
    return text == "-inf" ? -INFINITY : INFINITY;
}

sMarker Point(const json& xyz) { return {Number(xyz[0]), Number(xyz[1]), Number(xyz[2])}; }

// A frame record and the arrays it points into.
struct FrameStore {
    std::vector<std::vector<sMarker>> sets;
    std::vector<sMarker> other;
    sFrameOfMocapData frame{};

    explicit FrameStore(const json& spec) {
        frame.iFrame = spec.value("number", 0);
        for (const json& set : spec.value("sets", json::array())) {
            sets.emplace_back();
            for (const json& point : set["points"]) sets.back().push_back(Point(point));
            std::snprintf(frame.MarkerSets[frame.nMarkerSets++].szName, TZL_MAX_NAMELENGTH, "%s",
                          Text(set["name"]).c_str());
        }
        for (int s = 0; s < frame.nMarkerSets; ++s) {
            frame.MarkerSets[s].nMarkers = static_cast<int>(sets[s].size());
            frame.MarkerSets[s].Markers = sets[s].data();
        }
        for (const json& point : spec.value("other", json::array())) other.push_back(Point(point));
        frame.nOtherMarkers = static_cast<int>(other.size());
        frame.OtherMarkers = other.data();
        for (const json& body : spec.value("bodies", json::array())) {
            sRigidBody& out = frame.RigidBodies[frame.nRigidBodies++];
            const json& pose = body["pose"];
            out.ID = body["id"];
            out.x = Number(pose[0]), out.y = Number(pose[1]), out.z = Number(pose[2]);
            out.qx = Number(pose[3]), out.qy = Number(pose[4]), out.qz = Number(pose[5]), out.qw = Number(pose[6]);
        }
    }
};

// Definitions: a model with "id" is a rigid body (the named value "ID").
struct ModelStore {
    std::vector<std::string> texts;
    std::vector<std::vector<char*>> markerNames;
    std::vector<int> ids;
    char idName[3] = {'I', 'D', '\0'};
    char* valueNames[1] = {idName};
    sMocapModels models{};

    explicit ModelStore(const json& list) {
        texts.reserve(1024);  // the models point into these: never reallocated
        markerNames.reserve(TZL_MAX_MODELS);
        ids.reserve(TZL_MAX_MODELS);
        for (const json& spec : list) {
            sModelDef& model = models.Models[models.nModels++];
            texts.push_back(Text(spec["name"]));
            model.szName = &texts.back()[0];
            markerNames.emplace_back();
            for (const json& name : spec.value("markers", json::array())) {
                texts.push_back(Text(name));
                markerNames.back().push_back(&texts.back()[0]);
            }
            model.nMarkerNames = static_cast<int>(markerNames.back().size());
            model.MarkerNames = markerNames.back().data();
            if (spec.contains("id")) {
                ids.push_back(spec["id"]);
                model.nNamedValues = 1;
                model.ValueNames = valueNames;
                model.Values = &ids.back();
            }
        }
    }
};

bool Write(tools::PcapWriter& writer, const sPacket& packet, int bytes, double seconds) {
    tools::CapturedDatagram datagram;
    datagram.seconds = static_cast<int64_t>(seconds);
    datagram.micros = static_cast<int32_t>((seconds - std::floor(seconds)) * 1e6);
    datagram.sourceAddress = htonl(0x7F000001);
    datagram.sourcePort = 1511;
    datagram.destinationAddress = htonl(0xE1010101);  // the data group 225.1.1.1
    datagram.destinationPort = 1001;
    auto* first = reinterpret_cast<const unsigned char*>(&packet);
    datagram.payload.assign(first, first + bytes);
    std::string error;
    if (writer.Write(datagram, &error)) return true;
    std::fprintf(stderr, "osc_capture: %s\n", error.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: osc_capture OUT.pcap < spec.json\n");
        return 2;
    }
    json spec = json::parse(std::cin);
    tools::PcapWriter writer;
    std::string error;
    if (!writer.Open(argv[1], &error)) {
        std::fprintf(stderr, "osc_capture: %s\n", error.c_str());
        return 1;
    }
    double interval = spec.value("interval", 0.001), seconds = 1.7e9;
    static sPacket packet;
    if (spec.contains("models")) {
        ModelStore models(spec["models"]);
        int bytes = tzl_codec::EncodeModels(models.models, &packet);
        if (bytes <= 0 || !Write(writer, packet, bytes, seconds)) return 1;
    }
    for (const json& frameSpec : spec.value("frames", json::array())) {
        FrameStore store(frameSpec);
        int bytes = tzl_codec::EncodeFrame(store.frame, &packet);
        seconds += interval;
        if (bytes <= 0) {
            std::fprintf(stderr, "osc_capture: frame %d does not fit one datagram\n", store.frame.iFrame);
            return 1;
        }
        if (!Write(writer, packet, bytes, seconds)) return 1;
    }
    return writer.Close(&error) ? 0 : 1;
}
