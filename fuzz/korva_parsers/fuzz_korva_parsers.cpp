// Fuzz target of the Korva parsers. The first byte says what the rest is:
//   0 Sorrel40, 1 Sorrel64, 2 4.x, 3 4.x with a version-5 correction loaded, 4 6.1, 5 7.2: one datagram, decoded
//     as a datagram and as a timeout marker, then computed;
//   6: datagrams for the parser front, each after a 2-byte little-endian length: the first recognised one selects
//     the parser, every later one is decoded and computed;
//   7 angle-correction CSV, 8 4.x correction, 9 7.2 correction, 10 firetimes: loaded over a good correction, then
//     a datagram of the layout is decoded and computed with whatever was kept;
//   11 1.4, 12 1.4 with a firetime table, 13 2.4, 14 2.4 with a mirror correction, 15 2.5, 16 3.1 with an angle
//     correction, 17 3.2: one datagram, as 0 to 5;
//   18 1.4 firetimes, 19 2.x binary mirror correction, 20 2.4 CSV, 21 2.5 correction (binary or CSV), 22 3.2
//     firetimes: loaded over a good one, then a datagram of the layout decoded and computed.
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
#include "udp1_4_parser.h"
#include "udp2_x_parser.h"
#include "udp3_x_parser.h"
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
    case 11:
    case 12: return std::make_unique<Udp1_4Parser<Point>>();
    case 13:
    case 14: return std::make_unique<Udp2_4Parser<Point>>();
    case 15: return std::make_unique<Udp2_5Parser<Point>>();
    case 16: return std::make_unique<Udp3_1Parser<Point>>();
    case 17: return std::make_unique<Udp3_2Parser<Point>>();
    default: return std::make_unique<Udp7_2Parser<Point>>();
  }
}

// Good tables of the layouts with their own corrections.
std::string Firetimes1_4Text() {
  std::vector<tp::FiretimeRow> rows;
  for (long long id = 1; id <= 128; ++id) {
    tp::FiretimeRow row;
    row.id = id;
    row.values.fill(1000 + id);
    rows.push_back(row);
  }
  return tp::Build1_4Firetimes(1000, rows);
}
tp::Bytes MirrorAngleBinary() { return tp::BuildMirrorAngleCorrection(tp::SampleMirrorAngleCorrection(64)); }
std::string ModeFiretimesText() {
  return tp::Build3_2Firetimes({std::vector<float>(128, 1.5f), std::vector<float>(128, 2.5f)});
}

// Loads the layout's good correction, quietly.
void LoadGoodCorrection(std::uint8_t which, Parser& parser) {
  if (which == 12) {
    const std::string text = Firetimes1_4Text();
    auto& p14 = static_cast<Udp1_4Parser<Point>&>(parser);
    p14.LoadFiretimeText(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    FUZZ_CHECK(p14.firetimes_loaded());
  } else if (which == 14) {
    const tp::Bytes bytes = MirrorAngleBinary();
    FUZZ_CHECK(parser.LoadCorrectionString(bytes.data(), bytes.size()) == 0);
  } else if (which == 16) {
    const std::string csv = tp::BuildAngleCorrectionCsv({{1, -15, 1.5}, {2, 3, -2}, {3, 1e30, 0}});
    FUZZ_CHECK(parser.LoadCorrectionString(reinterpret_cast<const std::uint8_t*>(csv.data()), csv.size()) == 0);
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
  LoadGoodCorrection(which, *parser);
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

bool SameMirrorAngles(const korva::lidar::MirrorAngleCorrection& a, const korva::lidar::MirrorAngleCorrection& b) {
  return a.header == b.header && a.azimuth_offsets == b.azimuth_offsets &&
         a.elevation_offsets == b.elevation_offsets;
}

// The loaders of 1.4, 2.4, 2.5 and 3.2: a refused input keeps the tables; then a datagram computes with them.
void LayoutLoader(std::uint8_t which, const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> input(data, data + size);
  tp::BlockPacketSpec blocks;
  blocks.lasers = 128;
  blocks.blocks = tp::SweepBlocks(4, 128, 35800, 90);
  blocks.mode_code = 3;
  for (std::size_t b = 0; b < 4; ++b) blocks.blocks[b].azimuth_state = static_cast<std::uint8_t>(b);
  if (which == 18) {
    Udp1_4Parser<Point> parser;
    LoadGoodCorrection(12, parser);
    const FiretimeTable1_4 before = parser.firetime_table();
    parser.LoadFiretimeText(input.data(), input.size());
    if (!parser.firetimes_loaded()) FUZZ_CHECK(parser.firetime_table().values == before.values);
    const tp::Bytes bytes = tp::Build1_4(blocks);
    DecodeOne(parser, UdpPacket(bytes.data(), static_cast<int>(bytes.size())));
  } else if (which == 19 || which == 21) {
    std::unique_ptr<Udp2xParser<Point>> parser;
    if (which == 19) {
      parser = std::make_unique<Udp2_4Parser<Point>>();
    } else {
      parser = std::make_unique<Udp2_5Parser<Point>>();
    }
    LoadGoodCorrection(14, *parser);
    const korva::lidar::MirrorAngleCorrection before = parser->mirror_correction();
    if (parser->LoadCorrectionString(input.data(), input.size()) != 0) {
      FUZZ_CHECK(SameMirrorAngles(parser->mirror_correction(), before));
    }
    tp::MirrorPacketSpec spec;
    spec.lasers = 128;
    spec.columns = 8;
    spec.blocks.resize(2);
    for (auto& block : spec.blocks) {
      block.columns.resize(8, {-20000, 16000, std::vector<tp::ChannelSpec>(16, {4000, 7})});
    }
    const tp::Bytes bytes = which == 19 ? tp::Build2_4(spec) : tp::Build2_5(spec);
    DecodeOne(*parser, UdpPacket(bytes.data(), static_cast<int>(bytes.size())));
  } else if (which == 20) {
    korva::lidar::MirrorAngleCorrection correction;
    (void)ParseMirrorAngleCsv(input.data(), input.size(), &correction);
  } else {
    Udp3_2Parser<Point> parser;
    const std::string good = ModeFiretimesText();
    FUZZ_CHECK(parser.LoadFiretimesString(reinterpret_cast<const std::uint8_t*>(good.data()), good.size()) == 0);
    const ModeFiretimes before = parser.mode_firetimes();
    if (parser.LoadFiretimesString(input.data(), input.size()) != 0) FUZZ_CHECK(parser.mode_firetimes() == before);
    blocks.four_byte_units = true;
    blocks.with_sequence = true;
    const tp::Bytes bytes = tp::Build3_2(blocks);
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
  const std::uint8_t which = data[0] % 23;
  if (which <= 5 || (which >= 11 && which <= 17)) {
    LayoutDatagram(which, data + 1, size - 1);
  } else if (which == 6) {
    FrontSequence(data + 1, size - 1);
  } else if (which <= 10) {
    Loader(which, data + 1, size - 1);
  } else {
    LayoutLoader(which, data + 1, size - 1);
  }
  return 0;
}
