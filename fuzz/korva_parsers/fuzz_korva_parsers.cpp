// Fuzz target of the Korva parsers. The first byte says what the rest is:
//   0 Sorrel40, 1 Sorrel64, 2 4.x, 3 4.x with a version-5 correction loaded, 4 6.1, 5 7.2: one datagram, decoded
//     as a datagram and as a timeout marker, then computed;
//   6: datagrams for the parser front, each after a 2-byte little-endian length: the first recognised one selects
//     the parser, every later one is decoded and computed;
//   7 angle-correction CSV, 8 4.x correction, 9 7.2 correction, 10 firetimes: loaded over a good correction, then
//     a datagram of the layout is decoded and computed with whatever was kept.
// Fresh parsers for every input, so nothing carries over from one input to the next.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "fuzz_support/check.h"
#include "korva/lidar/driver_settings.h"
#include "korva/lidar/udp_parser.h"
#include "korva_test_packets/correction_builders.h"
#include "korva_test_packets/packet_builders.h"
#include "angle_tables.h"
#include "udp4_3_parser.h"
#include "udp6_1_parser.h"
#include "udp7_2_parser.h"
#include "udp_p40_parser.h"
#include "udp_p64_parser.h"

namespace {

using namespace korva::lidar;
namespace tp = korva::lidar::test_packets;
using Point = LidarPointXYZIRT;
using Parser = GeneralParser<Point>;
using Frame = LidarDecodedFrame<Point>;

Frame& SmallFrame() {
  static Frame frame(kMaxPointsPerPacket, 1);
  return frame;
}

// A decoded packet from any parser keeps within its arrays and computes into finite points.
void CheckDecodedAndCompute(Parser& parser, LidarDecodedPacket& out) {
  FUZZ_CHECK(out.points_num <= kMaxPointsPerPacket);
  FUZZ_CHECK(static_cast<std::size_t>(out.block_num) * out.laser_num == out.points_num);
  Frame& frame = SmallFrame();
  frame.Reset();
  out.packet_index = 0;
  FUZZ_CHECK(parser.ComputePoints(frame, out) == 0);
  FUZZ_CHECK(frame.points_num.load() == out.points_num);
  for (std::uint32_t i = 0; i < out.points_num; ++i) {
    const Point& p = frame.points[i];
    FUZZ_CHECK(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
    FUZZ_CHECK(p.ring < out.laser_num);
  }
}

void DecodeOne(Parser& parser, const UdpPacket& pkt) {
  LidarDecodedPacket out{};
  if (parser.DecodePacket(out, pkt) == 0) CheckDecodedAndCompute(parser, out);
}

std::unique_ptr<Parser> MakeLayout(std::uint8_t which) {
  switch (which) {
    case 0: return std::make_unique<UdpP40Parser<Point>>();
    case 1: return std::make_unique<UdpP64Parser<Point>>();
    case 2:
    case 3: return std::make_unique<Udp4_3Parser<Point>>();
    case 4: return std::make_unique<Udp6_1Parser<Point>>();
    default: return std::make_unique<Udp7_2Parser<Point>>();
  }
}

tp::Bytes MirrorCorrection() {
  tp::MirrorCorrectionSpec spec;
  spec.channels = 128;
  spec.mirror_frames = 3;
  spec.resolution = 1;
  spec.start_frames = {0, 3072000, 6144000};
  spec.end_frames = {3072000, 6144000, 9215999};
  spec.azimuth_adjust.assign(128 * 180, 3);
  spec.elevation_adjust.assign(128 * 180, -3);
  return tp::BuildMirrorCorrection(spec);
}

void LayoutDatagram(std::uint8_t which, const std::uint8_t* data, std::size_t size) {
  if (size > kUdpPacketBufferSize) return;
  auto parser = MakeLayout(which);
  if (which == 3) {
    const tp::Bytes correction = MirrorCorrection();
    FUZZ_CHECK(parser->LoadCorrectionString(correction.data(), correction.size()) == 0);
  }
  UdpPacket pkt(data, static_cast<int>(size));
  DecodeOne(*parser, pkt);
  // The same bytes as a timeout marker: only the 4.x layout may take one, and then without points.
  pkt.is_timeout = 1;
  pkt.packet_len = kTimeoutMarkerLength;
  LidarDecodedPacket out{};
  const int result = parser->DecodePacket(out, pkt);
  if (which == 2 || which == 3) {
    FUZZ_CHECK(result == -1 || (result == 0 && out.points_num == 0 && out.scan_complete == 1));
  } else {
    FUZZ_CHECK(result == -1);
  }
  // The 4.x direct-to-frame decode of the same datagram.
  if (which == 2) {
    Frame& frame = SmallFrame();
    frame.Reset();
    frame.packet_num = 0;
    pkt.is_timeout = 0;
    pkt.packet_len = static_cast<std::uint16_t>(size);
    if (parser->DecodePacket(frame, pkt) == 0) FUZZ_CHECK(frame.points_num.load() <= kMaxPointsPerPacket);
  }
}

void FrontSequence(const std::uint8_t* data, std::size_t size) {
  UdpParser<Point> front;
  front.SetPlaybackMode(false, kSourceCapture);
  while (size >= 2) {
    const std::size_t length = data[0] | (static_cast<std::size_t>(data[1]) << 8);
    data += 2;
    size -= 2;
    if (length > size || length > kUdpPacketBufferSize) return;
    const bool had_parser = front.parser() != nullptr;
    Parser* before = front.parser();
    LidarDecodedPacket out{};
    const int result = front.DecodePacket(out, UdpPacket(data, static_cast<int>(length)));
    if (had_parser) {
      FUZZ_CHECK(front.parser() == before);  // never replaced
      if (result == 0 && out.points_num > 0) CheckDecodedAndCompute(*front.parser(), out);
    } else {
      FUZZ_CHECK(out.points_num == 0);  // the selecting datagram is not decoded
    }
    data += length;
    size -= length;
  }
}

bool SameMirrorTables(const korva::lidar::MirrorCorrection& a, const korva::lidar::MirrorCorrection& b) {
  return a.channels == b.channels && a.frames == b.frames && a.start_frame == b.start_frame &&
         a.end_frame == b.end_frame && a.azimuth_offset == b.azimuth_offset &&
         a.elevation_offset == b.elevation_offset && a.azimuth_adjust == b.azimuth_adjust &&
         a.elevation_adjust == b.elevation_adjust;
}

void Loader(std::uint8_t which, const std::uint8_t* data, std::size_t size) {
  // Each input is read from a heap copy of exactly its size, so a read past it is caught.
  const std::vector<std::uint8_t> input(data, data + size);
  if (which == 7 || which == 10) {
    UdpP40Parser<Point> parser;
    const std::string good = tp::BuildAngleCorrectionCsv({{1, -15, 1.5}, {2, 3, -2}});
    FUZZ_CHECK(parser.LoadCorrectionString(reinterpret_cast<const std::uint8_t*>(good.data()), good.size()) == 0);
    const auto before = parser.elevation_correction();
    if (which == 10) {
      FUZZ_CHECK(parser.LoadFiretimesString(input.data(), input.size()) == 0);
    } else if (parser.LoadCorrectionString(input.data(), input.size()) != 0) {
      FUZZ_CHECK(parser.elevation_correction() == before);
    } else {
      FUZZ_CHECK(parser.elevation_correction().size() <= kMaxCorrectionLasers);
    }
    tp::BlockPacketSpec spec;
    spec.lasers = 40;
    spec.blocks = tp::SweepBlocks(10, 40, 35900, 20);
    DecodeOne(parser, UdpPacket(tp::BuildSorrel40(spec).data(), 1262));
  } else if (which == 8) {
    Udp4_3Parser<Point> parser;
    const tp::Bytes good = MirrorCorrection();
    FUZZ_CHECK(parser.LoadCorrectionString(good.data(), good.size()) == 0);
    const korva::lidar::MirrorCorrection before = parser.correction();
    if (parser.LoadCorrectionString(input.data(), input.size()) != 0) {
      FUZZ_CHECK(SameMirrorTables(parser.correction(), before));
    }
    tp::BlockPacketSpec spec;
    spec.lasers = 128;
    spec.blocks = tp::SweepBlocks(4, 128, 100, 3000);
    const tp::Bytes bytes = tp::Build4x(spec);
    DecodeOne(parser, UdpPacket(bytes.data(), static_cast<int>(bytes.size())));
  } else {
    Udp7_2Parser<Point> parser;
    const std::vector<float> azimuths = parser.azimuth_table();
    const std::vector<float> elevations = parser.elevation_table();
    if (parser.LoadCorrectionString(input.data(), input.size()) != 0) {
      FUZZ_CHECK(parser.azimuth_table() == azimuths && parser.elevation_table() == elevations);
    }
    tp::ColumnPacketSpec spec;
    spec.column = 383;
    spec.channels.resize(255, {1000, 7});
    const tp::Bytes bytes = tp::Build7_2(spec);
    DecodeOne(parser, UdpPacket(bytes.data(), static_cast<int>(bytes.size())));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)FineAngleTable();  // built once, before the first input
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t which = data[0] % 11;
  if (which <= 5) {
    LayoutDatagram(which, data + 1, size - 1);
  } else if (which == 6) {
    FrontSequence(data + 1, size - 1);
  } else {
    Loader(which, data + 1, size - 1);
  }
  return 0;
}
