/*
 * Holds the work that the packet layouts share: loading corrections, counting lost packets,
 * decoding blocks into a LidarDecodedPacket and turning that into points in a frame. Two pairs of
 * methods belong together. DecodeSpinningBlocks leaves the angle correction to
 * ComputeSpinningPoints, while DecodeCorrectedBlocks applies it at once for
 * ComputeStoredAnglePoints; crossing the pairs would apply it twice or not at all. The last
 * azimuth is carried from packet to packet to find the end of a scan, so packets have to be
 * decoded in order of arrival.
 */
#include "korva/lidar/general_parser.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <utility>

#include "angle_correction_csv.h"
#include "angle_index.h"
#include "angle_tables.h"
#include "console_lines/line_queue.h"
#include "korva/lidar/clock.h"
#include "packet_fields.h"
#include "text_fields.h"

namespace korva::lidar {

// The table pointers refer to tables shared by the whole process, so the first parser built pays
// for filling them. The clock is monotonic unless SetClock replaces it.
template <typename PointT>
GeneralParser<PointT>::GeneralParser()
    : cos_table_(CoarseAngleTable().cos()),
      sin_table_(CoarseAngleTable().sin()),
      clock_([] { return GetMonotonicMicros64(); }) {}

template <typename PointT>
GeneralParser<PointT>::~GeneralParser() {
  std::printf("release general Parser\n");
}

// The order is announce, open_failed, opened, parse_failed, parsed. Announce and opened may be
// null and are then skipped; the other three are printed without a check and must be set.
template <typename PointT>
const typename GeneralParser<PointT>::CorrectionFileMessages GeneralParser<PointT>::kTableCorrectionMessages = {
    "load correction file from local correction.csv now!\n", "Open correction file failed\n",
    "Open correction file success\n", "Parse local Correction file Error\n",
    "Parse local Correction file Success!!!\n"};

// Reads the whole file and hands the bytes to LoadCorrectionString. The outcome is printed, not
// returned, so a caller cannot tell failure from success by the call itself.
template <typename PointT>
void GeneralParser<PointT>::LoadCorrectionFileWith(const std::string& path, const CorrectionFileMessages& messages) {
  if (messages.announce != nullptr) std::printf("%s", messages.announce);
  // Binary mode passes the bytes on unchanged, without translating line ends.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::printf("%s", messages.open_failed);
    return;
  }
  if (messages.opened != nullptr) std::printf("%s", messages.opened);
  std::vector<std::uint8_t> bytes;
  if (!text::ReadAll(file, &bytes) || LoadCorrectionString(bytes.data(), bytes.size()) != 0) {
    std::printf("%s", messages.parse_failed);
  } else {
    std::printf("%s", messages.parsed);
  }
}

template <typename PointT>
void GeneralParser<PointT>::LoadCorrectionFile(const std::string& path) {
  LoadCorrectionFileWith(path, {nullptr, "Open correction file failed\n", nullptr,
                                "Parse local correction file Error\n", "Parser correction file success!\n"});
}

// Parses into staging first, so a text that is refused returns -1 and leaves an earlier correction
// in force.
template <typename PointT>
int GeneralParser<PointT>::LoadCorrectionString(const std::uint8_t* data, std::size_t size) {
  AngleCorrectionCsv staging;
  if (!ParseAngleCorrectionCsv(data, size, &staging)) return -1;
  // The tables keep as many entries as there were data lines, whatever the ids. Three lines with
  // ids 1, 2 and 5 keep three entries: the third stays 0, id 5 falls outside, and
  // described_lasers_ becomes 2.
  elevation_correction_.assign(staging.elevation.begin(), staging.elevation.begin() + staging.lines);
  azimuth_correction_.assign(staging.azimuth.begin(), staging.azimuth.begin() + staging.lines);
  described_lasers_ = staging.DescribedLasers();
  correction_loaded_ = true;
  return 0;
}

template <typename PointT>
void GeneralParser<PointT>::LoadFiretimesFile(const std::string& path) {
  std::ifstream file(path);
  if (!file) {
    std::printf("Open firetime file failed\n");
    // With the flag cleared, FillBlockAzimuths goes back to plain block azimuths.
    firetimes_loaded_ = false;
    return;
  }
  // Header, then lines of two fields that these layouts do not use.
  std::string line;
  while (std::getline(file, line)) {
  }
  firetimes_loaded_ = true;
  std::printf("Open firetime file success!\n");
}

// The default ignores the bytes, reports success and leaves the loaded flag alone.
template <typename PointT>
int GeneralParser<PointT>::LoadFiretimesString(const std::uint8_t*, std::size_t) {
  std::printf("load firetimes string\n");
  return 0;
}

// Gives the angle in degrees that the sensor turns during a laser's firetime. A firetime of 10 at
// speed 600 gives 10 * 600 * 6e-6 = 0.036, the turn made in 10 microseconds at 600 revolutions per
// minute. A laser without an entry gets 0, so its azimuth stays as it is.
template <typename PointT>
double GeneralParser<PointT>::GetFiretimeCorrection(int laser, double speed) {
  if (laser < 0 || static_cast<std::size_t>(laser) >= firetimes_.size()) return 0.0;
  return firetimes_[static_cast<std::size_t>(laser)] * speed * 6e-6;
}

template <typename PointT>
void GeneralParser<PointT>::GetDistanceCorrection(double, double, double&) {
  std::printf("get distance correction\n");
}

// This default and the two after it return 0, the value for success, without touching their
// arguments. A layout has to supply its own versions to produce any output.
template <typename PointT>
int GeneralParser<PointT>::DecodePacket(LidarDecodedPacket&, const UdpPacket&) {
  return 0;
}

template <typename PointT>
int GeneralParser<PointT>::DecodePacket(LidarDecodedFrame<PointT>&, const UdpPacket&) {
  return 0;
}

template <typename PointT>
int GeneralParser<PointT>::ComputePoints(LidarDecodedFrame<PointT>&, const LidarDecodedPacket&) {
  return 0;
}

template <typename PointT>
void GeneralParser<PointT>::SetFrameStart(float degrees) {
  frame_start_azimuth_ = degrees;
}

template <typename PointT>
void GeneralParser<PointT>::SetLossStatisticsOnly(bool loss_statistics_only) {
  loss_statistics_only_ = loss_statistics_only;
}

// False tells the caller that no sequence was read; the output pointer is not written.
template <typename PointT>
bool GeneralParser<PointT>::ReadSequence(const UdpPacket&, std::uint32_t*) const {
  return false;
}

// Works out the rotation matrix once, so that StorePoint needs only products and sums per point.
// The angles are in radians and are applied about x first, then y, then z. With a z angle of a
// quarter turn and the others 0, the point (1, 0, 0) becomes (0, 1, 0).
template <typename PointT>
void GeneralParser<PointT>::SetTransform(const std::array<float, 6>& transform) {
  transform_ = transform;
  const float ca = std::cos(transform[3]);
  const float sa = std::sin(transform[3]);
  const float cb = std::cos(transform[4]);
  const float sb = std::sin(transform[4]);
  const float cc = std::cos(transform[5]);
  const float sc = std::sin(transform[5]);
  rotation_ = {cb * cc, sa * sb * cc - ca * sc, sa * sc + ca * sb * cc,  //
               cb * sc, ca * cc + sa * sb * sc, ca * sb * sc - sa * cc,  //
               -sb,     sa * cb,                ca * cb};
}

template <typename PointT>
void GeneralParser<PointT>::SetClock(MicrosClock clock) {
  clock_ = std::move(clock);
}

// Called with the sequence of one packet, it keeps running totals and prints the loss about once a
// second. There is no timer: a window closes on the first packet that arrives after its second is
// over.
template <typename PointT>
void GeneralParser<PointT>::CountLoss(std::uint32_t sequence) {
  loss_.current_sequence = sequence;
  if (loss_.last_sequence != 0 && loss_.last_sequence < sequence) {
    // Adds the distance between the sequences, so packets lost in between count too: 10 followed
    // by 13 adds 3. The sum is done unsigned because signed overflow would be undefined.
    loss_.total_packets = static_cast<std::int32_t>(static_cast<std::uint32_t>(loss_.total_packets) +
                                                    (sequence - loss_.last_sequence));
  }
  const std::uint32_t now = static_cast<std::uint32_t>(NowMicros());
  // A start sequence of 0 means that no window is open yet. This packet only sets the starting
  // point, as there is nothing to compare it with.
  if (loss_.start_sequence == 0) {
    loss_.window_lost = 0;
    loss_.total_lost = 0;
    loss_.window_start_us = now;
    loss_.start_sequence = sequence;
    loss_.last_sequence = sequence;
    return;
  }
  // Signed steps: a sequence that went backwards arrived late (or twice) and loses nothing; the count goes on
  // from the highest sequence seen. A wrap of the 32-bit counter is a step of 1.
  const auto step = static_cast<std::int32_t>(sequence - loss_.last_sequence);
  if (step <= 0) {
    ++loss_.reordered;
  } else {
    if (step > 1) {
      loss_.window_lost += static_cast<std::uint32_t>(step - 1);
      loss_.total_lost += static_cast<std::uint32_t>(step - 1);
    }
    loss_.last_sequence = sequence;
  }
  // The time is cut to 32 bits, which wrap after about 71 minutes. The unsigned difference still
  // gives the right elapsed time across a wrap.
  if (now - loss_.window_start_us >= 1000000u) {
    // The second number is the sequence distance covered by the window, lost packets included: 100
    // to 200 with 5 lost prints 5/100.
    console::Printf(console::Out(), "pkt loss freq: %u/%u\n", loss_.window_lost,
                    loss_.last_sequence - loss_.start_sequence);
    loss_.window_lost = 0;
    loss_.window_start_us = now;
    // The next window starts from the highest sequence seen, so no step is counted in two windows.
    loss_.start_sequence = loss_.last_sequence;
  }
}

// Fills one block's slice of the azimuth array, in the unit of the azimuth passed in. The scale
// converts the firetime angle from degrees to that unit. The azimuth correction is not added here.
template <typename PointT>
void GeneralParser<PointT>::FillBlockAzimuths(LidarDecodedPacket& out, std::size_t block, std::size_t lasers,
                                              double azimuth, double speed, double firetime_scale) {
  float* azimuths = out.azimuths + block * lasers;
  for (std::size_t laser = 0; laser < lasers; ++laser) {
    double value = azimuth;
    if (firetimes_loaded_) value += GetFiretimeCorrection(static_cast<int>(laser), speed) * firetime_scale;
    azimuths[laser] = static_cast<float>(value);
  }
}

// Reads the channel data, then gives each block its azimuths and looks for the end of a scan. The
// scan flag is set here but not cleared, so it must be cleared before a packet is decoded if the
// packet object is reused.
template <typename PointT>
void GeneralParser<PointT>::DecodeSpinningBlocks(const std::uint8_t* packet, const wire::BlockGeometry& geometry,
                                                 std::size_t blocks, std::size_t lasers, double speed,
                                                 LidarDecodedPacket& out) {
  wire::ReadChannelUnits(packet, geometry, blocks, lasers, out);
  for (std::size_t block = 0; block < blocks; ++block) {
    const std::uint16_t azimuth = wire::LoadLe16(packet + geometry.BlockAt(block) + geometry.azimuth_at);
    // Block azimuths are in 0.01 degree, hence the factor 100: a firetime angle of 0.036 degree
    // adds 3.6.
    FillBlockAzimuths(out, block, lasers, azimuth, speed, 100.0);
    // The comparison must come before the update below. Since the previous azimuth outlives the
    // call, a wrap between two packets is found as well as one inside a packet.
    if (AzimuthWrapped(last_azimuth_, azimuth)) out.scan_complete = 1;
    last_azimuth_ = azimuth;
    // Overwritten by each block, so the packet ends up with the azimuth of its last block.
    out.block_azimuth = azimuth;
  }
  SetBlockTurnPositions(packet, geometry, blocks, out);
}

template <typename PointT>
void GeneralParser<PointT>::SetBlockTurnPositions(const std::uint8_t* packet, const wire::BlockGeometry& geometry,
                                                  std::size_t blocks, LidarDecodedPacket& out) {
  // Without this return, blocks - 1 would wrap to a huge unsigned value and the second read would
  // fall far outside the packet.
  if (blocks == 0) return;
  wire::SetTurnPositions(out, wire::LoadLe16(packet + geometry.BlockAt(0) + geometry.azimuth_at),
                         wire::LoadLe16(packet + geometry.BlockAt(blocks - 1) + geometry.azimuth_at));
}

template <typename PointT>
void GeneralParser<PointT>::DecodeCorrectedBlocks(const std::uint8_t* packet, const wire::BlockGeometry& geometry,
                                                  std::size_t blocks, std::size_t lasers, LidarDecodedPacket& out) {
  wire::ReadChannelUnits(packet, geometry, blocks, lasers, out);
  // The smaller size bounds the index into both tables. It is 0 while no correction is loaded, so
  // the lasers then get elevation 0 and the plain block azimuth.
  const std::size_t corrected =
      correction_loaded_ ? std::min(elevation_correction_.size(), azimuth_correction_.size()) : 0;
  for (std::size_t block = 0; block < blocks; ++block) {
    const std::uint16_t azimuth = wire::LoadLe16(packet + geometry.BlockAt(block) + geometry.azimuth_at);
    for (std::size_t laser = 0; laser < lasers; ++laser) {
      const std::size_t k = block * lasers + laser;
      const double elevation = laser < corrected ? elevation_correction_[laser] : 0.0;
      const double offset = laser < corrected ? azimuth_correction_[laser] : 0.0;
      // The raw azimuth is in 0.01 degree and the offset in degrees: 9000 with an offset of 1.5
      // gives 9150. The result may be negative or pass 36000; AngleIndex brings it into range when
      // the points are computed.
      out.azimuths[k] = static_cast<float>((azimuth / 100.0 + offset) * 100.0);
      out.elevations[k] = static_cast<float>(elevation * 100.0);
    }
    if (AzimuthWrapped(last_azimuth_, azimuth)) out.scan_complete = 1;
    last_azimuth_ = azimuth;
    out.block_azimuth = azimuth;
  }
  SetBlockTurnPositions(packet, geometry, blocks, out);
}

// Tells whether the packet's slice lies inside the frame and its points fit in that slice. Index 3
// with 256 points needs (3 + 1) * 256 = 1024 points of capacity. The sign is tested before the
// index is cast to unsigned, and the product is formed in 64 bits so that a large index cannot
// overflow it.
template <typename PointT>
bool GeneralParser<PointT>::FrameRangeFits(const LidarDecodedFrame<PointT>& frame, const LidarDecodedPacket& pkt) {
  const std::size_t points = static_cast<std::size_t>(pkt.block_num) * pkt.laser_num;
  return pkt.packet_index >= 0 && points <= pkt.points_num && pkt.points_num <= kMaxPointsPerPacket &&
         (static_cast<std::uint64_t>(pkt.packet_index) + 1) * pkt.points_num <= frame.point_capacity();
}

// Must come after the packet's last point write. The index is stored last, so a thread that reads
// it from the frame also sees the points and the raised count.
template <typename PointT>
void GeneralParser<PointT>::FinishPacket(LidarDecodedFrame<PointT>& frame, const LidarDecodedPacket& pkt) {
  frame.points_num.fetch_add(pkt.points_num);
  frame.last_packet_index.store(pkt.packet_index);  // sequentially consistent: a full fence
}

// Adds the angle correction to the decoded azimuths and takes elevations from the correction
// alone. A packet that does not fit returns -1 and does not raise the frame's point count.
template <typename PointT>
int GeneralParser<PointT>::ComputeSpinningPoints(LidarDecodedFrame<PointT>& frame, const LidarDecodedPacket& pkt,
                                                 double distance_unit) {
  if (!FrameRangeFits(frame, pkt)) {
    frame.last_packet_index.store(pkt.packet_index);  // nobody waits for a packet that writes nothing
    return -1;
  }
  // Microseconds become seconds, and all points of the packet share this one time.
  const double timestamp = static_cast<double>(pkt.sensor_timestamp) / 1000000.0;
  const std::size_t lasers = pkt.laser_num;
  const std::size_t corrected =
      correction_loaded_ ? std::min(elevation_correction_.size(), azimuth_correction_.size()) : 0;
  // Slices start at packet index times points per packet, so packets of equal size with different
  // indices never write the same point.
  PointT* points = frame.points.get() + static_cast<std::size_t>(pkt.packet_index) * pkt.points_num;
  for (std::size_t block = 0; block < pkt.block_num; ++block) {
    for (std::size_t laser = 0; laser < lasers; ++laser) {
      const std::size_t k = block * lasers + laser;
      // Rings count from 0, while the ids in the correction text count from 1.
      const auto ring = static_cast<std::uint16_t>(laser);
      double elevation = 0.0;
      double azimuth = pkt.azimuths[k];
      if (laser < corrected) {
        // Correction angles are in degrees and the table index in 0.01 degree. An elevation of -15
        // becomes -1500 and then index 34500; an azimuth of 35950 with an offset of 1 becomes
        // 36050 and then index 50.
        elevation = elevation_correction_[laser] * 100.0;
        azimuth += azimuth_correction_[laser] * 100.0;
      }
      std::int64_t e = 0;
      std::int64_t a = 0;
      // An angle that gives no index still writes a zero point, so the slot cannot keep a point
      // from earlier use of the frame.
      if (!AngleIndex(elevation, kAngleSteps, &e) || !AngleIndex(azimuth, kAngleSteps, &a)) {
        StoreZeroPoint(points[k], ring, timestamp);
        continue;
      }
      StorePoint(points[k], pkt.distances[k] * distance_unit, sin_table_[e], cos_table_[e], sin_table_[a],
                 cos_table_[a], pkt.reflectivities[k], ring, timestamp);
    }
  }
  FinishPacket(frame, pkt);
  return 0;
}

// Counterpart of DecodeCorrectedBlocks: both angles come from the packet, already corrected, and
// the distance unit comes from the packet instead of a parameter.
template <typename PointT>
int GeneralParser<PointT>::ComputeStoredAnglePoints(LidarDecodedFrame<PointT>& frame,
                                                    const LidarDecodedPacket& pkt) {
  if (!FrameRangeFits(frame, pkt)) {
    frame.last_packet_index.store(pkt.packet_index);  // nobody waits for a packet that writes nothing
    return -1;
  }
  const double timestamp = static_cast<double>(pkt.sensor_timestamp) / 1000000.0;
  const std::size_t lasers = pkt.laser_num;
  const std::size_t count = static_cast<std::size_t>(pkt.block_num) * lasers;
  PointT* points = frame.points.get() + static_cast<std::size_t>(pkt.packet_index) * pkt.points_num;
  for (std::size_t k = 0; k < count; ++k) {
    // Points lie block after block, so the remainder is the laser within its block: with 64
    // lasers, point 130 has ring 2. With no lasers the loop does not run, so there is no division
    // by zero.
    const auto ring = static_cast<std::uint16_t>(k % lasers);
    std::int64_t a = 0;
    std::int64_t e = 0;
    if (!AngleIndex(pkt.azimuths[k], kAngleSteps, &a) || !AngleIndex(pkt.elevations[k], kAngleSteps, &e)) {
      StoreZeroPoint(points[k], ring, timestamp);
      continue;
    }
    StorePoint(points[k], pkt.distances[k] * pkt.distance_unit, sin_table_[e], cos_table_[e], sin_table_[a],
               cos_table_[a], pkt.reflectivities[k], ring, timestamp);
  }
  FinishPacket(frame, pkt);
  return 0;
}

// Computes the point in the sensor's own axes, then rotates it and adds the shift.
template <typename PointT>
void GeneralParser<PointT>::StorePoint(PointT& point, double distance, float sin_elevation, float cos_elevation,
                                       float sin_azimuth, float cos_azimuth, std::uint8_t reflectivity,
                                       std::uint16_t ring, double timestamp) const {
  StoreUntransformedPoint(point, distance, sin_elevation, cos_elevation, sin_azimuth, cos_azimuth, reflectivity,
                          ring, timestamp);
  // The coordinates are copied first because point.x is overwritten before y and z are computed
  // from the old values.
  const float x = point.x;
  const float y = point.y;
  const float z = point.z;
  const auto& r = rotation_;
  point.x = r[0] * x + r[1] * y + r[2] * z + transform_[0];
  point.y = r[3] * x + r[4] * y + r[5] * z + transform_[1];
  point.z = r[6] * x + r[7] * y + r[8] * z + transform_[2];
}

// Azimuth is measured from the y axis towards x. A distance of 10 at elevation 30 degrees and
// azimuth 90 degrees gives x about 8.66, y about 0 and z 5.
template <typename PointT>
void GeneralParser<PointT>::StoreUntransformedPoint(PointT& point, double distance, float sin_elevation,
                                                    float cos_elevation, float sin_azimuth, float cos_azimuth,
                                                    std::uint8_t reflectivity, std::uint16_t ring,
                                                    double timestamp) {
  const auto d = static_cast<float>(distance);
  const float planar = d * cos_elevation;
  point.x = planar * sin_azimuth;
  point.y = planar * cos_azimuth;
  point.z = d * sin_elevation;
  point.intensity = static_cast<float>(reflectivity);
  point.ring = ring;
  point.timestamp = timestamp;
}

// The position stays at the exact origin because the transform is not applied, while ring and time
// still tell which measurement it was.
template <typename PointT>
void GeneralParser<PointT>::StoreZeroPoint(PointT& point, std::uint16_t ring, double timestamp) {
  point.x = 0.0f;
  point.y = 0.0f;
  point.z = 0.0f;
  point.intensity = 0.0f;
  point.ring = ring;
  point.timestamp = timestamp;
}

// The method bodies are visible only here, so another point type needs its own instantiation in
// this place or its users will not link.
template class GeneralParser<LidarPointXYZIRT>;

}  // namespace korva::lidar
