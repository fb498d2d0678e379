// Seeds of korva_pcap_source: captures written by the emulator's capture writer (every frame kind, TCP, an
// unknown EtherType, padding, a record too long to replay).
#include <string>
#include <vector>

#include "fuzz_support/seed_files.h"
#include "korva_lidar_sim/capture_writer.h"
#include "korva_lidar_sim/datagrams.h"

// Exits with 2 without a directory and with 1 as soon as a capture cannot be opened or closed;
// captures finished before that stay on disk.
int main(int argc, char** argv) {
  const std::string dir = fuzz_support::SeedDirectory(argc, argv);
  if (dir.empty()) return 2;
  using korva_sim::FrameKind;
  const auto payload = korva_sim::PatternDatagram(64, 0);
  // Protocol 17 is UDP; the skipped capture passes 6, TCP, with the same payload.
  const auto frame = [&](FrameKind kind, std::uint8_t protocol = 17) {
    korva_sim::FrameOptions options;
    options.kind = kind;
    options.protocol = protocol;
    return korva_sim::BuildFrame(options, payload.data(), payload.size());
  };
  auto unknown = frame(FrameKind::kIpv4);
  // Bytes 12 and 13 hold the EtherType; 0x0806 is ARP, while the rest of the frame stays IPv4.
  unknown[12] = 0x08;
  unknown[13] = 0x06;
  auto padded = frame(FrameKind::kIpv4);
  // Added after the frame is built, so its headers do not count these 16 bytes.
  padded.insert(padded.end(), 16, 0);
  // With the smallest headers, 14 + 20 + 8 = 42 bytes, the frame reaches 1502 bytes, above the
  // 1500 the target passes to Receive.
  const auto long_payload = korva_sim::PatternDatagram(1460, 1);
  const auto too_long = korva_sim::BuildFrame(korva_sim::FrameOptions{}, long_payload.data(), long_payload.size());

  // skipped.pcap ends with a plain IPv4 frame, reached only by a replay that gets past the three
  // before it.
  const std::vector<std::pair<std::string, std::vector<std::vector<std::uint8_t>>>> captures = {
      {"ipv4.pcap", {frame(FrameKind::kIpv4), frame(FrameKind::kIpv4)}},
      {"ipv6.pcap", {frame(FrameKind::kIpv6)}},
      {"vlan.pcap", {frame(FrameKind::kVlanIpv4), frame(FrameKind::kVlanIpv6)}},
      {"skipped.pcap", {frame(FrameKind::kIpv4, 6), unknown, too_long, frame(FrameKind::kIpv4)}},
      {"padded.pcap", {padded}},
  };
  for (const auto& [name, frames] : captures) {
    korva_sim::CaptureWriter writer;
    std::string error;
    if (!writer.Open(dir + "/" + name, &error)) return 1;
    for (std::size_t i = 0; i < frames.size(); ++i) writer.WriteFrame(frames[i], i * 100);
    if (!writer.Close()) return 1;
  }
  return 0;
}
