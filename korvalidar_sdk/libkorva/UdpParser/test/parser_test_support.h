// Small helpers of the parser tests: datagrams from bytes, a small frame, captured standard output.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "korva/lidar/general_parser.h"
#include "korva/lidar/lidar_decoded_frame.h"
#include "korva/lidar/lidar_decoded_packet.h"
#include "korva/lidar/lidar_point.h"
#include "korva/lidar/udp_packet.h"
#include "test_support/captured_output.h"

namespace korva::lidar::test_packets {}

namespace korva::lidar::parser_test {

namespace tp = ::korva::lidar::test_packets;
using Point = LidarPointXYZIRT;
using Frame = LidarDecodedFrame<LidarPointXYZIRT>;

inline UdpPacket Datagram(const std::vector<std::uint8_t>& bytes) {
  return UdpPacket(bytes.data(), static_cast<int>(bytes.size()));
}
inline UdpPacket Datagram(const std::string& text) {
  return UdpPacket(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<int>(text.size()));
}

// A timeout marker as the receive thread pushes it: 1180 bytes, the last datagram's bytes, the flag set.
inline UdpPacket TimeoutMarker(const std::vector<std::uint8_t>& last_datagram) {
  UdpPacket pkt = Datagram(last_datagram);
  pkt.packet_len = kTimeoutMarkerLength;
  pkt.is_timeout = 1;
  return pkt;
}

// Decodes `bytes` into a packet that held points: the datagram must be refused and leave no points, blocks or
// frame start behind.
inline void ExpectRefusedWithCountsCleared(GeneralParser<Point>& parser, const std::vector<std::uint8_t>& bytes,
                                           const std::string& what) {
  LidarDecodedPacket out{};
  out.points_num = 9;
  out.block_num = 9;
  out.scan_complete = 1;
  EXPECT_EQ(parser.DecodePacket(out, Datagram(bytes)), -1) << what;
  EXPECT_EQ(out.points_num, 0u) << what;
  EXPECT_EQ(out.block_num, 0) << what;
  EXPECT_EQ(out.scan_complete, 0) << what;
}

inline const std::uint8_t* Bytes(const std::string& text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Standard output of everything between Start() and Stop().
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    test_support::CaptureStdout();
  }
  ~StdoutCapture() {
    if (!stopped_) Stop();
  }
  std::string Stop() {
    std::fflush(stdout);
    stopped_ = true;
    return test_support::CapturedStdout();
  }

 private:
  bool stopped_ = false;
};

}  // namespace korva::lidar::parser_test
