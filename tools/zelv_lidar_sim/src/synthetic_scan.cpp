/*
 * Makes the packets of an artificial scan from a packet number alone, so the same options and
 * number give the same scan content. Data packets are built a frame at a time and kept until
 * another frame is asked for; message and status packets are built on each call. Every packet
 * passes through one last step that converts it to protocol 1 when that is chosen.
 */
#include "zelv_lidar_sim/synthetic_scan.h"

#include "zelv_test_packets/packet_builder.h"
#include "zelvar/zelv_packets.h"

namespace zelv_sim {
namespace {

constexpr uint32_t kMessageLevel = 6;
constexpr uint32_t kMessageCode = 100;
constexpr double kSubFrameStepUs = 100.0;

PacketBytes in_protocol(const PacketBytes& packet, bool v1) {
  return v1 ? zelvar::test_packets::to_protocol_v1(packet) : packet;
}

}  // namespace

// Packets per frame is a divisor in data_packet, so a 0 is raised to 1 here.
SyntheticScan::SyntheticScan(const ScanOptions& options) : options_(options) {
  if (options_.sub_frames == 0) options_.sub_frames = 1;
}

// With 10 packets per frame, n = 23 is frame 2, packet 3, and its header idx is 3 because frames
// are numbered from 1 there. Calls in rising order build each frame once; jumping between frames
// rebuilds it each time. The call changes the cache, so threads that share a scan need a lock.
PacketBytes SyntheticScan::data_packet(uint64_t n) {
  const uint64_t frame = n / options_.sub_frames;
  if (frame != cached_frame_) {
    zelvar::test_packets::HeaderSpec header;
    header.return_mode = options_.return_mode;
    const double frame_start = options_.start_time_us + static_cast<double>(frame) * options_.frame_period_us;
    header.start_time_us = frame_start;
    const uint64_t idx = frame + 1;
    if (zelvar::zelv_is_xyz_type(options_.type)) {
      cached_.clear();
      std::vector<zelvar::test_packets::XyzSpec> points(options_.blocks_per_packet);
      for (uint32_t s = 0; s < options_.sub_frames; ++s) {
        // The position tells where a point came from: point 3 of packet 2 lies at x = 13, y = 2, z
        // = 1.
        for (size_t i = 0; i < points.size(); ++i) {
          points[i].x = static_cast<float>(10.0 + static_cast<double>(i));
          points[i].y = static_cast<float>(s);
          points[i].z = 1.0f;
          points[i].distance = points[i].x;
        }
        header.idx = idx;
        header.sub_idx = static_cast<uint16_t>(s);
        // Marks only the closing packet: of 10, the one with s = 9.
        header.last_sub_frame = s + 1 == options_.sub_frames;
        // Packets of a frame start 100 us apart, so packet 3 begins 300 us after its frame.
        header.start_time_us = frame_start + s * kSubFrameStepUs;
        cached_.push_back(zelvar::test_packets::make_xyz_packet(options_.type, points, header));
      }
    } else {
      cached_ = zelvar::test_packets::make_frame(options_.type, idx, options_.sub_frames, options_.blocks_per_packet,
                                                 header);
    }
    cached_frame_ = frame;
  }
  return in_protocol(cached_[n % options_.sub_frames], options_.protocol_v1);
}

PacketBytes SyntheticScan::message_packet(uint64_t n) const {
  return in_protocol(zelvar::test_packets::make_message_packet(kMessageLevel, kMessageCode,
                                                               "zelv_lidar_sim message " + std::to_string(n)),
                     options_.protocol_v1);
}

PacketBytes SyntheticScan::status_packet(uint64_t n) const {
  zelvar::test_packets::StatusSpec spec;
  spec.total_frame = n;
  spec.start_time_us = options_.start_time_us + static_cast<double>(n) * options_.frame_period_us;
  return in_protocol(zelvar::test_packets::make_status_packet(spec), options_.protocol_v1);
}

// The order is fixed: the data packets of a frame, then its message, then its status. The product
// is widened to 64 bits before multiplying so that it cannot wrap.
std::vector<PacketBytes> SyntheticScan::recording(uint32_t frames) {
  std::vector<PacketBytes> packets;
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t s = 0; s < options_.sub_frames; ++s) {
      packets.push_back(data_packet(static_cast<uint64_t>(f) * options_.sub_frames + s));
    }
    packets.push_back(message_packet(f));
    packets.push_back(status_packet(f));
  }
  return packets;
}

}  // namespace zelv_sim
