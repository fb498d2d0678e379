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

enum class ScanLayout { kSorrel40, kSorrel64, k4_1, k4_3, k6_1, k7_2 };

// "sorrel40", "sorrel64", "4.1", "4.3", "6.1", "7.2".
const char* ScanLayoutName(ScanLayout layout);
bool ParseScanLayout(const std::string& name, ScanLayout* layout);

// How 4.x mirror frames end: a jump of the block azimuth to the next frame's start, or a pause in the stream
// (the frames then end 76.25 degrees after their start, where a timeout marker closes them).
enum class MirrorBoundary { kJump, kPause };

struct ScanSpec {
  ScanLayout layout = ScanLayout::kSorrel40;
  std::size_t frames = 2;           // complete frames after the first partial one
  std::size_t lasers = 0;           // 0: the layout's default (Sorrel40 always 40)
  std::size_t blocks = 0;           // per datagram; 0: the layout's default (7.2: always 1)
  std::uint16_t azimuth_step = 20;  // hundredths of a degree per block (spinning layouts and 4.x)
  std::uint16_t start_azimuth = 35000;
  std::size_t columns = 64;         // 7.2: columns per frame
  MirrorBoundary mirror_boundary = MirrorBoundary::kJump;
  std::uint64_t start_time_us = 1704164645000000;  // the first datagram's sensor time
  std::uint32_t period_us = 100;                   // sensor time between datagrams
};

struct ExpectedPoint {
  std::uint16_t ring = 0;
  double distance = 0;   // metres
  double azimuth = 0;    // degrees (4.x: the fine azimuth); without any correction
  double elevation = 0;  // degrees
  float intensity = 0;
};

struct ScanPacket {
  Bytes bytes;
  bool starts_frame = false;  // the first datagram of a frame (never the first datagram of the scan)
  bool pause_before = false;  // 4.x with pauses: the stream pauses before this datagram
  std::uint64_t sensor_time_us = 0;
  std::vector<ExpectedPoint> points;  // in point order: block by block, channel by channel
};

// The scan's datagrams in sending order.
std::vector<ScanPacket> BuildScan(const ScanSpec& spec);

// A 4.x version-5 correction whose mirror frames are those of a scan with pauses (resolution 1, no offsets).
Bytes PauseScanCorrection();

}  // namespace korva::lidar::test_packets
