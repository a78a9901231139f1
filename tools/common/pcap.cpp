/*
 * Writes and reads pcap captures of UDP datagrams. PcapWriter puts IPv4 and UDP headers in front
 * of each payload and appends the packet as one record; PcapReader learns byte order, time unit
 * and link type from the global header, then walks the records and strips the headers again. The
 * writer stores pcap fields little-endian but IP and UDP fields big-endian, hence the two kinds of
 * byte helpers. Open must succeed before Write or Next is called.
 */
#include "pcap.h"

#include <cerrno>
#include <cstring>

namespace tools {
namespace {

constexpr uint32_t kMagicMicros = 0xa1b2c3d4;
constexpr uint32_t kMagicNanos = 0xa1b23c4d;
constexpr uint32_t kSnapLength = 65535;
constexpr unsigned char kProtocolUdp = 17;
constexpr unsigned char kTimeToLive = 2;  // what the server's multicast carries

void PutLittle32(std::vector<unsigned char>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}
void PutLittle16(std::vector<unsigned char>& out, uint16_t value) {
    out.push_back(static_cast<unsigned char>(value));
    out.push_back(static_cast<unsigned char>(value >> 8));
}
void PutBig16(unsigned char* at, uint16_t value) {
    at[0] = static_cast<unsigned char>(value >> 8);
    at[1] = static_cast<unsigned char>(value);
}
uint16_t GetBig16(const unsigned char* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

// Reads errno, so call it straight after the failed operation, before another call can change it.
std::string SystemError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

// Adds the header as big-endian 16-bit words, folds the carries back in and inverts the result. A
// sum of 0x1A2F0 folds to 0xA2F1 and gives 0x5D0E. The length is expected to be even.
uint16_t Ipv4Checksum(const unsigned char* header, std::size_t length) {
    uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2) sum += GetBig16(header + i);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

std::vector<unsigned char> IpUdpHeaders(const CapturedDatagram& datagram, uint16_t identification) {
    std::vector<unsigned char> h(28, 0);
    // Fits 16 bits only because Write refuses payloads above kMaxUdpPayload: 65507 bytes give
    // 65515 here and exactly 65535 for the IPv4 total length.
    uint16_t udpLength = static_cast<uint16_t>(8 + datagram.payload.size());
    h[0] = 0x45;  // version 4, 5 words of header
    PutBig16(&h[2], static_cast<uint16_t>(20 + udpLength));
    PutBig16(&h[4], identification);
    h[8] = kTimeToLive;
    h[9] = kProtocolUdp;
    std::memcpy(&h[12], &datagram.sourceAddress, 4);  // already in network order
    std::memcpy(&h[16], &datagram.destinationAddress, 4);
    // Computed after the other IPv4 fields are set and while its own two bytes are still zero;
    // changing a field afterwards would make it wrong.
    PutBig16(&h[10], Ipv4Checksum(h.data(), 20));
    PutBig16(&h[20], datagram.sourcePort);
    PutBig16(&h[22], datagram.destinationPort);
    PutBig16(&h[24], udpLength);  // UDP checksum 0: none, allowed on IPv4
    return h;
}

// Passes no error string, so a caller who needs to know that the last bytes reached the file has
// to call Close itself.
PcapWriter::~PcapWriter() { Close(nullptr); }

bool PcapWriter::Open(const std::string& path, std::string* error) {
    file = std::fopen(path.c_str(), "wb");
    if (!file) {
        *error = SystemError("cannot write", path);
        return false;
    }
    // Building the header byte by byte keeps it independent of the machine's byte order and of
    // struct padding. It comes to 24 bytes, the size PcapReader::Open reads.
    std::vector<unsigned char> header;
    PutLittle32(header, kMagicMicros);
    PutLittle16(header, 2);  // format version 2.4
    PutLittle16(header, 4);
    PutLittle32(header, 0);  // time zone offset
    PutLittle32(header, 0);  // timestamp accuracy
    PutLittle32(header, kSnapLength);
    PutLittle32(header, kLinkTypeRaw);
    if (std::fwrite(header.data(), 1, header.size(), file) != header.size()) {
        *error = SystemError("cannot write", path);
        return false;
    }
    return true;
}

bool PcapWriter::Write(const CapturedDatagram& datagram, std::string* error) {
    if (datagram.payload.size() > kMaxUdpPayload) {
        *error = "datagram too large for one IPv4 packet";
        return false;
    }
    std::vector<unsigned char> record;
    // The identification goes up by one per packet and wraps to 0 after 65535.
    std::vector<unsigned char> headers = IpUdpHeaders(datagram, identification++);
    // Both length fields count the IP and UDP headers but not the 16-byte record header: a
    // 100-byte payload gives 128, in a record of 144 bytes.
    uint32_t length = static_cast<uint32_t>(headers.size() + datagram.payload.size());
    PutLittle32(record, static_cast<uint32_t>(datagram.seconds));
    PutLittle32(record, static_cast<uint32_t>(datagram.micros));
    PutLittle32(record, length);  // captured
    PutLittle32(record, length);  // on the wire
    record.insert(record.end(), headers.begin(), headers.end());
    record.insert(record.end(), datagram.payload.begin(), datagram.payload.end());
    if (std::fwrite(record.data(), 1, record.size(), file) != record.size()) {
        *error = std::string("cannot write the capture: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// fclose writes out buffered data, so a full disk may show only here. The pointer is cleared even
// on failure, because the stream is gone either way and a second close must do nothing.
bool PcapWriter::Close(std::string* error) {
    if (!file) return true;
    bool ok = std::fclose(file) == 0;
    file = nullptr;
    if (!ok && error) *error = std::string("cannot finish the capture: ") + std::strerror(errno);
    return ok;
}

PcapReader::~PcapReader() {
    if (file) std::fclose(file);
}

std::string PcapReader::RecordText() const { return "record " + std::to_string(records); }

// Assembles the bytes as little-endian on any machine, then swaps if the file was written the
// other way: a1 b2 c3 d4 reads as 0xd4c3b2a1 and swaps to 0xa1b2c3d4.
uint32_t PcapReader::Word(const unsigned char* b) const {
    uint32_t little = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                      static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    return swapped ? __builtin_bswap32(little) : little;
}

bool PcapReader::Open(const std::string& path, std::string* error) {
    file = std::fopen(path.c_str(), "rb");
    if (!file) {
        *error = SystemError("cannot read", path);
        return false;
    }
    unsigned char header[24];
    if (std::fread(header, 1, sizeof header, file) != sizeof header) {
        *error = path + " is not a pcap capture (too short)";
        return false;
    }
    for (bool swap : {false, true}) {
        // Word depends on this flag, so it is set before the magic number is tested; the value
        // that matches stays in force for all later records.
        swapped = swap;
        uint32_t magic = Word(header);
        if (magic == kMagicMicros || magic == kMagicNanos) {
            nanoseconds = magic == kMagicNanos;
            // The link type is in the low 16 bits; the upper bits may carry other information.
            linkType = Word(header + 20) & 0xFFFF;
            if (linkType == kLinkTypeRaw || linkType == kLinkTypeEthernet) return true;
            *error = path + ": link type " + std::to_string(linkType) + " is not raw IP or Ethernet";
            return false;
        }
    }
    *error = path + " is not a pcap capture (unknown magic number)";
    return false;
}

bool PcapReader::ReadRecord(std::vector<unsigned char>* bytes, int64_t* seconds, int32_t* micros,
                            std::string* error) {
    unsigned char header[16];
    std::size_t got = std::fread(header, 1, sizeof header, file);
    // Nothing left to read is the normal end: error is not touched, so a caller who passes it in
    // empty can tell the end from damage.
    if (got == 0) return false;
    // Counted before the checks, so a message names the damaged record itself; records that Next
    // skips count as well.
    ++records;
    uint32_t captured = Word(header + 8);
    // The limit of 262140 bytes keeps a damaged length from causing a huge allocation in the
    // resize below.
    if (got != sizeof header || captured > kSnapLength * 4) {
        *error = RecordText() + ": the capture is damaged: a record header is cut short or too large";
        return false;
    }
    *seconds = Word(header);
    *micros = static_cast<int32_t>(nanoseconds ? Word(header + 4) / 1000 : Word(header + 4));
    bytes->resize(captured);
    if (std::fread(bytes->data(), 1, captured, file) != captured) {
        *error = RecordText() + ": the capture ends inside the record";
        return false;
    }
    return true;
}

bool PcapReader::Next(CapturedDatagram* datagram, std::string* error) {
    std::vector<unsigned char> bytes;
    while (ReadRecord(&bytes, &datagram->seconds, &datagram->micros, error)) {
        std::size_t at = 0;
        if (linkType == kLinkTypeEthernet) {
            // An Ethernet header is 14 bytes with the type in its last two. Frames with a VLAN tag
            // carry another type there and are skipped.
            if (bytes.size() < 14 || GetBig16(&bytes[12]) != 0x0800) continue;  // not IPv4
            at = 14;
        }
        if (bytes.size() < at + 20 || (bytes[at] >> 4) != 4) continue;
        // The low four bits count 32-bit words, so 0x45 gives 20 bytes; a larger count steps over
        // IP options.
        std::size_t ipHeader = (bytes[at] & 0x0F) * 4u;
        if (bytes[at + 9] != kProtocolUdp || bytes.size() < at + ipHeader + 8) continue;
        const unsigned char* udp = &bytes[at + ipHeader];
        std::size_t udpLength = GetBig16(udp + 4);
        std::size_t available = bytes.size() - at - ipHeader;
        // A length below 8 would put the payload's end before its start.
        if (udpLength < 8 || udpLength > available) continue;  // cut by the snapshot length
        std::memcpy(&datagram->sourceAddress, &bytes[at + 12], 4);
        std::memcpy(&datagram->destinationAddress, &bytes[at + 16], 4);
        datagram->sourcePort = GetBig16(udp);
        datagram->destinationPort = GetBig16(udp + 2);
        // Ends at the UDP length, not at the end of the record, which drops Ethernet padding: in a
        // 60-byte frame with UDP length 18, 26 bytes are available and 10 are payload.
        datagram->payload.assign(udp + 8, udp + udpLength);
        return true;
    }
    return false;
}

}  // namespace tools
