// Seeds of the pcap_input target: captures written by the LiDAR emulator's capture writer from packets of the
// project's packet builder: whole datagrams, datagrams cut into IPv4 fragments, protocol-1 packets, and one
// datagram holding several packets.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_support/seed_files.h"
#include "zelv_lidar_sim/capture_writer.h"
#include "zelv_test_packets/packet_builder.h"

namespace {

namespace packets = zelvar::test_packets;
using packets::Bytes;

bool Capture(const std::string& path, const std::vector<Bytes>& datagrams, std::size_t mtu) {
  std::string error;
  if (!zelv_sim::write_packets_pcap(path, datagrams, zelv_sim::CapturePorts{}, "127.0.0.1", mtu, &error)) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = fuzz_support::SeedDirectory(argc, argv);
  if (dir.empty()) return 2;
  std::vector<Bytes> frame = packets::make_frame(zelvar::kZelvItemTypeSphere, 3, 3, 4);
  frame.push_back(packets::make_message_packet(6, 8, "recording finished"));
  frame.push_back(packets::make_status_packet());
  const std::vector<Bytes> big = packets::make_frame(zelvar::kZelvItemTypeSphere, 4, 2, 40);  // over 1300 bytes each
  std::vector<Bytes> v1;
  for (const Bytes& packet : packets::make_frame(zelvar::kZelvItemTypeSphere, 5, 2, 2)) {
    v1.push_back(packets::to_protocol_v1(packet));
  }
  v1.push_back(packets::to_protocol_v1(packets::make_status_packet()));
  const bool ok = Capture(dir + "/whole_datagrams", frame, 0) && Capture(dir + "/fragments", big, 576) &&
                  Capture(dir + "/protocol_1", v1, 0) && Capture(dir + "/packets_in_one_datagram", {packets::concat(frame)}, 0);
  return ok ? 0 : 1;
}
