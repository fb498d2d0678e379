// Writes pcap captures (libpcap's writer) of datagrams in Ethernet frames: IPv4, IPv6, each with or without one
// VLAN tag. Independent of the library's recorder, so tests can check one against the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct pcap;
struct pcap_dumper;

namespace korva_sim {

enum class FrameKind { kIpv4, kVlanIpv4, kIpv6, kVlanIpv6 };

// "ipv4", "vlan-ipv4", "ipv6", "vlan-ipv6".
bool ParseFrameKind(const std::string& text, FrameKind* kind);

struct FrameOptions {
  FrameKind kind = FrameKind::kIpv4;
  std::uint8_t protocol = 17;  // IP protocol (next header); another value than UDP still gets an 8-byte header
  std::uint16_t source_port = 10000;
  std::uint16_t destination_port = 2368;
};

// One frame: Ethernet (and VLAN tag), IPv4 127.0.0.2 -> 127.0.0.1 or IPv6 ::1 -> ::1, UDP header, payload. The
// IPv4 header checksum and the IPv6 UDP checksum are computed.
std::vector<std::uint8_t> BuildFrame(const FrameOptions& options, const std::uint8_t* payload, std::size_t size);

// One thread at a time.
class CaptureWriter {
 public:
  CaptureWriter() = default;
  ~CaptureWriter();
  CaptureWriter(const CaptureWriter&) = delete;
  CaptureWriter& operator=(const CaptureWriter&) = delete;

  // A microsecond capture of Ethernet frames; false with the reason in `*error`.
  bool Open(const std::string& path, std::string* error);
  // One record of `frame` (captured and original length = its size) at `time_us` after the capture's first
  // second (1,700,000,000 s since the epoch).
  void WriteFrame(const std::vector<std::uint8_t>& frame, std::uint64_t time_us);
  // False when the file could not be written completely.
  bool Close();
  std::uint64_t records() const { return records_; }

 private:
  pcap* handle_ = nullptr;
  pcap_dumper* dumper_ = nullptr;
  std::uint64_t records_ = 0;
};

}  // namespace korva_sim
