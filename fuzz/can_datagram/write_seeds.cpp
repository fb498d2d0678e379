// Seeds of the can_datagram target: datagrams of the can_sender drive (one record, one cycle, the largest the
// receiver takes) and SWC2CAN command sequences as the middleware carries them.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "can/can_command.h"
#include "can/datagram.h"
#include "drive_traffic.h"
#include "fields/serialize.h"
#include "fuzz_support/seed_files.h"
#include "types/swc2can.h"

namespace {

std::vector<std::uint8_t> Datagram(std::uint16_t sequence, const std::vector<can::CanFrameRecord>& records) {
  // The buffer gets exactly the size computed for this record count, and that size is also the
  // capacity handed to the builder.
  std::vector<std::uint8_t> bytes(can::DatagramSize(records.size()));
  std::size_t written = 0;
  // A refused build gives an empty vector, so the caller then writes a seed without bytes instead
  // of stopping.
  if (can::BuildDatagram(sequence, records.data(), records.size(), bytes.data(), bytes.size(), &written) !=
      can::BuildStatus::kOk) {
    return {};
  }
  return bytes;
}

std::uint64_t DoubleBits(double value) {
  std::uint64_t bits = 0;
  // Copying the bytes keeps the bit pattern; a cast to the integer type would turn 12.5 into 12.
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = fuzz_support::SeedDirectory(argc, argv);
  if (dir.empty()) return 2;
  fuzz_support::SeedWriter seeds(dir);

  const std::vector<can::CanFrameRecord> cycle = can_sender::DriveRecords(7, 1700000000, 250000000);
  // Taking the front record relies on the drive returning at least one record, as does the filling
  // loop below, which would otherwise never end.
  seeds.Write("drive_one_record", Datagram(1, {cycle.front()}));
  seeds.Write("drive_cycle", Datagram(2, cycle));
  std::vector<can::CanFrameRecord> full;
  for (std::uint32_t n = 0; full.size() < can::kMaxReceivedRecords; ++n) {
    for (const can::CanFrameRecord& record : can_sender::DriveRecords(n, 1700000000 + n, 0)) {
      // The outer condition is tested only between cycles, so this check drops the rest of the
      // last cycle once the limit is reached.
      if (full.size() < can::kMaxReceivedRecords) full.push_back(record);
    }
  }
  seeds.Write("drive_full_buffer", Datagram(3, full));

  // Every command once, floats as doubles and counters as their low byte.
  std::vector<std::uint8_t> commands;
  for (std::uint8_t index = 0; index < can::kCommandCount; ++index) {
    const bool is_float = can::CommandTypeOf(index) == can::CommandType::kFloat;
    // For index 3, a float command carries the bits of 4.5 and any other command carries the
    // integer 3.
    const SWC2CAN sample{index, is_float ? DoubleBits(1.5 * index) : static_cast<std::uint64_t>(index)};
    const std::vector<std::uint8_t> bytes = fields::Serialize(sample);
    // Samples are joined without separators, because the fuzz target steps through its input in
    // fixed 9-byte samples.
    commands.insert(commands.end(), bytes.begin(), bytes.end());
  }
  seeds.Write("commands_all", commands);
  seeds.Write("command_torque", fields::Serialize(SWC2CAN{9, DoubleBits(12.5)}));
  return seeds.Finish();
}
