/*
 * Replays a capture file as if its datagrams came from a socket. Open maps the whole file and
 * checks its global header; each Receive then reads one record at position_, moves past it and
 * lets ExtractUdpPayload copy the UDP payload into the packet. Records without a usable payload
 * are reported as skipped, so the caller can go on to the next, while the end of the file and a
 * record cut short report nothing. Lengths from the file are checked against the mapped size
 * before the bytes behind them are touched.
 */
#include "korva/lidar/pcap_source.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include <boost/iostreams/device/mapped_file.hpp>

#include "byte_order.h"

namespace korva::lidar {

namespace {

constexpr std::size_t kGlobalHeaderSize = 24;
constexpr std::size_t kRecordHeaderSize = 16;
constexpr std::uint32_t kMicrosecondMagic = 0xa1b2c3d4;
constexpr std::size_t kEthernetHeaderSize = 14;
constexpr std::size_t kVlanTagSize = 4;
constexpr std::size_t kIpv4HeaderSize = 20;  // options are not handled
constexpr std::size_t kIpv6HeaderSize = 40;  // extension headers are not handled
constexpr std::size_t kUdpHeaderSize = 8;
constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr std::uint16_t kEtherTypeVlan = 0x8100;
constexpr std::uint8_t kProtocolUdp = 17;

}  // namespace

PcapSource::PcapSource(std::string path) : path_(std::move(path)) {}

// The qualified call names this class's own Close, since virtual dispatch no longer reaches a
// derived class in a destructor.
PcapSource::~PcapSource() { PcapSource::Close(); }

bool PcapSource::Open() {
  Close();
  // Only a regular file is mapped: a FIFO would block the open, a directory or an empty file cannot be mapped.
  std::error_code error;
  const auto status = std::filesystem::status(path_, error);
  // The empty file is excluded here; `error` is tested again because file_size can fail after
  // status has succeeded.
  if (!error && std::filesystem::is_regular_file(status) && std::filesystem::file_size(path_, error) > 0 && !error) {
    try {
      mapping_ = std::make_unique<boost::iostreams::mapped_file_source>(path_);
      if (!mapping_->is_open()) mapping_.reset();
    } catch (const std::exception&) {
      mapping_.reset();  // reported below
    }
  }
  if (!mapping_) {
    std::fprintf(stderr, "Fail to open .pcap file: \"%s\"\n", path_.c_str());
    return false;
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(mapping_->data());
  // The size is tested first, so the magic is not read past the end of a tiny file. Captures in
  // big-endian order or with nanosecond stamps carry another magic and are refused.
  if (mapping_->size() < kGlobalHeaderSize || LoadLe32(data) != kMicrosecondMagic) {
    std::fprintf(stderr, "Not a valid .pcap file: \"%s\"\n", path_.c_str());
    mapping_.reset();
    return false;
  }
  std::memcpy(global_header_, data, kGlobalHeaderSize);
  position_ = kGlobalHeaderSize;
  records_read_ = 0;
  return true;
}

// Unmapping invalidates pointers into the file; payloads already handed out are copies and stay
// valid. The count of cut records is kept across a reopen.
void PcapSource::Close() {
  mapping_.reset();
  position_ = 0;
}

bool PcapSource::IsOpened() { return mapping_ != nullptr; }

// A file has no peer: the data is discarded and the full length reported, as for a complete send.
int PcapSource::Send(const std::uint8_t* /*data*/, std::uint16_t len, int /*flags*/) { return len; }

int PcapSource::SetReceiveBufferSize(std::uint32_t /*size*/) { return 0; }

int PcapSource::Receive(UdpPacket& pkt, std::uint16_t len, int /*flags*/, int /*timeout*/) {
  if (!mapping_) return kReceiveNothing;
  const std::uint64_t size = mapping_->size();
  // Tested before the subtraction below, which is unsigned and would wrap if position_ were beyond
  // the end.
  if (position_ >= size) return kReceiveNothing;
  if (size - position_ < kRecordHeaderSize) return EndAtCutRecord();  // the file ends inside a record header
  const auto* data = reinterpret_cast<const std::uint8_t*>(mapping_->data());
  const std::uint8_t* header = data + position_;
  record_header_.seconds = LoadLe32(header);
  record_header_.microseconds = LoadLe32(header + 4);
  record_header_.captured_length = LoadLe32(header + 8);
  record_header_.original_length = LoadLe32(header + 12);
  position_ += kRecordHeaderSize;
  const std::uint32_t captured = record_header_.captured_length;
  // position_ is at most size here, so the difference cannot wrap. Comparing with the bytes left,
  // rather than adding captured to position_, keeps a huge length from the file out of the sum.
  if (captured > size - position_) return EndAtCutRecord();
  const std::uint8_t* frame = data + position_;
  // Moved on before the frame is examined, so a skipped record is not read again by the next call.
  position_ += captured;
  ++records_read_;
  if (captured > kMaxCapturedLength) return kReceiveSkipped;
  return ExtractUdpPayload(frame, captured, pkt, std::min<std::size_t>(len, kUdpPacketBufferSize));
}

int PcapSource::EndAtCutRecord() {
  // A recording stopped hard: its last record's datagram is cut short, and nothing can follow it.
  position_ = mapping_->size();
  // Reached once per opened file: position_ now equals the size, and later calls return before
  // they get here. After five whole records the message names record 6.
  cut_short_.fetch_add(1, std::memory_order_relaxed);
  std::printf("capture %s: the file ends inside record %llu, its datagram is cut short\n", path_.c_str(),
              static_cast<unsigned long long>(records_read_ + 1));
  return kReceiveNothing;
}

SourceCounts PcapSource::Counts() const {
  SourceCounts counts;
  counts.cut_short = cut_short_.load(std::memory_order_relaxed);
  return counts;
}

// Returns the payload length, or kReceiveSkipped with pkt untouched. Offsets for plain IPv4: UDP
// header at 14 + 20 = 34, payload at 42; a VLAN tag moves both by 4, and IPv6 puts the payload at
// 62.
int PcapSource::ExtractUdpPayload(const std::uint8_t* frame, std::uint32_t captured, UdpPacket& pkt,
                                  std::size_t room) {
  if (captured < kEthernetHeaderSize) return kReceiveSkipped;
  std::size_t network = kEthernetHeaderSize;
  std::uint16_t ether_type = LoadBe16(frame + 12);
  if (ether_type == kEtherTypeVlan) {
    if (captured < kEthernetHeaderSize + kVlanTagSize) return kReceiveSkipped;
    // The real type follows the tag. One tag is handled; a second one leaves 0x8100 here and ends
    // in the unknown-type branch.
    ether_type = LoadBe16(frame + 16);
    network += kVlanTagSize;
  }
  std::size_t udp = 0;
  std::uint8_t protocol = 0;
  if (ether_type == kEtherTypeIpv4) {
    udp = network + kIpv4HeaderSize;
    // Covers the fixed IP header and the whole UDP header, so the reads below need no further
    // length checks.
    if (captured < udp + kUdpHeaderSize) return kReceiveSkipped;
    // The low four bits give the header length in 32-bit words: 5 * 4 = 20 bytes.
    if ((frame[network] & 0x0f) != 5) return kReceiveSkipped;  // IPv4 options would move the UDP header
    protocol = frame[network + 9];
  } else if (ether_type == kEtherTypeIpv6) {
    udp = network + kIpv6HeaderSize;
    if (captured < udp + kUdpHeaderSize) return kReceiveSkipped;
    protocol = frame[network + 6];
  } else {
    std::printf("can not parser Ethernet data, type = %x \n", static_cast<unsigned>(ether_type));
    return kReceiveSkipped;
  }
  if (protocol != kProtocolUdp) return kReceiveSkipped;

  const std::uint16_t udp_length = LoadBe16(frame + udp + 4);
  // The length includes the 8-byte UDP header; a smaller value would wrap in the unsigned
  // subtraction below.
  if (udp_length < kUdpHeaderSize) return kReceiveSkipped;
  // The UDP length ends the payload when the frame holds more (Ethernet padding).
  const std::size_t payload = std::min<std::size_t>(captured - (udp + kUdpHeaderSize), udp_length - kUdpHeaderSize);
  // A payload larger than the caller's room is skipped, not truncated. In a padded 60-byte frame
  // with UDP length 12, the frame leaves 60 - 42 = 18 bytes but UDP says 4, so 4 are copied.
  if (payload == 0 || payload > room) return kReceiveSkipped;
  udp_header_.source_port = LoadBe16(frame + udp);
  udp_header_.destination_port = LoadBe16(frame + udp + 2);
  udp_header_.length = udp_length;
  udp_header_.checksum = LoadBe16(frame + udp + 6);
  std::memcpy(pkt.buffer, frame + udp + kUdpHeaderSize, payload);
  pkt.packet_len = static_cast<std::uint16_t>(payload);
  return static_cast<int>(payload);
}

}  // namespace korva::lidar
