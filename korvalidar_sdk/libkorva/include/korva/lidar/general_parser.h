// The base of every packet parser: what all layouts share (angle corrections, firetimes, transform, frame-start
// setting, loss counter, sine and cosine tables) and the two steps on a packet: DecodePacket turns a datagram
// into a LidarDecodedPacket, ComputePoints turns a decoded packet into Cartesian points of the frame.
//
// Threads: DecodePacket runs on one thread (the processing thread); ComputePoints may run on several at once,
// each call writing its own range of frame points. Loaders and setters run before packets flow.
// Results: 0 success, -1 a refused packet or correction (a refused correction keeps the previous tables); the front
// (UdpParser) also refuses with kDecodeOtherLayout, kDecodeBeyondCorrection, kDecodeDuplicate and kDecodeLate, and
// holds with kDecodeHeld.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "korva/lidar/clock.h"
#include "korva/lidar/lidar_decoded_frame.h"
#include "korva/lidar/lidar_decoded_packet.h"
#include "korva/lidar/lidar_point.h"
#include "korva/lidar/udp_packet.h"

namespace korva::lidar {

namespace wire {
struct BlockGeometry;
}

// DecodePacket's refusals besides -1 (a damaged datagram): one of another layout than the parser's, and one with
// channels the loaded correction does not describe (its points would be computed without their angles).
constexpr int kDecodeOtherLayout = -2;
constexpr int kDecodeBeyondCorrection = -3;
// Refusals by the datagram's sequence number: one already taken (a repeat), and one behind a datagram taken
// after it (it arrived late; taken, it would close or split the frame its successors are in).
constexpr int kDecodeDuplicate = -4;
constexpr int kDecodeLate = -5;
// Not decoded yet: held while its sequence number cannot be told from a counter that started again (the front
// lets it go later, UdpParser::NextReleased).
constexpr int kDecodeHeld = -6;

// Lasers an angle correction or firetime table can describe.
constexpr std::size_t kMaxCorrectionLasers = 512;

// The packet-loss counter, as the layouts with a 32-bit sequence number keep it.
// The members loss_start_sequence, loss_last_sequence, loss_window_lost and loss_window_start_us of a parser
// are start_sequence ... window_start_us here.
struct LossStatistics {
  std::uint32_t current_sequence = 0;
  std::int32_t total_packets = 0;  // grows by each forward step of the sequence
  std::uint32_t start_sequence = 0;
  std::uint32_t last_sequence = 0;  // highest sequence seen
  std::uint32_t window_lost = 0;
  std::uint32_t window_start_us = 0;
  std::uint64_t total_lost = 0;
  std::uint64_t reordered = 0;  // packets whose sequence stepped backwards (late or repeated)
};

template <typename PointT>
class GeneralParser {
 public:
  GeneralParser();
  virtual ~GeneralParser();  // prints "release general Parser\n"
  GeneralParser(const GeneralParser&) = delete;
  GeneralParser& operator=(const GeneralParser&) = delete;

  // Reads the whole file and hands it to LoadCorrectionString; prints what happened.
  virtual void LoadCorrectionFile(const std::string& path);
  // The angle-correction CSV: an optional "EEFF" delimiter line, a header line, then lines of laser id (from 1),
  // elevation and azimuth offset in degrees. At most 512 data lines are kept.
  virtual int LoadCorrectionString(const std::uint8_t* data, std::size_t size);
  // Reads a header line and two-field lines without keeping them; the firetimes stay 0 (layouts with their own
  // firetime files override this).
  virtual void LoadFiretimesFile(const std::string& path);
  // Prints "load firetimes string\n"; 0.
  virtual int LoadFiretimesString(const std::uint8_t* data, std::size_t size);
  // Degrees: firetimes[laser] * speed * 6e-6 (0 for a laser outside the table).
  virtual double GetFiretimeCorrection(int laser, double speed);
  // Prints "get distance correction\n"; leaves the distance (metres) as it is.
  virtual void GetDistanceCorrection(double azimuth_degrees, double elevation_degrees, double& distance);
  virtual int DecodePacket(LidarDecodedPacket& out, const UdpPacket& pkt);
  // Decodes straight into the frame's raw arrays (only the 4.x layout does; the pipeline never calls it).
  virtual int DecodePacket(LidarDecodedFrame<PointT>& frame, const UdpPacket& pkt);
  virtual int ComputePoints(LidarDecodedFrame<PointT>& frame, const LidarDecodedPacket& pkt);
  virtual void SetFrameStart(float degrees);
  virtual void SetLossStatisticsOnly(bool loss_statistics_only);
  // The datagram's UDP sequence number, read without decoding it; false when its layout (or its flags) carries
  // none, or it is too short to hold one.
  virtual bool ReadSequence(const UdpPacket& pkt, std::uint32_t* sequence) const;

  // x, y, z in metres, then roll, pitch, yaw in radians, applied to every computed point.
  void SetTransform(const std::array<float, 6>& transform);
  void SetClock(MicrosClock clock);

  // The channels (lasers) the loaded angle correction describes, 0 without one (also for one that parsed but
  // holds none); the points of a channel beyond them are computed on uncorrected angles. An angle CSV describes
  // lasers 1 to n up to the first one no line gave a finite angle. The layouts with a correction of their own say
  // so for theirs.
  virtual std::size_t CorrectedChannels() const {
    return correction_loaded_ ? std::min({elevation_correction_.size(), azimuth_correction_.size(), described_lasers_})
                              : 0;
  }
  bool AngleCorrectionLoaded() const { return CorrectedChannels() != 0; }
  bool correction_loaded() const { return correction_loaded_; }
  bool firetimes_loaded() const { return firetimes_loaded_; }
  // The lasers the loaded firetimes describe, 0 without; a laser beyond them gets no firetime correction. The
  // base loader keeps no firetime (every one stays 0, correcting nothing): it describes every laser.
  virtual std::size_t FiretimeLasers() const { return firetimes_loaded_ ? kMaxCorrectionLasers : 0; }
  // No firetime correction from now on (until a firetime file loads).
  void DisableFiretimes() { firetimes_loaded_ = false; }
  const std::vector<double>& elevation_correction() const { return elevation_correction_; }
  const std::vector<double>& azimuth_correction() const { return azimuth_correction_; }
  const std::array<float, 6>& transform() const { return transform_; }
  float frame_start_azimuth() const { return frame_start_azimuth_; }
  bool loss_statistics_only() const { return loss_statistics_only_; }
  bool frame_detection_enabled() const { return frame_detection_enabled_; }
  std::uint16_t last_azimuth() const { return last_azimuth_; }
  std::uint16_t spin_speed() const { return spin_speed_; }
  const LossStatistics& loss_statistics() const { return loss_; }

 protected:
  // Messages of a correction-file loader.
  struct CorrectionFileMessages {
    const char* announce;    // printed first; nullptr: nothing
    const char* open_failed;
    const char* opened;      // nullptr: nothing
    const char* parse_failed;
    const char* parsed;
  };
  // The messages of the loaders of device correction tables (4.x and 7.2).
  static const CorrectionFileMessages kTableCorrectionMessages;
  // Reads `path` whole and hands its bytes to LoadCorrectionString, printing `messages` on the way.
  void LoadCorrectionFileWith(const std::string& path, const CorrectionFileMessages& messages);

  std::int64_t NowMicros() const { return clock_(); }
  // The loss counter on one packet's sequence number.
  void CountLoss(std::uint32_t sequence);

  // Whether the frame has room for the packet's points at its packet_index (a decoded packet from this parser
  // always fits a default frame; anything else is refused without writing).
  static bool FrameRangeFits(const LidarDecodedFrame<PointT>& frame, const LidarDecodedPacket& pkt);
  // After a packet's points: frame points_num += the packet's, then last_packet_index (a full fence).
  static void FinishPacket(LidarDecodedFrame<PointT>& frame, const LidarDecodedPacket& pkt);

  // The computation of the spinning layouts on the 0.01 degree tables: azimuth = the point's own, corrected by
  // the laser's entry when a correction is loaded (a laser the correction lacks counts 0), then the transform.
  int ComputeSpinningPoints(LidarDecodedFrame<PointT>& frame, const LidarDecodedPacket& pkt, double distance_unit);

  // The computation on the angles a decode stored (hundredths of a degree, corrections already applied): their
  // integer parts index the 0.01 degree tables, then the transform.
  int ComputeStoredAnglePoints(LidarDecodedFrame<PointT>& frame, const LidarDecodedPacket& pkt);

  // One point from a distance (metres) and table entries, then the transform.
  void StorePoint(PointT& point, double distance, float sin_elevation, float cos_elevation, float sin_azimuth,
                  float cos_azimuth, std::uint8_t reflectivity, std::uint16_t ring, double timestamp) const;
  // The same without the transform.
  static void StoreUntransformedPoint(PointT& point, double distance, float sin_elevation, float cos_elevation,
                                      float sin_azimuth, float cos_azimuth, std::uint8_t reflectivity,
                                      std::uint16_t ring, double timestamp);
  // A point without a position (its angle had no index, or its block lies in no mirror frame): x, y, z and
  // intensity 0, ring and timestamp kept.
  static void StoreZeroPoint(PointT& point, std::uint16_t ring, double timestamp);

  // The azimuths of one block's points: `azimuth`, plus GetFiretimeCorrection(laser, speed) x `firetime_scale`
  // when firetimes are loaded.
  void FillBlockAzimuths(LidarDecodedPacket& out, std::size_t block, std::size_t lasers, double azimuth,
                         double speed, double firetime_scale);
  // The blocks of a spinning layout: distances, reflectivities, each block's azimuth (with the firetime
  // correction, in hundredths of a degree) and the frame start on an azimuth drop of more than 3.00 degrees.
  void DecodeSpinningBlocks(const std::uint8_t* packet, const wire::BlockGeometry& geometry, std::size_t blocks,
                            std::size_t lasers, double speed, LidarDecodedPacket& out);

  // The blocks of a spinning layout whose decode applies the angle correction: each point's azimuth (block
  // azimuth + the laser's azimuth offset) and elevation (the laser's) in hundredths of a degree, a laser the
  // correction lacks counting 0, and the frame start on an azimuth drop of more than 3.00 degrees.
  void DecodeCorrectedBlocks(const std::uint8_t* packet, const wire::BlockGeometry& geometry, std::size_t blocks,
                             std::size_t lasers, LidarDecodedPacket& out);
  // The packet's place on the turn: the azimuths of its first and last block.
  static void SetBlockTurnPositions(const std::uint8_t* packet, const wire::BlockGeometry& geometry, std::size_t blocks,
                                    LidarDecodedPacket& out);

  // The frame's state and mode codes from the packet. Computing threads may store them at the same time (each
  // the same values of one frame), so the stores are atomic; readers read them after last_packet_index.
  static void StoreFrameCodes(LidarDecodedFrame<PointT>& frame, const LidarDecodedPacket& pkt) {
    __atomic_store_n(&frame.state_code, pkt.state_code, __ATOMIC_RELAXED);
    __atomic_store_n(&frame.mode_code, pkt.mode_code, __ATOMIC_RELAXED);
  }

  // Frame start of the spinning layouts: the azimuth dropped by more than 3.00 degrees.
  static bool AzimuthWrapped(std::uint16_t previous, std::uint16_t current) {
    return current < previous && previous - current > 300;
  }

  std::vector<double> elevation_correction_;  // degrees, one per laser
  std::vector<double> azimuth_correction_;
  const float* cos_table_;  // 36000 entries, shared
  const float* sin_table_;
  LossStatistics loss_;
  bool correction_loaded_ = false;
  std::size_t described_lasers_ = 0;  // of the angle CSV loaded (see CorrectedChannels)
  bool firetimes_loaded_ = false;
  std::uint16_t spin_speed_ = 0;  // revolutions per minute, from the last packet
  bool frame_detection_enabled_ = true;
  std::uint16_t last_azimuth_ = 0;  // azimuth of the last block decoded
  std::array<double, kMaxCorrectionLasers> firetimes_{};  // microseconds
  bool loss_statistics_only_ = false;
  std::array<float, 6> transform_{};
  float frame_start_azimuth_ = 359.0f;  // degrees

 private:
  MicrosClock clock_;
  std::array<float, 9> rotation_{1, 0, 0, 0, 1, 0, 0, 0, 1};  // row-major, from roll, pitch and yaw
};

extern template class GeneralParser<LidarPointXYZIRT>;

}  // namespace korva::lidar
