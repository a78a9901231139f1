// Sample frames and model definitions shared by the benchmark programs.
// The application owns every array of these records, as a capture
// application does on the server side.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TirzelLib.h"

namespace tzl_bench {

// What a sample frame holds.  targetBytes > 0 pads the frame with other
// markers and a longer first set name until it encodes to exactly that
// many payload bytes.
struct FrameShape {
    int sets;
    int markersPerSet;
    int bodies;
    int markersPerBody;
    int otherMarkers;
    int targetBytes;
};

// About 700 bytes: two sets of 10 markers and 5 bodies with 4 markers.
constexpr FrameShape kTypicalFrame{2, 10, 5, 4, 0, 0};
// The whole 2000-byte payload: four sets of 10 markers, 15 bodies with 4
// markers, and other markers filling the rest.
constexpr FrameShape kFullFrame{4, 10, 15, 4, 0, TZL_MAX_PAYLOAD};
// Smallest stream datagram used by the throughput runs: 132 payload bytes
// (136 on the wire), nine other markers only.
constexpr FrameShape kSmallFrame{0, 0, 0, 0, 9, 132};

// Bytes of a frame header, set head (without its name) and body head.
constexpr int kFrameFixedBytes = 24;
constexpr int kSetFixedBytes = 8;
constexpr int kBodyFixedBytes = 36;
constexpr int kMarkerBytes = 12;

class SampleFrame {
public:
    explicit SampleFrame(const FrameShape& shape) : frame_(new sFrameOfMocapData()) {
        std::memset(frame_.get(), 0, sizeof(sFrameOfMocapData));
        int other = shape.otherMarkers;
        int extraNameChars = 0;
        if (shape.targetBytes > 0) {
            int room = shape.targetBytes - EncodedBytes(shape, 0, 0);
            other += room / kMarkerBytes;
            extraNameChars = room % kMarkerBytes;
        }
        Build(shape, other, extraNameChars);
    }

    sFrameOfMocapData* get() { return frame_.get(); }
    // Payload bytes the frame encodes to.
    int Bytes() const { return bytes_; }

private:
    static std::string SetName(int i, int extraChars) { return "Set" + std::to_string(i) + std::string(extraChars, 'x'); }

    static int EncodedBytes(const FrameShape& s, int extraOther, int extraNameChars) {
        int bytes = kFrameFixedBytes + kMarkerBytes * (s.otherMarkers + extraOther);
        for (int i = 0; i < s.sets; ++i)
            bytes += static_cast<int>(SetName(i, i == 0 ? extraNameChars : 0).size()) + 1 + kSetFixedBytes +
                     kMarkerBytes * s.markersPerSet;
        bytes += s.bodies * (kBodyFixedBytes + kMarkerBytes * s.markersPerBody);
        return bytes;
    }

    sMarker* Markers(int n, float base) {
        if (n == 0) return nullptr;
        markers_.emplace_back(static_cast<size_t>(n));
        for (int k = 0; k < n; ++k) markers_.back()[static_cast<size_t>(k)] = sMarker{base + k, base - k, base * 0.5f};
        return markers_.back().data();
    }

    void Build(const FrameShape& s, int other, int extraNameChars) {
        sFrameOfMocapData& f = *frame_;
        f.iFrame = 1;
        f.nMarkerSets = s.sets;
        for (int i = 0; i < s.sets; ++i) {
            std::string name = SetName(i, i == 0 ? extraNameChars : 0);
            std::snprintf(f.MarkerSets[i].szName, TZL_MAX_NAMELENGTH, "%s", name.c_str());
            f.MarkerSets[i].nMarkers = s.markersPerSet;
            f.MarkerSets[i].Markers = Markers(s.markersPerSet, 10.0f * i);
        }
        f.nOtherMarkers = other;
        f.OtherMarkers = Markers(other, 7.0f);
        f.nRigidBodies = s.bodies;
        for (int j = 0; j < s.bodies; ++j) {
            sRigidBody& b = f.RigidBodies[j];
            b.ID = j + 1;
            b.x = 1.0f * j;
            b.y = 2.0f;
            b.z = 3.0f;
            b.qw = 1.0f;
            b.nMarkers = s.markersPerBody;
            b.Markers = Markers(s.markersPerBody, 100.0f + j);
        }
        FrameShape counted = s;
        counted.otherMarkers = 0;
        bytes_ = EncodedBytes(counted, other, extraNameChars);
    }

    std::unique_ptr<sFrameOfMocapData> frame_;
    std::vector<std::vector<sMarker>> markers_;
    int bytes_ = 0;
};

// A record that the decoder owns the arrays of (as on the client side).
struct DecodedFrame {
    DecodedFrame() : frame(new sFrameOfMocapData()) { std::memset(frame.get(), 0, sizeof(sFrameOfMocapData)); }
    ~DecodedFrame() { TirzelHelper::FreeFrame(frame.get()); }
    DecodedFrame(const DecodedFrame&) = delete;
    DecodedFrame& operator=(const DecodedFrame&) = delete;
    std::unique_ptr<sFrameOfMocapData> frame;
};

// Model definitions of a typical scene: five bodies, each with a few
// marker names and named values.
class SampleModels {
public:
    SampleModels() {
        std::memset(&models_, 0, sizeof models_);
        models_.nModels = kModels;
        for (int i = 0; i < kModels; ++i) {
            Model& m = model_[i];
            m.name = "RigidBody" + std::to_string(i);
            for (int k = 0; k < kMarkers; ++k) m.markerNames.push_back("Marker" + std::to_string(k));
            for (int k = 0; k < kValues; ++k) m.valueNames.push_back("Value" + std::to_string(k));
            for (int k = 0; k < kValues; ++k) m.values.push_back(k * 10 + i);
            for (auto& s : m.markerNames) m.markerPtrs.push_back(&s[0]);
            for (auto& s : m.valueNames) m.valuePtrs.push_back(&s[0]);
            sModelDef& d = models_.Models[i];
            d.szName = &m.name[0];
            d.nMarkerNames = kMarkers;
            d.MarkerNames = m.markerPtrs.data();
            d.nNamedValues = kValues;
            d.ValueNames = m.valuePtrs.data();
            d.Values = m.values.data();
        }
    }
    SampleModels(const SampleModels&) = delete;
    SampleModels& operator=(const SampleModels&) = delete;

    sMocapModels* get() { return &models_; }

private:
    static constexpr int kModels = 5;
    static constexpr int kMarkers = 6;
    static constexpr int kValues = 3;
    struct Model {
        std::string name;
        std::vector<std::string> markerNames, valueNames;
        std::vector<char*> markerPtrs, valuePtrs;
        std::vector<int> values;
    };
    Model model_[kModels];
    sMocapModels models_;
};

}  // namespace tzl_bench
