// Synthetic scans of the packet layouts: the datagrams a LiDAR would send for a few frames, each with the points
// and frame start it stands for, worked out from the scan's own geometry (not by a parser). The emulator sends
// them; tests rebuild the same scan to check what a parser made of the datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "korva_test_packets/packet_builders.h"

namespace korva::lidar::test_packets {

enum class ScanLayout { kSorrel40, kSorrel64, k1_4, k2_4, k2_5, k3_1, k3_2, k4_1, k4_3, k6_1, k7_2 };

// "sorrel40", "sorrel64", "1.4", "2.4", "2.5", "3.1", "3.2", "4.1", "4.3", "6.1", "7.2".
const char* ScanLayoutName(ScanLayout layout);
bool ParseScanLayout(const std::string& name, ScanLayout* layout);

// How 4.x mirror frames end: a jump of the block azimuth to the next frame's start, or a pause in the stream
// (the frames then end 76.25 degrees after their start, where a timeout marker closes them).
enum class MirrorBoundary { kJump, kPause };

struct ScanSpec {
  ScanLayout layout = ScanLayout::kSorrel40;
  std::size_t frames = 2;           // complete frames after the first partial one
  std::size_t lasers = 0;           // 0: the layout's default (Sorrel40 always 40)
  std::size_t blocks = 0;           // per datagram; 0: the layout's default (7.2: always 1; 1.4: at most 8)
  std::size_t mirror_columns = 0;   // 2.x: columns per block (dividing the lasers); 0: the layout's default
  std::size_t frame_packets = 40;   // 2.x: datagrams per frame
  std::uint16_t azimuth_step = 20;  // hundredths of a degree per block (spinning layouts and 4.x)
  std::uint16_t start_azimuth = 35000;
  std::size_t columns = 64;         // 7.2: columns per frame
  MirrorBoundary mirror_boundary = MirrorBoundary::kJump;
  std::uint64_t start_time_us = 1704164645000000;  // the first datagram's sensor time
  // Revolutions per minute, as the block layouts' datagrams carry it; a turn of the sensor's time is
  // 60,000,000 / spin_rpm microseconds.
  std::int16_t spin_rpm = 600;
  // Sensor time between datagrams, microseconds; 0: as the spin has it. Then a datagram's time is where its first
  // block lies on the turns swept since the first (spinning layouts and 4.x, jumps and pauses included), or for
  // 2.x and 7.2 (no azimuth) where it lies in its frame, one frame a turn: one turn's datagrams span one turn
  // whatever the step, the blocks or the rate they are sent at.
  std::uint32_t period_us = 0;
};

struct ExpectedPoint {
  std::uint16_t ring = 0;
  double distance = 0;   // metres
  // The point's direction without any correction, in degrees: the block azimuth (4.x: the fine azimuth) and
  // elevation 0 for the spinning and 4.x layouts; for 2.x the optical model with all offsets 0, that is the
  // column's azimuth + 90 and its elevation (on a 0.25 degree grid, so the 0.01 degree tables hold them).
  double azimuth = 0;
  double elevation = 0;
  float intensity = 0;
};

struct ScanPacket {
  Bytes bytes;
  bool starts_frame = false;  // the first datagram of a frame (never the first datagram of the scan)
  bool pause_before = false;  // 4.x with pauses: the stream pauses before this datagram
  std::uint64_t sensor_time_us = 0;
  std::vector<ExpectedPoint> points;  // in point order: block by block, channel by channel
  bool numbered = false;  // carries a UDP sequence number (its last 4 bytes): the datagram's index + 1
};

// Gives a numbered datagram another sequence number (a scan sent again goes on counting); nothing for another.
void Renumber(ScanPacket& packet, std::uint32_t sequence);

// Frame starts are those a receiver sees: datagram 0 only selects its parser. 1.4 frames start at the first
// block at or beyond 359.00 degrees after a wrap (the first such block of the stream too), 2.x frames with a new
// frame id (the first, partial frame has id 0), the other spinning layouts at the wrap.

// False, with the reason, for a spec the layout cannot carry (1.4: more than 8 blocks; 2.x: columns that do not
// divide the lasers).
bool ScanSpecFits(const ScanSpec& spec, std::string* reason);

// The scan's datagrams in sending order (ScanSpecFits holds).
std::vector<ScanPacket> BuildScan(const ScanSpec& spec);

// A 4.x version-5 correction whose mirror frames are those of a scan with pauses (resolution 1, no offsets).
Bytes PauseScanCorrection();

}  // namespace korva::lidar::test_packets
