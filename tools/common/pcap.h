// Capture files in the classic pcap format that packet analysers open: a
// global header, then one record per datagram, each an IPv4 packet with a
// UDP header made up from the datagram's addresses (link type "raw IP").
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tools {

struct CapturedDatagram {
    int64_t seconds = 0;  // receive time, since 1970
    int32_t micros = 0;
    uint32_t sourceAddress = 0;  // network byte order, as in in_addr
    uint16_t sourcePort = 0;     // host byte order
    uint32_t destinationAddress = 0;
    uint16_t destinationPort = 0;
    std::vector<unsigned char> payload;
};

constexpr uint32_t kLinkTypeRaw = 101;
constexpr uint32_t kLinkTypeEthernet = 1;
constexpr std::size_t kMaxUdpPayload = 65535 - 20 - 8;

// The 20-byte IPv4 header and 8-byte UDP header for one datagram.
std::vector<unsigned char> IpUdpHeaders(const CapturedDatagram& datagram, uint16_t identification);
// The IPv4 header checksum: ones' complement of the ones' complement sum.
uint16_t Ipv4Checksum(const unsigned char* header, std::size_t length);

class PcapWriter {
public:
    PcapWriter() = default;
    ~PcapWriter();
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    bool Open(const std::string& path, std::string* error);
    bool Write(const CapturedDatagram& datagram, std::string* error);
    bool Close(std::string* error);

private:
    FILE* file = nullptr;
    uint16_t identification = 0;
};

class PcapReader {
public:
    PcapReader() = default;
    ~PcapReader();
    PcapReader(const PcapReader&) = delete;
    PcapReader& operator=(const PcapReader&) = delete;

    bool Open(const std::string& path, std::string* error);
    // The next UDP datagram; records of other protocols are skipped.
    // False at the end of the file (error left empty) or on a damaged record.
    bool Next(CapturedDatagram* datagram, std::string* error);
    // "record 7": the record read last, counting from 1, for messages.
    std::string RecordText() const;

private:
    bool ReadRecord(std::vector<unsigned char>* bytes, int64_t* seconds, int32_t* micros, std::string* error);
    uint32_t Word(const unsigned char* bytes) const;

    FILE* file = nullptr;
    bool swapped = false;
    bool nanoseconds = false;
    uint32_t linkType = 0;
    long records = 0;
};

}  // namespace tools
