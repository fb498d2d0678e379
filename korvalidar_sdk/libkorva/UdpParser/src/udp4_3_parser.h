// Protocols 4.1 and 4.3 ("SorrelM128"): a rotating-mirror LiDAR with a fine azimuth of 1/25600 degree, mirror
// frames and per-channel adjustment curves from a binary correction (version 3 or 5).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "angle_tables.h"
#include "korva/lidar/general_parser.h"

namespace korva::lidar {

// A 4.x binary correction after parsing.
struct MirrorCorrection {
  static constexpr std::size_t kMaxChannels = 128;
  static constexpr std::size_t kMaxFrames = 8;
  static constexpr std::size_t kCurvePoints = 180;     // one per 2 degrees of azimuth
  static constexpr std::size_t kV3AdjustSize = 36000;  // bytes of each version-3 adjust block

  std::array<std::uint8_t, 16> header{};  // as read: channel count at 4, mirror frames at 6, resolution at 15
  std::size_t channels = 0;               // C
  std::size_t frames = 0;                 // M
  std::uint8_t resolution = 0;            // R
  // Version 3 as read.
  std::array<std::uint16_t, kMaxFrames> start_frame16{};
  std::array<std::uint16_t, kMaxFrames> end_frame16{};
  std::array<std::int16_t, kMaxChannels> azimuth16{};
  std::array<std::int16_t, kMaxChannels> elevation16{};
  std::vector<std::int8_t> azimuth_adjust16;  // the 36000-byte blocks (empty for version 5)
  std::vector<std::int8_t> elevation_adjust16;
  // What the computation reads, each table value times R: frames and offsets in 1/25600 degree, adjust curves
  // (180 entries per channel, channel c at 180 c) in hundredths of a degree. Version 5 fills them from its 32-bit
  // tables and C x 180 curves; version 3 from its 16-bit tables and the first C x 180 bytes of each block.
  std::array<std::int64_t, kMaxFrames> start_frame{};
  std::array<std::int64_t, kMaxFrames> end_frame{};
  std::array<std::int64_t, kMaxChannels> azimuth_offset{};
  std::array<std::int64_t, kMaxChannels> elevation_offset{};
  std::array<std::int8_t, kMaxChannels * kCurvePoints> azimuth_adjust{};
  std::array<std::int8_t, kMaxChannels * kCurvePoints> elevation_adjust{};
  std::array<std::uint8_t, 32> trailer{};  // kept, not used
};

template <typename PointT>
class Udp4_3Parser : public GeneralParser<PointT> {
 public:
  // Builds (once per process) and shares the fine sine and cosine tables.
  Udp4_3Parser();
  ~Udp4_3Parser() override;  // prints "release Udp4_3Parser\n"

  void LoadCorrectionFile(const std::string& path) override;
  // The binary correction, minor version 3 or 5. -1, the previous correction kept, unless it starts 0xEE 0xFF,
  // has at most 128 channels and 8 mirror frames and holds every table and the trailer it announces.
  int LoadCorrectionString(const std::uint8_t* data, std::size_t size) override;
  // A timeout marker closes the frame when the last azimuth lies within 2 degrees of a first-three mirror
  // frame's start + 76.25 degrees (the next block then compares with no last azimuth, so the jump over the
  // silence starts no second frame; later jumps start frames as before); any other marker gives -1. A block jump
  // of more than 10 degrees, or (with a correction) a block in another mirror frame, starts a frame.
  // -1 unless the datagram starts 0xEE 0xFF, 0 < blocks x lasers <= 512 and the tail (with the sequence number
  // when flagged) lies within it.
  int DecodePacket(LidarDecodedPacket& out, const UdpPacket& pkt) override;
  // The same checks, decoding straight into the frame's raw arrays (-1 when the frame has no room left).
  int DecodePacket(LidarDecodedFrame<PointT>& frame, const UdpPacket& pkt) override;
  // With a correction, a block whose first azimuth lies in no mirror frame gives zero points (still counted).
  int ComputePoints(LidarDecodedFrame<PointT>& frame, const LidarDecodedPacket& pkt) override;
  bool ReadSequence(const UdpPacket& pkt, std::uint32_t* sequence) const override;  // at T + 32, when flagged

  bool mirror_correction_loaded() const { return mirror_correction_loaded_; }
  // Its channel count; none for a correction of no mirror frame (no block would get a point) or at resolution 0
  // (every table 0).
  std::size_t CorrectedChannels() const override {
    return mirror_correction_loaded_ && correction_->frames != 0 && correction_->resolution != 0 ? correction_->channels
                                                                                                 : 0;
  }
  const MirrorCorrection& correction() const { return *correction_; }

  // The mirror frame (0 to M - 1) whose interval holds `azimuth` (1/25600 degree, reduced) on the circle; -1 for
  // none.
  static int FindMirrorFrame(const MirrorCorrection& correction, std::int64_t azimuth);
  // One channel's curve (180 entries) interpolated at `azimuth` (reduced): the entry after 179 is entry 0.
  static int AdjustAt(const std::int8_t* curve, std::int64_t azimuth);

 private:
  struct Layout {
    std::size_t lasers = 0;
    std::size_t blocks = 0;
    std::size_t tail = 0;  // T
    bool sequence = false;
  };
  // The header checks of both decodes.
  static bool ReadLayout(const UdpPacket& pkt, Layout* layout);
  bool TimeoutClosesFrame() const;
  bool JumpStartsFrame(std::uint16_t azimuth) const;
  // With a correction: whether the block at `fine_azimuth` (1/25600 degree) lies in another mirror frame than the
  // last block that lay in one (a block in none changes nothing). A frame never holds two mirror frames' blocks,
  // also where they meet without a jump.
  bool MirrorFrameChanges(std::int64_t fine_azimuth);
  // Both decodes: the loss counter (sequence flagged, loss statistics only), then the sensor time.
  std::uint64_t ReadTail(const std::uint8_t* packet, const Layout& layout);

  const AngleTable& fine_;  // fine_sin_table and fine_cos_table
  std::unique_ptr<MirrorCorrection> correction_;
  bool mirror_correction_loaded_ = false;
  int last_mirror_frame_ = -1;  // of the last block in a mirror frame; -1: none since the frame began
};

extern template class Udp4_3Parser<LidarPointXYZIRT>;

}  // namespace korva::lidar
