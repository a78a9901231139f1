/*
 * Turns captured payloads back into packets and sends them through a TirzelServer with the gaps
 * they were recorded with. ReplayOne decodes a datagram, hands model definitions to the request
 * handler, waits on the Pacer and sends; a frame that went out then becomes the handler's current
 * frame. PreloadAnswers runs the same decoding over a capture without sending anything.
 */
#include "replaying.h"

#include <cstring>
#include <thread>

#include "net_checks.h"
#include "serving.h"

namespace inspect {

bool ToPacket(const CapturedDatagram& datagram, sPacket* packet) {
    const std::vector<unsigned char>& bytes = datagram.payload;
    if (bytes.size() < 4 || bytes.size() > sizeof(sPacket)) return false;
    // Both header fields are little-endian: bytes 2C 01 give 0x012C = 300, and the payload must
    // then be exactly 304 bytes long.
    unsigned dataBytes = bytes[2] | bytes[3] << 8;
    if (dataBytes + 4u != bytes.size()) return false;
    packet->iMessage = static_cast<unsigned short>(bytes[0] | bytes[1] << 8);
    packet->nDataBytes = static_cast<unsigned short>(dataBytes);
    std::memcpy(packet->Data, bytes.data() + 4, dataBytes);
    return true;
}

bool SentToGroup(const CapturedDatagram& datagram) {
    in_addr group{};
    tools::ParseDotted(TZL_MULTICAST_GROUP, &group);
    return datagram.destinationAddress == group.s_addr && datagram.destinationPort == TZL_DATA_PORT;
}

double Seconds(const CapturedDatagram& datagram) {
    return static_cast<double>(datagram.seconds) + datagram.micros / 1e6;
}

void Pacer::WaitFor(double recorded) {
    if (first < 0) {
        // Due times count from the first datagram, not the previous one, so small delays do not
        // add up. At speed 2, a datagram recorded 3 s after the first is due 1.5 s after `start`.
        first = recorded;
        start = Clock::now();
    }
    double offset = (recorded - first) / speed;
    if (offset <= 0) return;
    Clock::time_point due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(offset));
    if (!stop) {
        std::this_thread::sleep_until(due);
        return;
    }
    // Sleeping in slices lets a set stop flag be noticed; the remainder, about one slice at most,
    // is slept in one go to hit the due time.
    const auto slice = std::chrono::milliseconds(20);
    while (!*stop && Clock::now() + slice < due) std::this_thread::sleep_for(slice);
    if (!*stop) std::this_thread::sleep_until(due);
}

bool ReplayOne(TirzelServer& server, const CapturedDatagram& datagram, Pacer& pacer, ReplayCounts* counts) {
    sPacket packet;
    if (!ToPacket(datagram, &packet)) {
        ++counts->skipped;
        return true;
    }
    // Done before the group check, so definitions recorded as a reply to a single client still
    // become the answer, though the datagram counts as skipped.
    if (packet.iMessage == TZL_MODELDEF) tools::SetModelAnswer(packet);
    // The server announced itself when it started: the recorded announcement is not repeated.
    if (!SentToGroup(datagram) || packet.iMessage == TZL_PINGREPLY) {
        ++counts->skipped;
        return true;
    }
    pacer.WaitFor(Seconds(datagram));
    if (server.SendPacket(&packet) < 0) return false;
    ++counts->sent;
    if (packet.iMessage == TZL_FRAMEOFDATA) {
        ++counts->frames;
        tools::SetFrameAnswer(packet);
    }
    return true;
}

}  // namespace inspect

namespace inspect {

bool PreloadAnswers(const std::string& file, std::string* error) {
    tools::PcapReader reader;
    if (!reader.Open(file, error)) return false;
    bool haveModels = false, haveFrame = false;
    CapturedDatagram datagram;
    sPacket packet;
    while (!(haveModels && haveFrame) && reader.Next(&datagram, error)) {
        if (!ToPacket(datagram, &packet)) continue;
        if (!haveModels && packet.iMessage == TZL_MODELDEF) {
            tools::SetModelAnswer(packet);
            haveModels = true;
        }
        if (!haveFrame && packet.iMessage == TZL_FRAMEOFDATA && SentToGroup(datagram)) {
            tools::SetFrameAnswer(packet);
            haveFrame = true;
        }
    }
    // Next also returns false at the end of the file, so only the error text marks a failure; a
    // capture without definitions or frames still succeeds.
    return error->empty();
}

}  // namespace inspect
