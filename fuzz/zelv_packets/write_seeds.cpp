// Seeds of the zelv_packets target: packets of every type from the project's packet builder, in the current form
// and as protocol 1, each after the option byte 0 (checksum as built, head-room 16).
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support/seed_files.h"
#include "zelv_test_packets/packet_builder.h"

namespace {

using zelvar::test_packets::Bytes;
namespace packets = zelvar::test_packets;

Bytes WithOptions(std::uint8_t options, const Bytes& datagram) {
  Bytes input{options};
  input.insert(input.end(), datagram.begin(), datagram.end());
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = fuzz_support::SeedDirectory(argc, argv);
  if (dir.empty()) return 2;
  fuzz_support::SeedWriter seeds(dir);
  std::vector<std::pair<std::string, Bytes>> built;
  for (const std::uint32_t type : {1u, 5u, 7u, 9u}) {
    for (const std::uint32_t mode : {1u, 2u}) {
      packets::HeaderSpec header;
      header.return_mode = mode;
      header.idx = 7;
      header.last_sub_frame = true;
      built.emplace_back("sphere_t" + std::to_string(type) + "_m" + std::to_string(mode),
                         packets::make_frame(type, 7, 1, 3, header).front());
    }
  }
  packets::XyzSpec point;
  point.x = 1.25f;
  point.distance = 4.0f;
  point.intensity = 900;
  for (const std::uint32_t type : {4u, 6u, 8u, 10u}) {
    built.emplace_back("xyz_t" + std::to_string(type), packets::make_xyz_packet(type, {point, point}));
  }
  built.emplace_back("message", packets::make_message_packet(4, 10001, "galvo mirror fault"));
  built.emplace_back("message_log", packets::make_message_packet(6, 8, "log", zelvar::kZelvItemTypeMessageLog));
  packets::StatusSpec status;
  status.fault_ids = {3, 57, 58, 191};
  status.total_frame = 1234;
  built.emplace_back("status", packets::make_status_packet(status));
  for (const auto& [name, packet] : built) {
    seeds.Write(name, WithOptions(0, packet));
    // Protocol 1 has no Cartesian types 6, 8, 10 and no spherical types 5, 7, 9.
    const std::uint32_t type = name.rfind("status", 0) == 0 ? 0 : packets::as_data(packet)->type;
    if (type <= 4) seeds.Write(name + "_v1", WithOptions(0, packets::to_protocol_v1(packet)));
  }
  return seeds.Finish();
}
