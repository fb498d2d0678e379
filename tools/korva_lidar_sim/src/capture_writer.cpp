/*
 * Builds Ethernet frames byte by byte and appends frames to a pcap file. `BuildFrame` lays out the
 * headers at offsets that depend on the frame kind, writes 16-bit fields big-endian through
 * `PutBe16`, and computes checksums once the bytes they cover are in place. `CaptureWriter` takes
 * finished frames from any source: `Open` must succeed before `WriteFrame` has an effect, and
 * `Close` tells whether the data reached the file.
 */
#include "korva_lidar_sim/capture_writer.h"

#include <pcap/pcap.h>

#include <cstring>

namespace korva_sim {

namespace {

constexpr std::uint64_t kCaptureStartSeconds = 1700000000;

void PutBe16(std::vector<std::uint8_t>* out, std::size_t at, std::uint16_t value) {
  (*out)[at] = static_cast<std::uint8_t>(value >> 8);
  (*out)[at + 1] = static_cast<std::uint8_t>(value);
}

// Internet checksum (RFC 1071) of `size` bytes, continuing from `sum`.
std::uint32_t AddToChecksum(std::uint32_t sum, const std::uint8_t* data, std::size_t size) {
  // Bytes are paired from the start of each call, so only the last piece of a sum may have an odd
  // size; its final byte counts as the high half of a word padded with zero.
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += (static_cast<std::uint32_t>(data[i]) << 8) | data[i + 1];
  if (size % 2 != 0) sum += static_cast<std::uint32_t>(data[size - 1]) << 8;
  return sum;
}
// Folds the carries back into the low 16 bits until none are left, then inverts: 0x1FFFE becomes
// 0xFFFE + 1 = 0xFFFF, and the result is 0.
std::uint16_t FinishChecksum(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

bool ParseFrameKind(const std::string& text, FrameKind* kind) {
  if (text == "ipv4") {
    *kind = FrameKind::kIpv4;
  } else if (text == "vlan-ipv4") {
    *kind = FrameKind::kVlanIpv4;
  } else if (text == "ipv6") {
    *kind = FrameKind::kIpv6;
  } else if (text == "vlan-ipv6") {
    *kind = FrameKind::kVlanIpv6;
  } else {
    return false;
  }
  return true;
}

std::vector<std::uint8_t> BuildFrame(const FrameOptions& options, const std::uint8_t* payload, std::size_t size) {
  const bool vlan = options.kind == FrameKind::kVlanIpv4 || options.kind == FrameKind::kVlanIpv6;
  const bool ipv6 = options.kind == FrameKind::kIpv6 || options.kind == FrameKind::kVlanIpv6;
  // 14 bytes of Ethernet header, plus 4 for the VLAN tag.
  const std::size_t network = vlan ? 18 : 14;
  const std::size_t udp = network + (ipv6 ? 40 : 20);
  const std::size_t udp_length = 8 + size;
  std::vector<std::uint8_t> frame(udp + udp_length, 0);
  // Ethernet: locally administered addresses.
  const std::uint8_t macs[12] = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02};
  std::memcpy(frame.data(), macs, sizeof(macs));
  if (vlan) {
    PutBe16(&frame, 12, 0x8100);
    PutBe16(&frame, 14, 0x0001);  // VLAN id 1
  }
  // The EtherType is the last field before the IP header: offset 12 untagged, 16 behind a tag.
  PutBe16(&frame, network - 2, ipv6 ? 0x86DD : 0x0800);
  std::uint8_t* ip = frame.data() + network;
  if (ipv6) {
    ip[0] = 0x60;
    PutBe16(&frame, network + 4, static_cast<std::uint16_t>(udp_length));
    ip[6] = options.protocol;
    ip[7] = 64;
    ip[23] = 1;  // ::1
    ip[39] = 1;  // ::1
  } else {
    // Version 4 and a header of five 32-bit words, the 20 bytes counted in `udp`.
    ip[0] = 0x45;
    PutBe16(&frame, network + 2, static_cast<std::uint16_t>(20 + udp_length));
    PutBe16(&frame, network + 6, 0x4000);  // don't fragment
    ip[8] = 64;
    ip[9] = options.protocol;
    const std::uint8_t addresses[8] = {127, 0, 0, 2, 127, 0, 0, 1};
    std::memcpy(ip + 12, addresses, sizeof(addresses));
    // Must come after the other header fields are set and while the checksum field itself is still
    // zero.
    PutBe16(&frame, network + 10, FinishChecksum(AddToChecksum(0, ip, 20)));
  }
  PutBe16(&frame, udp, options.source_port);
  PutBe16(&frame, udp + 2, options.destination_port);
  PutBe16(&frame, udp + 4, static_cast<std::uint16_t>(udp_length));
  if (size > 0) std::memcpy(frame.data() + udp + 8, payload, size);
  if (ipv6) {
    // Mandatory over IPv6: pseudo-header (addresses, length, next header) and the UDP datagram.
    std::uint32_t sum = AddToChecksum(0, ip + 8, 32);
    sum += static_cast<std::uint32_t>(udp_length) + options.protocol;
    // Covers the UDP header and payload, so both are written before this, with the checksum field
    // still zero.
    sum = AddToChecksum(sum, frame.data() + udp, udp_length);
    std::uint16_t checksum = FinishChecksum(sum);
    // In UDP a zero checksum means none was computed, so a computed zero is sent as 0xffff. IPv4
    // frames keep the zero.
    PutBe16(&frame, udp + 6, checksum == 0 ? 0xffff : checksum);
  }
  return frame;
}

CaptureWriter::~CaptureWriter() { Close(); }

bool CaptureWriter::Open(const std::string& path, std::string* error) {
  // Ends a capture still open, so one writer can produce several files in turn.
  Close();
  handle_ = pcap_open_dead(DLT_EN10MB, 65535);
  if (handle_ == nullptr) {
    *error = "pcap_open_dead failed";
    return false;
  }
  dumper_ = pcap_dump_open(handle_, path.c_str());
  if (dumper_ == nullptr) {
    *error = std::string("cannot write ") + path + ": " + pcap_geterr(handle_);
    Close();
    return false;
  }
  records_ = 0;
  return true;
}

void CaptureWriter::WriteFrame(const std::vector<std::uint8_t>& frame, std::uint64_t time_us) {
  if (dumper_ == nullptr) return;
  pcap_pkthdr header{};
  // An offset of 1,500,000 us gives second 1,700,000,001 and 500,000 us.
  header.ts.tv_sec = static_cast<time_t>(kCaptureStartSeconds + time_us / 1000000);
  header.ts.tv_usec = static_cast<suseconds_t>(time_us % 1000000);
  header.caplen = static_cast<bpf_u_int32>(frame.size());
  header.len = header.caplen;
  pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, frame.data());
  ++records_;
}

bool CaptureWriter::Close() {
  bool written = true;
  if (dumper_ != nullptr) {
    // `pcap_dump_close` returns nothing, so the flush is where a write error shows.
    written = pcap_dump_flush(dumper_) == 0;
    pcap_dump_close(dumper_);
  }
  if (handle_ != nullptr) pcap_close(handle_);
  // Cleared so that a second `Close`, such as the destructor's, does nothing and returns true.
  dumper_ = nullptr;
  handle_ = nullptr;
  return written;
}

}  // namespace korva_sim
