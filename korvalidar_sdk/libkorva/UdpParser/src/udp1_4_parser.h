// Protocol 1.4 ("Sorrel128"): a spinning LiDAR whose header flags add a sequence number, a 17-byte safety
// section and 4-byte channel units; each block has a 2-bit azimuth state, and a firetime table by laser, state
// and mode corrects the azimuths.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "korva/lidar/general_parser.h"
#include "optical_centre.h"

namespace korva::lidar {

// The 1.4 firetime table: per laser and column (the azimuth state, shifted by the mode) two firetimes in
// nanoseconds, the first for distance counts at or above the threshold, the second below it.
struct FiretimeTable1_4 {
  static constexpr std::size_t kLasers = 128;
  static constexpr std::size_t kColumns = 8;
  double firetime_threshold = 0;  // distance count
  std::array<std::array<std::array<std::int32_t, 2>, kColumns>, kLasers> values{};
  // The lasers described: ids 1 to n, each given by a line; the first id no line gives (missing, or repeated
  // or shifted in its place) ends them.
  std::size_t lasers = 0;
};

enum class FiretimeTextStatus {
  kOk,
  kInvalidLine,   // a line of 16 fields or fewer, a laser id outside 1..128, or a value that is no number
  kTooManyLines,  // more than 128 laser lines
};

// The firetime text: line 1's first field gives the threshold (its digits and points), lines 2 and 3 are
// headers, then one line per laser: its id and eight pairs of firetimes. *table is written only for kOk.
FiretimeTextStatus ParseFiretimeTable1_4(const std::uint8_t* data, std::size_t size, FiretimeTable1_4* table);

// Degrees: the firetime of (laser, column) x `speed` (revolutions per minute) x 6e-9, the column being the
// state for mode 0, state + 4 for mode 2 and state + 6 for mode 3. Other modes, a column of 8 or more (mode 3
// with state 2 or 3) and a laser of 128 or more give 0.
double FiretimeCorrection1_4(const FiretimeTable1_4& table, std::size_t laser, unsigned mode, unsigned state,
                             std::uint16_t distance, double speed);
// The column of (mode, state), or -1 for none (other modes, or a column of 8 or more).
int FiretimeColumn1_4(unsigned mode, unsigned state);

template <typename PointT>
class Udp1_4Parser : public GeneralParser<PointT> {
 public:
  static constexpr std::size_t kMaxBlocks = 8;  // the azimuth states give each block 2 of 16 bits

  ~Udp1_4Parser() override;  // prints "release general parser\n"

  // The firetime file. Success sets firetimes_loaded and prints "Open firetime file success!\n"; an unopenable
  // file ("Open firetime file failed\n") or a refused one ("nvalid input file!\n", or "Invalid input file!\n"
  // for more than 128 lasers) clears it and keeps the previous table.
  void LoadFiretimesFile(const std::string& path) override;
  // The same rules and messages for a firetime text already read.
  void LoadFiretimeText(const std::uint8_t* data, std::size_t size);
  // -1 for a timeout marker, unless the datagram starts 0xEE 0xFF, 0 < blocks x lasers <= 512, blocks <= 8 and
  // everything its flags announce lies within it.
  int DecodePacket(LidarDecodedPacket& out, const UdpPacket& pkt) override;
  // Sets the frame's state and mode codes from the packet, then the spinning computation with the transform.
  int ComputePoints(LidarDecodedFrame<PointT>& frame, const LidarDecodedPacket& pkt) override;
  bool ReadSequence(const UdpPacket& pkt, std::uint32_t* sequence) const override;  // at T + 26, when flagged
  using GeneralParser<PointT>::DecodePacket;

  // The distance from the sensor origin (metres) of a point measured from the optical centre.
  double CorrectDistance(double distance, double elevation_degrees) const {
    return OpticalCentreDistance(optical_centre_, distance, elevation_degrees);
  }

  const FiretimeTable1_4& firetime_table() const { return firetime_; }
  std::size_t FiretimeLasers() const override { return this->firetimes_loaded_ ? firetime_.lasers : 0; }
  bool wrap_seen() const { return wrap_seen_; }

 private:
  // The frame-start rule on block azimuth `azimuth` (hundredths) against last_azimuth.
  bool StartsFrame(std::uint16_t azimuth);

  FiretimeTable1_4 firetime_;
  OpticalCentre optical_centre_;
  bool wrap_seen_ = true;  // an azimuth wrap since the last frame start
};

extern template class Udp1_4Parser<LidarPointXYZIRT>;

}  // namespace korva::lidar
