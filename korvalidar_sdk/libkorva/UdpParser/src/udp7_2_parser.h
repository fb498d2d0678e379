// Protocol 7.2 ("SorrelF120"): a fixed LiDAR sending one column of N channels per datagram; every angle comes
// from a per-channel, per-column correction table (binary with 16- or 32-bit values, or text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "korva/lidar/general_parser.h"

namespace korva::lidar {

template <typename PointT>
class Udp7_2Parser : public GeneralParser<PointT> {
 public:
  static constexpr std::size_t kChannels = 256;
  static constexpr std::size_t kColumns = 384;

  Udp7_2Parser();
  ~Udp7_2Parser() override;  // prints "release Udp7_2Parser \n"

  void LoadCorrectionFile(const std::string& path) override;
  // Binary (starting 0xEE 0xFF: format 0 for 16-bit, 1 for 32-bit values; it must hold both tables it announces)
  // or else text (a header line, then lines of channel id, column id, elevation, azimuth; a line shorter than 7
  // characters or with a field that is not a number refuses the whole text). -1 keeps the previous tables.
  int LoadCorrectionString(const std::uint8_t* data, std::size_t size) override;
  // -1 for a timeout marker, unless the datagram starts 0xEE 0xFF, 0 < N, the tail and sequence number lie within
  // it and the column index is below 384; when its points are wanted and a correction of some channels is
  // loaded, -1 also for a column beyond those it describes (its points would be computed on zero angles).
  int DecodePacket(LidarDecodedPacket& out, const UdpPacket& pkt) override;
  int ComputePoints(LidarDecodedFrame<PointT>& frame, const LidarDecodedPacket& pkt) override;
  bool ReadSequence(const UdpPacket& pkt, std::uint32_t* sequence) const override;  // at T + 25
  using GeneralParser<PointT>::DecodePacket;

  // Hundredths of a degree.
  float azimuth_at(std::size_t channel, std::size_t column) const { return azimuth_[channel * kColumns + column]; }
  float elevation_at(std::size_t channel, std::size_t column) const {
    return elevation_[channel * kColumns + column];
  }
  // Both tables, channel c's column k at c x 384 + k.
  const std::vector<float>& azimuth_table() const { return azimuth_; }
  const std::vector<float>& elevation_table() const { return elevation_; }
  int last_column() const { return last_column_; }
  // The channels the loaded tables describe, each for columns 1 to CorrectedColumns(). Binary: its channel
  // count, none for a table of no column or at resolution 0. Text: its columns are 1 to the highest column id of
  // a line, and its channels run from id 1 up to the first channel without a line of finite angles for one of
  // them (an id missing, repeated in its place or shifted).
  std::size_t CorrectedChannels() const override { return this->correction_loaded_ ? corrected_channels_ : 0; }
  std::size_t CorrectedColumns() const { return CorrectedChannels() != 0 ? corrected_columns_ : 0; }

 private:
  struct Tables {
    std::vector<float> azimuth = std::vector<float>(kChannels * kColumns, 0.0f);  // [channel][column]
    std::vector<float> elevation = std::vector<float>(kChannels * kColumns, 0.0f);
    std::size_t channels = 0;  // see CorrectedChannels
    std::size_t columns = 0;
  };
  static bool ParseBinary(const std::uint8_t* data, std::size_t size, Tables* tables);
  static bool ParseText(const std::uint8_t* data, std::size_t size, Tables* tables);

  std::vector<float> azimuth_;
  std::vector<float> elevation_;
  std::size_t corrected_channels_ = 0;
  std::size_t corrected_columns_ = 0;
  int last_column_ = -1;
};

extern template class Udp7_2Parser<LidarPointXYZIRT>;

}  // namespace korva::lidar
