// Test fixtures for frames and model definitions: hand-made wire bytes,
// frame records owned either by the library or by the test (the way a
// server application owns its frame), random frames and definitions within
// the protocol's limits, and whole-record comparisons.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TirzelLib.h"
#include "support/trace_capture.h"

namespace tzl_test {

// Little-endian payload bytes written by hand, independent of the library.
class Wire {
public:
    Wire& I32(int32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF));
        return *this;
    }
    Wire& F32(float f) {
        int32_t bits;
        std::memcpy(&bits, &f, 4);
        return I32(bits);
    }
    Wire& Text(const std::string& s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        bytes.push_back('\0');
        return *this;
    }
    Wire& Fill(size_t n, char c) {
        bytes.insert(bytes.end(), n, c);
        return *this;
    }
    const char* Data() const { return bytes.data(); }
    int Size() const { return static_cast<int>(bytes.size()); }

    std::vector<char> bytes;
};

// A frame record on the heap whose arrays belong to the library: it starts
// cleared and is released with FreeFrame.
class LibraryFrame {
public:
    LibraryFrame() : frame_(new sFrameOfMocapData()) {}
    ~LibraryFrame() { TirzelHelper::FreeFrame(frame_.get()); }
    sFrameOfMocapData* get() { return frame_.get(); }
    sFrameOfMocapData* operator->() { return frame_.get(); }

private:
    std::unique_ptr<sFrameOfMocapData> frame_;
};

// A frame record whose arrays the test owns, as a server application does.
class OwnedFrame {
public:
    OwnedFrame() : frame_(new sFrameOfMocapData()) {}
    sFrameOfMocapData* get() { return frame_.get(); }
    sFrameOfMocapData* operator->() { return frame_.get(); }

    sMarkerSet& AddSet(const std::string& name, std::vector<sMarker> markers,
                       std::vector<sExtraEntry> extras = {}) {
        sMarkerSet& set = frame_->MarkerSets[frame_->nMarkerSets++];
        std::strncpy(set.szName, name.c_str(), sizeof set.szName - 1);
        set.nMarkers = static_cast<int>(markers.size());
        set.Markers = Keep(std::move(markers));
        set.nExtraEntries = static_cast<int>(extras.size());
        extras_.push_back(std::move(extras));
        set.ExtraEntries = extras_.back().data();
        return set;
    }
    void SetOtherMarkers(std::vector<sMarker> markers) {
        frame_->nOtherMarkers = static_cast<int>(markers.size());
        frame_->OtherMarkers = Keep(std::move(markers));
    }
    sRigidBody& AddBody(int id, std::vector<sMarker> markers) {
        sRigidBody& body = frame_->RigidBodies[frame_->nRigidBodies++];
        body.ID = id;
        body.nMarkers = static_cast<int>(markers.size());
        body.Markers = Keep(std::move(markers));
        return body;
    }

private:
    sMarker* Keep(std::vector<sMarker> markers) {
        markers_.push_back(std::move(markers));
        return markers_.back().data();
    }

    std::unique_ptr<sFrameOfMocapData> frame_;
    std::deque<std::vector<sMarker>> markers_;
    std::deque<std::vector<sExtraEntry>> extras_;
};

inline sMarker M(float x, float y, float z) { return sMarker{x, y, z}; }

inline sExtraEntry Extra(unsigned char first) {
    sExtraEntry e;
    for (size_t i = 0; i < sizeof e.bytes; ++i) e.bytes[i] = static_cast<unsigned char>(first + i);
    return e;
}

// Random values: floats are random bit patterns, so that byte-exact
// transport is what the comparisons check.
class Random {
public:
    explicit Random(uint32_t seed) : rng_(seed) {}
    int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    int32_t Word() { return static_cast<int32_t>(rng_()); }
    float Float() {
        uint32_t bits = static_cast<uint32_t>(rng_());
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    sMarker Marker() { return M(Float(), Float(), Float()); }
    std::vector<sMarker> Markers(int maxCount) {
        std::vector<sMarker> v(static_cast<size_t>(Int(0, maxCount)));
        for (auto& m : v) m = Marker();
        return v;
    }
    std::string Name(int maxLength) {
        std::string s(static_cast<size_t>(Int(0, maxLength)), ' ');
        for (auto& c : s) c = static_cast<char>(Int(1, 255));
        return s;
    }

private:
    std::mt19937 rng_;
};

// A random frame that always fits the 2000-byte payload (at most 1857 bytes).
inline void FillRandomFrame(Random& r, OwnedFrame* f) {
    (*f)->iFrame = r.Word();
    (*f)->iCarriedValue = r.Word();
    for (int i = r.Int(0, 5); i > 0; --i) {
        std::vector<sExtraEntry> extras(static_cast<size_t>(r.Int(0, 2)));
        for (auto& e : extras) e = Extra(static_cast<unsigned char>(r.Int(0, 255)));
        f->AddSet(r.Name(20), r.Markers(6), extras);
    }
    f->SetOtherMarkers(r.Markers(8));
    for (int j = r.Int(0, 8); j > 0; --j) {
        sRigidBody& b = f->AddBody(r.Word(), r.Markers(4));
        b.x = r.Float(), b.y = r.Float(), b.z = r.Float();
        b.qx = r.Float(), b.qy = r.Float(), b.qz = r.Float(), b.qw = r.Float();
    }
}

inline bool SameBytes(const void* a, const void* b, size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

// Compares every field that the frame's counts put in use, floats bit for bit.
inline ::testing::AssertionResult SameFrame(const sFrameOfMocapData& want, const sFrameOfMocapData& got) {
    auto fail = [](const std::string& what) { return ::testing::AssertionFailure() << what; };
    if (want.iFrame != got.iFrame) return fail("iFrame");
    if (want.nMarkerSets != got.nMarkerSets) return fail("nMarkerSets");
    for (int i = 0; i < want.nMarkerSets; ++i) {
        const sMarkerSet& a = want.MarkerSets[i];
        const sMarkerSet& b = got.MarkerSets[i];
        const std::string at = " of set " + std::to_string(i);
        if (std::strcmp(a.szName, b.szName) != 0) return fail("name" + at);
        if (a.nMarkers != b.nMarkers || !SameBytes(a.Markers, b.Markers, 12u * a.nMarkers)) return fail("markers" + at);
        if (a.nExtraEntries != b.nExtraEntries || !SameBytes(a.ExtraEntries, b.ExtraEntries, 56u * a.nExtraEntries))
            return fail("extra entries" + at);
    }
    if (want.nOtherMarkers != got.nOtherMarkers ||
        !SameBytes(want.OtherMarkers, got.OtherMarkers, 12u * want.nOtherMarkers))
        return fail("other markers");
    if (want.iCarriedValue != got.iCarriedValue) return fail("iCarriedValue");
    if (want.nRigidBodies != got.nRigidBodies) return fail("nRigidBodies");
    for (int j = 0; j < want.nRigidBodies; ++j) {
        const sRigidBody& a = want.RigidBodies[j];
        const sRigidBody& b = got.RigidBodies[j];
        const std::string at = " of body " + std::to_string(j);
        if (a.ID != b.ID || !SameBytes(&a.x, &b.x, 28)) return fail("pose" + at);
        if (a.nMarkers != b.nMarkers || !SameBytes(a.Markers, b.Markers, 12u * a.nMarkers)) return fail("markers" + at);
    }
    return ::testing::AssertionSuccess();
}

// The record invariants: counts within limits and never negative, and a
// positive count always has an array.
inline ::testing::AssertionResult FrameIsConsistent(const sFrameOfMocapData& f) {
    auto ok = [](int n, const void* p) { return n == 0 || (n > 0 && p); };
    if (f.nMarkerSets < 0 || f.nMarkerSets > TZL_MAX_MARKERSETS) return ::testing::AssertionFailure() << "nMarkerSets";
    if (f.nRigidBodies < 0 || f.nRigidBodies > TZL_MAX_RIGIDBODIES)
        return ::testing::AssertionFailure() << "nRigidBodies";
    for (const sMarkerSet& s : f.MarkerSets)
        if (!ok(s.nMarkers, s.Markers) || !ok(s.nExtraEntries, s.ExtraEntries) ||
            !std::memchr(s.szName, 0, sizeof s.szName))
            return ::testing::AssertionFailure() << "a marker set";
    if (!ok(f.nOtherMarkers, f.OtherMarkers)) return ::testing::AssertionFailure() << "other markers";
    for (const sRigidBody& b : f.RigidBodies)
        if (!ok(b.nMarkers, b.Markers)) return ::testing::AssertionFailure() << "a rigid body";
    return ::testing::AssertionSuccess();
}

// A packet with a guard band behind it, to see that nothing is written past
// the payload.
struct GuardedPacket {
    GuardedPacket() {
        std::memset(&packet, 0x5A, sizeof packet);
        std::memset(guard, 0xA5, sizeof guard);
    }
    bool GuardIntact() const {
        for (unsigned char c : guard)
            if (c != 0xA5) return false;
        return true;
    }
    sPacket packet;
    unsigned char guard[256];
};

// Runs an encoder (a callable taking the packet) and checks how it refuses:
// -1, the packet marked TZL_UNRECOGNIZED_REQUEST with nDataBytes 0 (so that
// neither SendPacket nor a request handler's reply can pass it off as a
// frame or as definitions), nothing written past the payload, and a level-1
// trace holding the given text.
template <typename Encoder>
::testing::AssertionResult EncoderRefuses(Encoder encode, const std::string& trace) {
    TraceCapture traces;
    GuardedPacket g;
    int result = encode(&g.packet);
    if (result != -1) return ::testing::AssertionFailure() << "result " << result;
    if (g.packet.nDataBytes != 0) return ::testing::AssertionFailure() << "nDataBytes " << g.packet.nDataBytes;
    if (g.packet.iMessage != TZL_UNRECOGNIZED_REQUEST)
        return ::testing::AssertionFailure() << "iMessage " << g.packet.iMessage;
    if (!g.GuardIntact()) return ::testing::AssertionFailure() << "written past the payload";
    if (!traces.Has(TZL_LEVEL_ERROR, trace)) return ::testing::AssertionFailure() << "no trace \"" << trace << "\"";
    return ::testing::AssertionSuccess();
}

// Model definitions whose texts and arrays the test owns.
class OwnedModels {
public:
    OwnedModels() : models_(new sMocapModels()) {}
    sMocapModels* get() { return models_.get(); }
    sMocapModels* operator->() { return models_.get(); }

    sModelDef& Add(const std::string& name, const std::vector<std::string>& markerNames,
                   const std::vector<std::pair<std::string, int>>& values) {
        sModelDef& m = models_->Models[models_->nModels++];
        m.szName = Keep(name);
        m.nMarkerNames = static_cast<int>(markerNames.size());
        pointers_.emplace_back();
        for (const auto& n : markerNames) pointers_.back().push_back(Keep(n));
        m.MarkerNames = pointers_.back().data();
        m.nNamedValues = static_cast<int>(values.size());
        pointers_.emplace_back();
        values_.emplace_back();
        for (const auto& v : values) {
            pointers_.back().push_back(Keep(v.first));
            values_.back().push_back(v.second);
        }
        m.ValueNames = pointers_.back().data();
        m.Values = values_.back().data();
        return m;
    }

private:
    char* Keep(const std::string& s) {
        texts_.emplace_back(s.begin(), s.end());
        texts_.back().push_back('\0');
        return texts_.back().data();
    }

    std::unique_ptr<sMocapModels> models_;
    std::deque<std::vector<char>> texts_;
    std::deque<std::vector<char*>> pointers_;
    std::deque<std::vector<int>> values_;
};

// Random definitions that always fit the payload (at most 1078 bytes).
inline void FillRandomModels(Random& r, OwnedModels* m) {
    for (int i = r.Int(0, 6); i > 0; --i) {
        std::vector<std::string> markers(static_cast<size_t>(r.Int(0, 5)));
        for (auto& s : markers) s = r.Name(12);
        std::vector<std::pair<std::string, int>> values(static_cast<size_t>(r.Int(0, 5)));
        for (auto& v : values) v = {r.Name(12), r.Word()};
        m->Add(r.Name(20), markers, values);
    }
}

inline ::testing::AssertionResult SameModels(const sMocapModels& want, const sMocapModels& got) {
    auto fail = [](const std::string& what) { return ::testing::AssertionFailure() << what; };
    if (want.nModels != got.nModels) return fail("nModels");
    for (int i = 0; i < want.nModels; ++i) {
        const sModelDef& a = want.Models[i];
        const sModelDef& b = got.Models[i];
        const std::string at = " of model " + std::to_string(i);
        if (std::strcmp(a.szName, b.szName) != 0) return fail("name" + at);
        if (a.nMarkerNames != b.nMarkerNames) return fail("nMarkerNames" + at);
        for (int k = 0; k < a.nMarkerNames; ++k)
            if (std::strcmp(a.MarkerNames[k], b.MarkerNames[k]) != 0) return fail("marker name" + at);
        if (a.nNamedValues != b.nNamedValues) return fail("nNamedValues" + at);
        for (int k = 0; k < a.nNamedValues; ++k)
            if (std::strcmp(a.ValueNames[k], b.ValueNames[k]) != 0 || a.Values[k] != b.Values[k])
                return fail("named value" + at);
    }
    return ::testing::AssertionSuccess();
}

}  // namespace tzl_test
