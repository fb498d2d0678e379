// Seeds of the raw_recorder target: raw-data recordings as the LiDAR emulator sends them (serial number, cause,
// numbered chunks, the last one flagged), whole, out of order, and two interleaved; each datagram after its
// little-endian u16 length.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support/seed_files.h"
#include "zelv_lidar_sim/raw_stream.h"
#include "zelvar/zelv_packets.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The length goes in low byte first: a 291-byte datagram (0x0123) is preceded by 23 01. Two bytes
// hold at most 65535, so a datagram must not be longer than that.
void Append(Bytes* input, const Bytes& datagram) {
  input->push_back(static_cast<std::uint8_t>(datagram.size() & 0xFF));
  input->push_back(static_cast<std::uint8_t>(datagram.size() >> 8));
  input->insert(input->end(), datagram.begin(), datagram.end());
}

// Text datagrams pass 0 for both the sequence number and the last flag; text.size() leaves the
// terminating NUL out of the payload.
Bytes Text(std::uint32_t msg_id, std::uint32_t type, const std::string& text) {
  return zelv_sim::build_raw_datagram(msg_id, type, 0, 0, text.data(), text.size());
}

Bytes Chunk(std::uint32_t msg_id, std::uint32_t seq, bool last) {
  const Bytes payload = zelv_sim::raw_chunk_payload(msg_id, seq, 200);
  return zelv_sim::build_raw_datagram(msg_id, zelvar::kRaw4PacketTypeData, seq, last ? 1 : 0, payload.data(),
                                      payload.size());
}

}  // namespace

// Exits with 2 when the directory argument is missing or empty, otherwise with the result of
// Finish().
int main(int argc, char** argv) {
  const std::string dir = fuzz_support::SeedDirectory(argc, argv);
  if (dir.empty()) return 2;
  fuzz_support::SeedWriter seeds(dir);
  Bytes whole;
  Append(&whole, Text(7, zelvar::kRaw4PacketTypeSerialNumber, "ZV00000001"));
  Append(&whole, Text(7, zelvar::kRaw4PacketTypeCause, "galvo"));
  for (std::uint32_t seq = 0; seq < 4; ++seq) Append(&whole, Chunk(7, seq, seq == 3));
  seeds.Write("recording", whole);

  Bytes shuffled;
  Append(&shuffled, Text(8, zelvar::kRaw4PacketTypeSerialNumber, "sn/../x y"));
  // The last flag follows the chunk number, not the position: chunk 3 arrives third with the flag
  // set, and chunk 2 still comes after it.
  for (const std::uint32_t seq : {1u, 0u, 3u, 2u}) Append(&shuffled, Chunk(8, seq, seq == 3));
  seeds.Write("out_of_order", shuffled);

  Bytes interleaved;
  // Gives the order 1/0, 2/0, 1/1, 2/1, 1/2, 2/2 (recording/chunk). Only recording 1 gets a
  // flagged last chunk; recording 2 stays open and its cause text follows its chunks.
  for (std::uint32_t seq = 0; seq < 3; ++seq) {
    Append(&interleaved, Chunk(1, seq, seq == 2));
    Append(&interleaved, Chunk(2, seq, false));
  }
  Append(&interleaved, Text(2, zelvar::kRaw4PacketTypeCause, "max distance"));
  seeds.Write("interleaved", interleaved);
  return seeds.Finish();
}
