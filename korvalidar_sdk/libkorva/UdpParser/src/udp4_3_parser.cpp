/*
 * Decodes rotating-mirror LiDAR datagrams into raw distances, reflectivities and fine azimuths,
 * then turns these into points with a binary correction table. ReadLayout checks a datagram's size
 * and finds its tail before either DecodePacket reads the blocks in order; last_azimuth_ and
 * last_mirror_frame_ carry over from block to block and packet to packet to decide where a frame
 * starts. ComputePoints uses neither: it picks the mirror frame per block of a decoded packet and
 * looks up the corrected angles in shared sine and cosine tables. LoadCorrectionString replaces
 * the whole correction at once or leaves it as it was.
 */
#include "udp4_3_parser.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "angle_index.h"
#include "console_lines/line_queue.h"
#include "packet_fields.h"

namespace korva::lidar {

namespace {
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kTailSize = 32;      // up to the end of the date
constexpr std::size_t kSequenceSize = 4;   // after the date, when flag bit 0 is set
constexpr std::uint8_t kSequenceFlag = 0x01;
constexpr std::int64_t kCurveStep = kFineAngleSteps / 180;  // 51200: 2 degrees
// The marker window: a first-three mirror frame's start (hundredths) + 76.25 degrees, +/- 2 degrees.
constexpr std::int64_t kMarkerOffset = 7625;
constexpr std::int64_t kMarkerWindow = 200;
constexpr std::int64_t kBlockJump = 1000;  // hundredths of a degree

// Each block is a 2-byte azimuth, one fine azimuth byte and 4 bytes per laser: 128 lasers make a
// stride of 515, and two blocks end at 12 + 1030 = 1042.
wire::BlockGeometry GeometryFor(std::size_t lasers) { return {kHeaderSize, 3 + 4 * lasers, 0, 3, 4}; }

// Reads the correction's little-endian fields in order; the caller has checked the size.
class FieldReader {
 public:
  explicit FieldReader(const std::uint8_t* data) : data_(data) {}
  std::uint16_t U16() { return Next<2>(wire::LoadLe16(data_ + position_)); }
  std::int16_t S16() { return Next<2>(wire::LoadLeS16(data_ + position_)); }
  std::uint32_t U32() { return Next<4>(wire::LoadLe32(data_ + position_)); }
  std::int32_t S32() { return Next<4>(wire::LoadLeS32(data_ + position_)); }
  std::int8_t S8() { return Next<1>(static_cast<std::int8_t>(data_[position_])); }
  void Copy(std::uint8_t* out, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) out[i] = data_[position_ + i];
    position_ += size;
  }

 private:
  template <std::size_t kSize, typename T>
  T Next(T value) {
    position_ += kSize;
    return value;
  }
  const std::uint8_t* data_;
  std::size_t position_ = 16;
};

// The adjust bytes times R, in signed 8-bit arithmetic as the device tables are written.
std::int8_t ScaleAdjust(std::int8_t value, std::uint8_t resolution) {
  // The product is cut to its low 8 bits, so it wraps instead of saturating: 20 x 3 gives 60, but
  // 50 x 3 = 150 gives -106.
  return static_cast<std::int8_t>(static_cast<std::uint8_t>(value * resolution));
}
}  // namespace

// correction_ starts as an all-zero object, not null, so TimeoutClosesFrame can read start frames
// before a load; mirror_correction_loaded_ tells whether its tables count.
template <typename PointT>
Udp4_3Parser<PointT>::Udp4_3Parser() : fine_(FineAngleTable()), correction_(std::make_unique<MirrorCorrection>()) {}

template <typename PointT>
Udp4_3Parser<PointT>::~Udp4_3Parser() {
  std::printf("release Udp4_3Parser\n");
}

template <typename PointT>
void Udp4_3Parser<PointT>::LoadCorrectionFile(const std::string& path) {
  this->LoadCorrectionFileWith(path, this->kTableCorrectionMessages);
}

// Parses into a separate object and swaps it in only after the checks and reads are done. Both
// versions end in the same 64-bit frame and offset tables, already multiplied by the resolution,
// so ComputePoints needs no version test.
template <typename PointT>
int Udp4_3Parser<PointT>::LoadCorrectionString(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size < 16 || data[0] != 0xEE || data[1] != 0xFF) return -1;
  const std::uint8_t minor = data[3];
  if (minor != 3 && minor != 5) return -1;
  auto staging = std::make_unique<MirrorCorrection>();
  MirrorCorrection& c = *staging;
  for (std::size_t i = 0; i < c.header.size(); ++i) c.header[i] = data[i];
  c.channels = data[4];
  c.frames = data[6];
  c.resolution = data[15];
  if (c.channels > MirrorCorrection::kMaxChannels || c.frames > MirrorCorrection::kMaxFrames) return -1;
  const bool v3 = minor == 3;
  const std::size_t width = v3 ? 2 : 4;
  const std::size_t curve_size = c.channels * MirrorCorrection::kCurvePoints;
  const std::size_t adjust_size = v3 ? MirrorCorrection::kV3AdjustSize : curve_size;
  // With 128 channels and 3 frames, version 3 needs 16 + 12 + 512 + 72000 + 32 = 72572 bytes:
  // header, frame bounds, offsets, two adjust blocks and trailer.
  const std::size_t needed = 16 + 2 * c.frames * width + 2 * c.channels * width + 2 * adjust_size + c.trailer.size();
  if (size < needed) return -1;

  const std::int64_t r = c.resolution;
  FieldReader read(data);
  if (v3) {
    for (std::size_t i = 0; i < c.frames; ++i) c.start_frame16[i] = read.U16();
    for (std::size_t i = 0; i < c.frames; ++i) c.end_frame16[i] = read.U16();
    for (std::size_t i = 0; i < c.channels; ++i) c.azimuth16[i] = read.S16();
    for (std::size_t i = 0; i < c.channels; ++i) c.elevation16[i] = read.S16();
    // The full 36000 bytes of each block are read although only channels x 180 are used; otherwise
    // the elevation block and trailer would be read from the wrong position.
    c.azimuth_adjust16.resize(adjust_size);
    c.elevation_adjust16.resize(adjust_size);
    for (auto& value : c.azimuth_adjust16) value = read.S8();
    for (auto& value : c.elevation_adjust16) value = read.S8();
    for (std::size_t i = 0; i < c.frames; ++i) {
      c.start_frame[i] = c.start_frame16[i] * r;
      c.end_frame[i] = c.end_frame16[i] * r;
    }
    for (std::size_t i = 0; i < c.channels; ++i) {
      c.azimuth_offset[i] = c.azimuth16[i] * r;
      c.elevation_offset[i] = c.elevation16[i] * r;
    }
    for (std::size_t i = 0; i < curve_size; ++i) {
      c.azimuth_adjust[i] = ScaleAdjust(c.azimuth_adjust16[i], c.resolution);
      c.elevation_adjust[i] = ScaleAdjust(c.elevation_adjust16[i], c.resolution);
    }
  } else {
    for (std::size_t i = 0; i < c.frames; ++i) c.start_frame[i] = read.U32() * r;
    for (std::size_t i = 0; i < c.frames; ++i) c.end_frame[i] = read.U32() * r;
    for (std::size_t i = 0; i < c.channels; ++i) c.azimuth_offset[i] = read.S32() * r;
    for (std::size_t i = 0; i < c.channels; ++i) c.elevation_offset[i] = read.S32() * r;
    for (std::size_t i = 0; i < curve_size; ++i) c.azimuth_adjust[i] = ScaleAdjust(read.S8(), c.resolution);
    for (std::size_t i = 0; i < curve_size; ++i) c.elevation_adjust[i] = ScaleAdjust(read.S8(), c.resolution);
  }
  read.Copy(c.trailer.data(), c.trailer.size());
  // The old correction is freed here, so a reference obtained from correction() lasts only until
  // the next successful load.
  correction_ = std::move(staging);
  mirror_correction_loaded_ = true;
  return 0;
}

// The header must fit before bytes 6, 7 and 11 are read, since the end depends on them. With 128
// lasers, 2 blocks and the sequence flag, the tail starts at 1042 + 4 = 1046 and the datagram must
// reach 1046 + 32 + 4 = 1082.
template <typename PointT>
bool Udp4_3Parser<PointT>::ReadLayout(const UdpPacket& pkt, Layout* layout) {
  if (!wire::HasDelimiter(pkt, 0xEE, 0xFF) || !wire::EndFits(kHeaderSize, pkt)) return false;
  layout->lasers = pkt.buffer[6];
  layout->blocks = pkt.buffer[7];
  layout->sequence = (pkt.buffer[11] & kSequenceFlag) != 0;
  layout->tail = GeometryFor(layout->lasers).BlockAt(layout->blocks) + 4;  // after the body check value
  const std::size_t end = layout->tail + kTailSize + (layout->sequence ? kSequenceSize : 0);
  return wire::PointCountFits(layout->blocks, layout->lasers) && wire::EndFits(end, pkt);
}

template <typename PointT>
bool Udp4_3Parser<PointT>::TimeoutClosesFrame() const {
  // The first three start frames, as stored (0 while no correction is loaded).
  for (std::size_t i = 0; i < 3; ++i) {
    // Dividing by 256 turns 1/25600 degree into hundredths. A start of 30 degrees gives 768000 /
    // 256 = 3000, so a last azimuth of 10700 yields 3000 - 10700 + 7625 = -75 and closes the
    // frame.
    const std::int64_t distance = correction_->start_frame[i] / 256 - this->last_azimuth_ + kMarkerOffset;
    if (std::llabs(distance) < kMarkerWindow) return true;
  }
  return false;
}

// A last azimuth of 0 stands for none, so the first block after a reset is no jump. The difference
// isn't taken on the circle: going from 35990 to 10 counts as 35980 and starts a frame.
template <typename PointT>
bool Udp4_3Parser<PointT>::JumpStartsFrame(std::uint16_t azimuth) const {
  return this->frame_detection_enabled_ && this->last_azimuth_ != 0 &&
         std::abs(static_cast<int>(azimuth) - static_cast<int>(this->last_azimuth_)) > kBlockJump;
}

// Besides answering, this records the frame just seen, so it must run for each block in order. The
// first block in a mirror frame after a reset only sets the record; going from frame 0 through a
// gap into frame 1 still reports a change.
template <typename PointT>
bool Udp4_3Parser<PointT>::MirrorFrameChanges(std::int64_t fine_azimuth) {
  if (CorrectedChannels() == 0) return false;
  const int frame = FindMirrorFrame(*correction_, FloorMod(fine_azimuth, kFineAngleSteps));
  if (frame < 0) return false;
  const bool changes = last_mirror_frame_ >= 0 && frame != last_mirror_frame_;
  last_mirror_frame_ = frame;
  return changes;
}

// Each call in statistics mode counts the sequence number, so a datagram must pass here only once.
template <typename PointT>
std::uint64_t Udp4_3Parser<PointT>::ReadTail(const std::uint8_t* p, const Layout& layout) {
  if (layout.sequence && this->loss_statistics_only_) this->CountLoss(wire::LoadLe32(p + layout.tail + 32));
  return wire::SensorTimestamp(p + layout.tail + 26, wire::LoadLe32(p + layout.tail + 20),
                               wire::YearRule::kSince1900Above200);
}

// A timeout marker that closes the frame yields an empty packet with scan_complete set. A datagram
// refused by the layout check has its counts cleared as well as giving -1.
template <typename PointT>
int Udp4_3Parser<PointT>::DecodePacket(LidarDecodedPacket& out, const UdpPacket& pkt) {
  if (wire::IsTimeoutMarker(pkt)) {
    if (!TimeoutClosesFrame()) return -1;
    // The silence was the frame's end: the first block after it compares with nothing, and block jumps start
    // frames again from the one after.
    this->last_azimuth_ = 0;
    last_mirror_frame_ = -1;
    wire::ClearPacketCounts(out);
    out.scan_complete = 1;
    return 0;
  }
  Layout layout;
  if (!ReadLayout(pkt, &layout)) {
    wire::ClearPacketCounts(out);
    return -1;
  }
  const std::uint8_t* p = pkt.buffer;
  out.host_timestamp = static_cast<std::uint64_t>(this->NowMicros());
  out.sensor_timestamp = ReadTail(p, layout);
  if (this->loss_statistics_only_) {
    wire::ClearPacketCounts(out);
    return 0;
  }
  const std::int16_t spin = wire::LoadLeS16(p + layout.tail + 18);
  this->spin_speed_ = static_cast<std::uint16_t>(spin);
  out.spin_speed = static_cast<std::uint16_t>(spin);
  wire::SetPacketCounts(out, layout.blocks, layout.lasers, p[9] / 1000.0);
  const wire::BlockGeometry geometry = GeometryFor(layout.lasers);
  wire::ReadChannelUnits(p, geometry, layout.blocks, layout.lasers, out);
  for (std::size_t block = 0; block < layout.blocks; ++block) {
    const std::uint8_t* at = p + geometry.BlockAt(block);
    const std::uint16_t azimuth = wire::LoadLe16(at);
    out.block_azimuth = azimuth;
    this->FillBlockAzimuths(out, block, layout.lasers, at[2] + 256.0 * azimuth, spin, 25600.0 * 2.0);
    // Taken before the test below, whose short circuit would otherwise skip the update of
    // last_mirror_frame_ on a jump.
    const bool other_mirror_frame = MirrorFrameChanges(at[2] + 256 * static_cast<std::int64_t>(azimuth));
    if (JumpStartsFrame(azimuth) || other_mirror_frame) out.scan_complete = 1;
    this->last_azimuth_ = azimuth;
  }
  this->SetBlockTurnPositions(p, geometry, layout.blocks, out);
  return 0;
}

template <typename PointT>
int Udp4_3Parser<PointT>::DecodePacket(LidarDecodedFrame<PointT>& frame, const UdpPacket& pkt) {
  if (wire::IsTimeoutMarker(pkt)) {
    if (!TimeoutClosesFrame()) return -1;
    // The silence was the frame's end: the first block after it compares with nothing, and block jumps start
    // frames again from the one after.
    this->last_azimuth_ = 0;
    last_mirror_frame_ = -1;
    frame.scan_complete = 1;
    frame.points_num.store(0);
    frame.block_num = 0;
    frame.laser_num = 0;
    return 0;
  }
  if (!wire::HasDelimiter(pkt, 0xEE, 0xFF)) {
    console::Printf(console::Out(), "Udp4_3Parser: DecodePacket, invalid packet %x %x\n", pkt.buffer[0], pkt.buffer[1]);
    return -1;
  }
  Layout layout;
  if (!ReadLayout(pkt, &layout)) return -1;
  const std::size_t points = layout.blocks * layout.lasers;
  // The offset assumes that all packets of a frame hold the same number of points. Both limits are
  // checked before the tail is read, so a packet without room isn't counted for loss.
  const std::size_t first = static_cast<std::size_t>(frame.packet_num) * points;
  if (frame.packet_num >= frame.packet_capacity() || first + points > frame.point_capacity()) return -1;
  const std::uint8_t* p = pkt.buffer;
  const std::uint64_t sensor_timestamp = ReadTail(p, layout);
  if (this->loss_statistics_only_) return 0;
  frame.sensor_timestamps[frame.packet_num] = sensor_timestamp;

  const wire::BlockGeometry geometry = GeometryFor(layout.lasers);
  for (std::size_t block = 0; block < layout.blocks; ++block) {
    const std::uint8_t* at = p + geometry.BlockAt(block);
    const std::uint16_t azimuth = wire::LoadLe16(at);
    // The largest value, 65535 x 256 + 255 = 16777215, is below 2^24, so the float holds it
    // exactly.
    const float fine_azimuth = static_cast<float>(at[2] + 256 * static_cast<std::int64_t>(azimuth));
    frame.packet_azimuths[frame.packet_num] = azimuth;
    const std::uint8_t* unit = at + geometry.first_unit;
    for (std::size_t laser = 0; laser < layout.lasers; ++laser, unit += geometry.unit_size) {
      const std::size_t n = first + block * layout.lasers + laser;
      frame.distances[n] = wire::LoadLe16(unit);
      frame.reflectivities[n] = unit[2];
      frame.azimuths[n] = fine_azimuth;
      frame.elevations[n] = 0.0f;
    }
    const bool other_mirror_frame = MirrorFrameChanges(at[2] + 256 * static_cast<std::int64_t>(azimuth));
    if (JumpStartsFrame(azimuth) || other_mirror_frame) frame.scan_complete = 1;
    this->last_azimuth_ = azimuth;
  }
  frame.points_num.fetch_add(static_cast<std::uint32_t>(points));
  frame.laser_num = static_cast<std::uint16_t>(layout.lasers);
  frame.block_num = static_cast<std::uint16_t>(layout.blocks);
  ++frame.packet_num;
  return 0;
}

// An azimuth lies on the arc when the way from start to it plus the way from it to end equals the
// whole arc. This works across 0: for 350 to 10 degrees, 5 gives 15 + 5 = 20, while 20 gives 30 +
// 350 = 380. Both ends count, and the first match wins.
template <typename PointT>
int Udp4_3Parser<PointT>::FindMirrorFrame(const MirrorCorrection& correction, std::int64_t azimuth) {
  for (std::size_t f = 0; f < correction.frames; ++f) {
    const std::int64_t start = correction.start_frame[f];
    const std::int64_t end = correction.end_frame[f];
    if (FloorMod(azimuth - start, kFineAngleSteps) + FloorMod(end - azimuth, kFineAngleSteps) ==
        FloorMod(end - start, kFineAngleSteps)) {
      return static_cast<int>(f);
    }
  }
  return -1;
}

template <typename PointT>
int Udp4_3Parser<PointT>::AdjustAt(const std::int8_t* curve, std::int64_t azimuth) {
  // round((1 - t) curve[x] + t curve[x + 1]) with t = r / 51200, in integers: exact, halves away from zero.
  const std::int64_t x = azimuth / kCurveStep;  // 0..179 for a reduced azimuth
  const std::int64_t r = azimuth - kCurveStep * x;
  const std::int64_t next = (x + 1) % static_cast<std::int64_t>(MirrorCorrection::kCurvePoints);
  const std::int64_t sum = (kCurveStep - r) * curve[x] + r * curve[next];
  const std::int64_t half = kCurveStep / 2;
  // For 3 degrees, 76800, x is 1 and r 25600; entries 2 and 5 give a sum of 179200, or 3.5, which
  // becomes 4, and -2 and -5 give -4. Integer division alone cuts toward zero, hence the half step
  // added by sign.
  return static_cast<int>(sum >= 0 ? (sum + half) / kCurveStep : -((half - sum) / kCurveStep));
}

// Without a correction the raw azimuth is used and the elevation is 0. Points go to the slot given
// by packet_index, whatever the order in which packets are computed.
template <typename PointT>
int Udp4_3Parser<PointT>::ComputePoints(LidarDecodedFrame<PointT>& frame, const LidarDecodedPacket& pkt) {
  if (!this->FrameRangeFits(frame, pkt)) {
    frame.last_packet_index.store(pkt.packet_index);  // nobody waits for a packet that writes nothing
    return -1;
  }
  const MirrorCorrection* c = mirror_correction_loaded_ ? correction_.get() : nullptr;
  const std::size_t lasers = pkt.laser_num;
  const std::size_t count = pkt.block_num * lasers;
  // First every point's table indices (-1: a zero point), prefetching the table entries they need: the fine
  // tables are far larger than the caches, and their misses overlap only when issued ahead of the reads.
  std::int64_t elevation_index[kMaxPointsPerPacket];
  std::int64_t azimuth_index[kMaxPointsPerPacket];
  for (std::size_t block = 0; block < pkt.block_num; ++block) {
    const std::size_t first = block * lasers;
    int mirror_frame = -1;
    if (c != nullptr) {
      std::int64_t first_azimuth = 0;
      // The block's first laser picks the mirror frame for the whole block, so a block near a
      // frame's edge isn't split between two start angles.
      if (AngleIndex(pkt.azimuths[first], kFineAngleSteps, &first_azimuth)) {
        mirror_frame = FindMirrorFrame(*c, first_azimuth);
      }
    }
    for (std::size_t laser = 0; laser < lasers; ++laser) {
      const std::size_t k = first + laser;
      std::int64_t azimuth = 0;
      if ((c != nullptr && mirror_frame < 0) || !AngleIndex(pkt.azimuths[k], kFineAngleSteps, &azimuth)) {
        // elevation_index stays unset here, so the second loop must test the azimuth index before
        // it reads the elevation.
        azimuth_index[k] = -1;
        continue;
      }
      std::int64_t a = azimuth;
      std::int64_t e = 0;
      if (c != nullptr) {
        // A channel the correction does not describe counts 0 for its offsets and curves.
        std::int64_t azimuth_offset = 0;
        std::int64_t elevation_offset = 0;
        std::int64_t azimuth_adjust = 0;
        std::int64_t elevation_adjust = 0;
        if (laser < c->channels) {
          const std::size_t curve = laser * MirrorCorrection::kCurvePoints;
          azimuth_offset = c->azimuth_offset[laser];
          elevation_offset = c->elevation_offset[laser];
          azimuth_adjust = AdjustAt(c->azimuth_adjust.data() + curve, azimuth);
          elevation_adjust = AdjustAt(c->elevation_adjust.data() + curve, azimuth);
        }
        // Adjust values are hundredths of a degree, so 256 brings them to table steps. FloorMod
        // keeps negative sums inside the table: -1 degree is -25600 and becomes 9190400.
        e = FloorMod(elevation_offset + 256 * elevation_adjust, kFineAngleSteps);
        // The reflected beam turns twice as far as the mirror. At 40 degrees with a start of 30,
        // an offset of 1 and an adjust of 50: 2 x 256000 - 25600 + 12800 = 499200, or 19.5
        // degrees.
        a = FloorMod(2 * (azimuth - c->start_frame[static_cast<std::size_t>(mirror_frame)]) - azimuth_offset +
                         256 * azimuth_adjust,
                     kFineAngleSteps);
      }
      azimuth_index[k] = a;
      elevation_index[k] = e;
      __builtin_prefetch(fine_.sin() + a);
      __builtin_prefetch(fine_.cos() + a);
      __builtin_prefetch(fine_.sin() + e);
      __builtin_prefetch(fine_.cos() + e);
    }
  }
  const double timestamp = static_cast<double>(pkt.sensor_timestamp) / 1000000.0;
  const float* sin_table = fine_.sin();
  const float* cos_table = fine_.cos();
  PointT* points = frame.points.get() + static_cast<std::size_t>(pkt.packet_index) * pkt.points_num;
  for (std::size_t k = 0; k < count; ++k) {
    const auto ring = static_cast<std::uint16_t>(k % lasers);
    const std::int64_t a = azimuth_index[k];
    if (a < 0) {
      this->StoreZeroPoint(points[k], ring, timestamp);
      continue;
    }
    const std::int64_t e = elevation_index[k];
    this->StorePoint(points[k], pkt.distances[k] * pkt.distance_unit, sin_table[e], cos_table[e], sin_table[a],
                     cos_table[a], pkt.reflectivities[k], ring, timestamp);
  }
  this->FinishPacket(frame, pkt);
  return 0;
}

// Shares the layout check with the decodes but changes no parser state; without the flag it
// returns false and leaves *sequence as it was.
template <typename PointT>
bool Udp4_3Parser<PointT>::ReadSequence(const UdpPacket& pkt, std::uint32_t* sequence) const {
  Layout layout;
  if (!ReadLayout(pkt, &layout) || !layout.sequence) return false;
  *sequence = wire::LoadLe32(pkt.buffer + layout.tail + kTailSize);
  return true;
}

template class Udp4_3Parser<LidarPointXYZIRT>;

}  // namespace korva::lidar
