// Capture packet source: replays the UDP payloads of a classic pcap file (microsecond, little-endian) of
// Ethernet frames: IPv4 or IPv6, with or without one VLAN tag.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "korva/lidar/source.h"

namespace boost::iostreams {
class mapped_file_source;
}

namespace korva::lidar {

// Largest captured record handed on; longer ones are skipped.
constexpr std::uint32_t kMaxCapturedLength = 1500;

struct PcapRecordHeader {
  std::uint32_t seconds = 0;
  std::uint32_t microseconds = 0;
  std::uint32_t captured_length = 0;
  std::uint32_t original_length = 0;
};

struct UdpHeader {
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint16_t length = 0;
  std::uint16_t checksum = 0;
};

// Used by one thread. Receive delivers records as fast as it is called (pacing is the parser's).
class PcapSource : public Source {
 public:
  explicit PcapSource(std::string path);
  ~PcapSource() override;

  // Maps the whole file and checks its global header. A path that cannot be mapped (missing, empty, not a regular
  // file) prints "Fail to open .pcap file: "; a wrong magic "Not a valid .pcap file: " (standard error). Never
  // throws.
  bool Open() override;
  void Close() override;
  bool IsOpened() override;
  int Send(const std::uint8_t* data, std::uint16_t len, int flags) override;  // does nothing; returns len
  // The next record's UDP payload (its length), kReceiveSkipped for a record without one (not UDP, too short,
  // too long, IPv4 options), kReceiveNothing at the end, then for ever. A record cut by the end of the file (its
  // header, or fewer bytes than it claims) ends the capture there: one line ("capture <path>: the file ends
  // inside record N, its datagram is cut short"), counted in Counts().cut_short.
  int Receive(UdpPacket& pkt, std::uint16_t len, int flags, int timeout) override;
  int SetReceiveBufferSize(std::uint32_t size) override;  // does nothing; returns 0
  // Records cut by the end of the file (0 or 1 per opening; they add up over reopenings). Any thread.
  SourceCounts Counts() const override;
  // "capture <path>".
  std::string Description() const override { return "capture " + path_; }

  // The header of the record read last, and the UDP header of the datagram extracted last.
  const PcapRecordHeader& last_record_header() const { return record_header_; }
  const UdpHeader& last_udp_header() const { return udp_header_; }

 private:
  int ExtractUdpPayload(const std::uint8_t* frame, std::uint32_t captured, UdpPacket& pkt, std::size_t room);
  // Counts the record at position_ as cut short and ends the capture; kReceiveNothing.
  int EndAtCutRecord();

  std::string path_;
  std::unique_ptr<boost::iostreams::mapped_file_source> mapping_;
  std::uint64_t position_ = 0;
  std::uint64_t records_read_ = 0;  // whole records read since Open
  std::atomic<std::uint64_t> cut_short_{0};
  std::uint8_t global_header_[24] = {};
  PcapRecordHeader record_header_;
  UdpHeader udp_header_;
};

}  // namespace korva::lidar
