// A made-up capture: two marker sets moving smoothly, a few loose markers
// and three rigid bodies turning about their own axes, with model
// definitions that describe exactly those sets and bodies.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <TirzelLib.h>

namespace sample {

class SyntheticCapture {
public:
    SyntheticCapture();
    SyntheticCapture(const SyntheticCapture&) = delete;
    SyntheticCapture& operator=(const SyntheticCapture&) = delete;

    // Moves everything to where it is `seconds` into the capture.
    void Update(int frameNumber, double seconds);

    // The frame owns no heap blocks of its own: its arrays live here.
    sFrameOfMocapData* Frame() { return frame.get(); }
    sMocapModels* Models() { return &models; }

private:
    struct MarkerSetSource {
        std::string name;
        std::vector<sMarker> markers;
        std::vector<std::string> markerNames;
    };
    struct BodySource {
        int id;
        std::string name;
        std::array<float, 3> axis;
        std::vector<sMarker> localMarkers;  // body frame
        std::vector<sMarker> markers;       // world frame, this frame
        std::vector<std::string> markerNames;
    };

    void UpdateMarkerSet(std::size_t index, double seconds);
    void UpdateBody(std::size_t index, double seconds);
    void BuildModels();

    std::vector<MarkerSetSource> sets;
    std::vector<sMarker> looseMarkers;
    std::vector<BodySource> bodies;
    std::unique_ptr<sFrameOfMocapData> frame;

    // Model definitions point into these.
    sMocapModels models{};
    std::vector<std::vector<char*>> markerNamePointers;
    std::vector<std::vector<char*>> valueNamePointers;
    std::vector<std::vector<int>> values;
    std::vector<std::string> valueNames;
};

}  // namespace sample
