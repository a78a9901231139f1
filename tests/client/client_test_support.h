// Shared pieces of the client tests: a fake server made of raw sockets, a
// frame handler that records what it was given, and small builders.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TirzelLib.h"
#include "protocol/frame_codec.h"
#include "support/process_counts.h"
#include "support/raw_udp.h"

namespace client_test {

using tzl_test::CountEntries;
using tzl_test::Datagram;
using tzl_test::MakeDatagram;
using tzl_test::RawUdp;

using Clock = std::chrono::steady_clock;

inline long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Polls until the condition holds or timeoutMs passes.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 2000) {
    auto start = Clock::now();
    while (!condition()) {
        if (ElapsedMs(start) > timeoutMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The wire bytes of a packet built by the library's encoders.
inline std::vector<char> WireBytes(const sPacket& packet) {
    const char* p = reinterpret_cast<const char*>(&packet);
    return std::vector<char>(p, p + packet.nDataBytes + 4);
}

inline std::vector<char> SenderPayload(const std::string& name, std::vector<unsigned char> version) {
    std::vector<char> payload(132, 0);
    std::memcpy(payload.data(), name.data(), name.size() < 128 ? name.size() : 128);
    for (int i = 0; i < 4; ++i) payload[128 + i] = static_cast<char>(version[i]);
    return payload;
}

inline std::vector<char> Text(const std::string& text) {
    std::vector<char> bytes(text.begin(), text.end());
    bytes.push_back('\0');
    return bytes;
}

// A frame of every kind of field, its arrays owned by the caller.
struct SampleFrame {
    sMarker setMarkers[2] = {{1, 2, 3}, {4, 5, 6}};
    sMarker loose[1] = {{7, 8, 9}};
    sMarker bodyMarkers[1] = {{10, 11, 12}};
    sFrameOfMocapData frame = {};

    explicit SampleFrame(int number) {
        frame.iFrame = number;
        frame.nMarkerSets = 1;
        std::strcpy(frame.MarkerSets[0].szName, "Set");
        frame.MarkerSets[0].nMarkers = 2;
        frame.MarkerSets[0].Markers = setMarkers;
        frame.nOtherMarkers = 1;
        frame.OtherMarkers = loose;
        frame.iCarriedValue = 0x12345678 + number;
        frame.nRigidBodies = 1;
        sRigidBody& body = frame.RigidBodies[0];
        body.ID = 9;
        body.x = 0.5f;
        body.y = 1.5f;
        body.z = 2.5f;
        body.qx = 0.1f;
        body.qy = 0.2f;
        body.qz = 0.3f;
        body.qw = 0.9f;
        body.nMarkers = 1;
        body.Markers = bodyMarkers;
    }

    std::vector<char> Datagram() const {
        sPacket packet = {};
        tzl::EncodeFrame(&frame, &packet);
        return WireBytes(packet);
    }
};

// Records the frames a client hands to its handler (one client at a time).
struct FrameSink {
    static inline std::atomic<int> calls{0};
    static inline std::atomic<int> lastFrame{-1};
    static inline std::atomic<int> lastCarried{0};
    static void Reset() {
        calls = 0;
        lastFrame = -1;
        lastCarried = 0;
    }
    static void Handler(sFrameOfMocapData* frame) {
        lastFrame = frame->iFrame;
        lastCarried = frame->iCarriedValue;
        ++calls;
    }
};

// Answers datagrams on the command port from a thread of its own: `answer`
// returns the reply for a received datagram (empty: no reply).
class FakeServer {
public:
    using Answer = std::function<std::vector<char>(const Datagram&)>;

    explicit FakeServer(Answer answer = nullptr, const char* address = "127.0.0.1")
        : socket_(address, TZL_COMMAND_PORT), answer_(std::move(answer)) {
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeServer() {
        stop_ = true;
        thread_.join();
    }
    bool Bound() const { return socket_.Bound(); }

    std::vector<Datagram> Received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    // Port the client sends from, once its ping has arrived.
    uint16_t ClientPort() {
        WaitUntil([this] { return !Received().empty(); });
        auto all = Received();
        return all.empty() ? 0 : all.front().fromPort;
    }
    int CountOf(uint16_t id) {
        int n = 0;
        for (const auto& d : Received())
            if (d.bytes.size() >= 4 && tzl_test::HeaderId(d.bytes) == id) ++n;
        return n;
    }

private:
    void Serve() {
        while (!stop_) {
            Datagram d;
            if (!socket_.Receive(&d, 20)) continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(d);
            }
            std::vector<char> reply = answer_ ? answer_(d) : std::vector<char>();
            if (!reply.empty()) socket_.SendTo(reply, "127.0.0.1", d.fromPort);
        }
    }

    RawUdp socket_;
    Answer answer_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Datagram> received_;
    std::thread thread_;
};

}  // namespace client_test
