// Packets of an emulated scan: spherical (or Cartesian) data packets frame by frame, message packets and status
// packets, each with its size and CRC-32C set, in the current protocol or protocol 1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelv_sim {

using PacketBytes = std::vector<uint8_t>;

struct ScanOptions {
  uint32_t type = 1;                // item type of the data packets: 1, 4, 5..10
  uint32_t sub_frames = 10;         // data packets per frame
  uint32_t blocks_per_packet = 16;  // items per data packet
  uint32_t return_mode = 1;         // spherical types: 1 one return, 2 or 3 two
  double start_time_us = 1.0e12;    // start_time_us of the first packet
  double frame_period_us = 100000;  // frame to frame
  bool protocol_v1 = false;         // protocol-1 packets (54-byte data header, 598-byte status)
};

// Thread contract: one thread at a time.
class SyntheticScan {
 public:
  explicit SyntheticScan(const ScanOptions& options);

  // Data packet n (0, 1, ...): frame n / sub_frames (frame indexes from 1), sub-frame n % sub_frames; the last
  // sub-frame of each frame is flagged.
  PacketBytes data_packet(uint64_t n);
  // Message packet n: level 6, code 100, "zelv_lidar_sim message <n>".
  PacketBytes message_packet(uint64_t n) const;
  // Status packet n: total_frame n.
  PacketBytes status_packet(uint64_t n) const;
  // Every packet of `frames` frames in sending order, a message and a status packet after each frame.
  std::vector<PacketBytes> recording(uint32_t frames);

  const ScanOptions& options() const { return options_; }

 private:
  ScanOptions options_;
  uint64_t cached_frame_ = ~0ull;
  std::vector<PacketBytes> cached_;  // the packets of cached_frame_
};

}  // namespace zelv_sim
