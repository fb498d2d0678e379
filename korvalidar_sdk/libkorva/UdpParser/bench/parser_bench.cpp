// Decode plus point computation of one layout on one core, as the pipeline does them: every datagram of a
// synthetic scan decoded, then computed into a full-size frame at its packet index. Reports packets/s and
// points/s (the target is 20.48 M points/s).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "korva/lidar/lidar_decoded_frame.h"
#include "korva_test_packets/correction_builders.h"
#include "korva_test_packets/scan_builder.h"
#include "test_support/benchmark_main.h"
#include "udp1_4_parser.h"
#include "udp2_x_parser.h"
#include "udp3_x_parser.h"
#include "udp4_3_parser.h"
#include "udp7_2_parser.h"
#include "udp_p40_parser.h"

namespace {

using namespace korva::lidar;
namespace tp = korva::lidar::test_packets;
using Point = LidarPointXYZIRT;

// Builds the whole scan before timing starts, so the cost of generating packets stays out of the
// measured loop.
std::vector<UdpPacket> Datagrams(const tp::ScanSpec& spec) {
  std::vector<UdpPacket> datagrams;
  for (const tp::ScanPacket& packet : tp::BuildScan(spec)) {
    datagrams.emplace_back(packet.bytes.data(), static_cast<int>(packet.bytes.size()));
  }
  return datagrams;
}

// Drives every case below. It sets only the transform, so a case must load its correction and any
// firetimes first. The datagram list must not be empty, because the first pass reads an element
// before any size is compared.
void Run(benchmark::State& state, GeneralParser<Point>& parser, const std::vector<UdpPacket>& datagrams) {
  // One frame as the pipeline keeps it (2,048,000 points); the transform is applied as configured in a vehicle.
  static LidarDecodedFrame<Point> frame;
  // Shifts along x, y and z come first, then three angles in radians; 1.57 is about a quarter
  // turn. StorePoint rotates and shifts each point it writes by these values.
  parser.SetTransform({0.5f, -0.2f, 1.6f, 0.01f, -0.02f, 1.57f});
  LidarDecodedPacket decoded{};
  std::size_t next = 0;
  std::int32_t packet_index = 0;
  std::uint64_t packets = 0;
  std::uint64_t points = 0;
  // One iteration is one datagram, so the reported time per iteration is the time per packet.
  for (auto _ : state) {
    // A datagram whose decode returns non-zero is not computed and takes no packet index. It still
    // counts as a packet below, which lowers points/packet.
    if (parser.DecodePacket(decoded, datagrams[next]) == 0) {
      // The packet index chooses the slice of the frame that receives the points: with 256 points
      // per packet, index 2 starts at point 512.
      decoded.packet_index = packet_index;
      parser.ComputePoints(frame, decoded);
      points += decoded.points_num;
      // The index goes back to 0 before kFramePacketCapacity itself is ever used, so it stays
      // within the packets one frame is meant to hold.
      if (++packet_index == static_cast<std::int32_t>(kFramePacketCapacity)) {
        packet_index = 0;
        frame.Reset();
      }
    }
    ++packets;
    // The scan is replayed from its first datagram for as long as the benchmark library asks for
    // iterations.
    if (++next == datagrams.size()) next = 0;
  }
  // Makes the frame's contents count as used, so the compiler cannot drop the point writes as dead
  // stores.
  benchmark::DoNotOptimize(frame.points[0]);
  // kIsRate has the library divide the total by the elapsed time of the run.
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  state.counters["points/s"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsRate);
  // A plain average over the run, not a rate.
  state.counters["points/packet"] = static_cast<double>(points) / static_cast<double>(packets);
}

void BM_Sorrel40(benchmark::State& state) {
  tp::ScanSpec spec;
  spec.layout = tp::ScanLayout::kSorrel40;
  spec.frames = 3;
  const auto datagrams = Datagrams(spec);
  UdpP40Parser<Point> parser;
  const std::string csv = [] {
    std::vector<tp::AngleRow> rows;
    // Ids start at 1 and rise by 1, as the CSV parser expects of data lines. Laser 1 gets
    // elevation -15.4 and azimuth offset -0.3, laser 40 gets 8.0 and -1.0.
    for (int id = 1; id <= 40; ++id) rows.push_back({id, -16.0 + id * 0.6, (id % 4) * 0.7 - 1.0});
    return tp::BuildAngleCorrectionCsv(rows);
  }();
  parser.LoadCorrectionString(reinterpret_cast<const std::uint8_t*>(csv.data()), csv.size());
  Run(state, parser, datagrams);
}

// Exercises a mirror correction that has, besides one offset pair per channel, 180 small
// adjustments per channel for each angle.
void BM_4x_v5Correction(benchmark::State& state) {
  tp::ScanSpec spec;
  spec.layout = tp::ScanLayout::k4_3;
  spec.frames = 3;
  spec.lasers = 128;
  spec.blocks = 2;
  spec.azimuth_step = 20;
  const auto datagrams = Datagrams(spec);
  Udp4_3Parser<Point> parser;
  tp::MirrorCorrectionSpec correction;
  correction.channels = 128;
  correction.mirror_frames = 3;
  correction.resolution = 1;
  // Three mirror frames start at 0, 3072000 and 6144000. Three such strides make 9216000, the size
  // of the fine angle table, so the frames split one turn evenly. Each ends 172000 steps before
  // the next start.
  for (int f = 0; f < 3; ++f) {
    correction.start_frames.push_back(f * 3072000);
    correction.end_frames.push_back(f * 3072000 + 2900000);
  }
  for (int c = 0; c < 128; ++c) {
    // Azimuth offsets repeat every 8 channels, from -10000 to 7920; elevation offsets rise from
    // -327680 for channel 0 to 322560 for channel 127.
    correction.azimuth_offsets.push_back((c % 8) * 2560 - 10000);
    correction.elevation_offsets.push_back((c - 64) * 5120);
    // Adjustments are appended channel by channel, so entry x of channel c lies at c * 180 + x,
    // and each table ends with 23040 entries.
    for (int x = 0; x < 180; ++x) {
      // The remainders keep the values within -10 to 10 here and -7 to 7 for elevation, so the
      // casts to int8_t lose nothing.
      correction.azimuth_adjust.push_back(static_cast<std::int8_t>((x + c) % 21 - 10));
      correction.elevation_adjust.push_back(static_cast<std::int8_t>((x * 3 + c) % 15 - 7));
    }
  }
  const tp::Bytes bytes = tp::BuildMirrorCorrection(correction);
  parser.LoadCorrectionString(bytes.data(), bytes.size());
  Run(state, parser, datagrams);
}

void BM_7_2(benchmark::State& state) {
  tp::ScanSpec spec;
  spec.layout = tp::ScanLayout::k7_2;
  spec.frames = 2;
  spec.lasers = 128;
  spec.columns = 384;
  const auto datagrams = Datagrams(spec);
  Udp7_2Parser<Point> parser;
  tp::ColumnCorrectionSpec correction;
  correction.format = 1;
  correction.columns = 255;
  correction.channels = 128;
  correction.resolution = 1;
  // Both tables are filled column by column: channel ch of column col lies at col * 128 + ch,
  // 32640 entries in all.
  for (int col = 0; col < 255; ++col) {
    for (int ch = 0; ch < 128; ++ch) {
      // Azimuths run from -6000 at the first entry to 254 * 47 - 6000 + 127 = 6065 at the last;
      // elevations run from -1280 to 1260 within each column.
      correction.azimuths.push_back(col * 47 - 6000 + ch);
      correction.elevations.push_back(ch * 20 - 1280);
    }
  }
  const tp::Bytes bytes = tp::BuildColumnCorrection(correction);
  parser.LoadCorrectionString(bytes.data(), bytes.size());
  Run(state, parser, datagrams);
}

// An angle correction of `lasers` lasers, as the spinning layouts load it.
std::string AngleCorrection(int lasers) {
  std::vector<tp::AngleRow> rows;
  // Laser 1 gets elevation -15.75 and laser 128 gets 16.0. The azimuth offsets repeat every four
  // lasers: -0.3, 0.4, 1.1, -1.0.
  for (int id = 1; id <= lasers; ++id) rows.push_back({id, -16.0 + id * 0.25, (id % 4) * 0.7 - 1.0});
  return tp::BuildAngleCorrectionCsv(rows);
}

void LoadAngleCorrection(GeneralParser<Point>& parser, int lasers) {
  const std::string csv = AngleCorrection(lasers);
  parser.LoadCorrectionString(reinterpret_cast<const std::uint8_t*>(csv.data()), csv.size());
}

// 1.4: 128 lasers, 2 blocks, with the angle correction and a firetime table (mode 0).
void BM_1_4(benchmark::State& state) {
  tp::ScanSpec spec;
  spec.layout = tp::ScanLayout::k1_4;
  spec.frames = 3;
  const auto datagrams = Datagrams(spec);
  Udp1_4Parser<Point> parser;
  LoadAngleCorrection(parser, 128);
  std::vector<tp::FiretimeRow> rows;
  for (long long id = 1; id <= 128; ++id) {
    tp::FiretimeRow row;
    row.id = id;
    // Each value depends on both laser and column: laser 1 starts 513, 613 and laser 128 starts
    // 2164, 2264.
    for (std::size_t i = 0; i < row.values.size(); ++i) row.values[i] = 500 + 13 * id + 100 * static_cast<long long>(i);
    rows.push_back(row);
  }
  const std::string firetimes = tp::Build1_4Firetimes(2000, rows);
  parser.LoadFiretimeText(reinterpret_cast<const std::uint8_t*>(firetimes.data()), firetimes.size());
  Run(state, parser, datagrams);
}

// 2.4 and 2.5: 64 channels in 8 columns, 4 blocks, with a mirror correction of 64 channels.
template <typename Parser>
void BM_2_x(benchmark::State& state, tp::ScanLayout layout) {
  tp::ScanSpec spec;
  spec.layout = layout;
  spec.frames = 3;
  spec.frame_packets = 200;
  const auto datagrams = Datagrams(spec);
  Parser parser;
  const tp::Bytes bytes = tp::BuildMirrorAngleCorrection(tp::SampleMirrorAngleCorrection(64));
  parser.LoadCorrectionString(bytes.data(), bytes.size());  // prints every channel, before the table
  Run(state, parser, datagrams);
}
// These wrappers fix the parser type and layout, because BENCHMARK registers a function that takes
// only the state.
void BM_2_4(benchmark::State& state) { BM_2_x<Udp2_4Parser<Point>>(state, tp::ScanLayout::k2_4); }
void BM_2_5(benchmark::State& state) { BM_2_x<Udp2_5Parser<Point>>(state, tp::ScanLayout::k2_5); }

// 3.1 (64 lasers, 4 blocks) and 3.2 (128 lasers, 2 blocks, every flag) with the angle correction at decode.
template <typename Parser>
void BM_3_x(benchmark::State& state, tp::ScanLayout layout, int lasers) {
  tp::ScanSpec spec;
  spec.layout = layout;
  spec.frames = 3;
  const auto datagrams = Datagrams(spec);
  Parser parser;
  // The laser count has to match the layout: lasers past the end of the correction would get no
  // angles from it.
  LoadAngleCorrection(parser, lasers);
  Run(state, parser, datagrams);
}
void BM_3_1(benchmark::State& state) { BM_3_x<Udp3_1Parser<Point>>(state, tp::ScanLayout::k3_1, 64); }
void BM_3_2(benchmark::State& state) { BM_3_x<Udp3_2Parser<Point>>(state, tp::ScanLayout::k3_2, 128); }

BENCHMARK(BM_Sorrel40);
BENCHMARK(BM_1_4);
BENCHMARK(BM_2_4);
BENCHMARK(BM_2_5);
BENCHMARK(BM_3_1);
BENCHMARK(BM_3_2);
BENCHMARK(BM_4x_v5Correction);
BENCHMARK(BM_7_2);

constexpr const char* kUsage =
    "usage: korva_parser_bench [Google Benchmark options]\n"
    "  Decode plus point computation of each layout on one core, as the pipeline does them: every datagram of a\n"
    "  synthetic scan decoded, then computed into a full-size frame at its packet index; packets/s and points/s (the\n"
    "  target is 20.48 M points/s; --benchmark_counters_tabular=true sets them out in columns). Exits 1 when a case\n"
    "  failed.\n";

}  // namespace

FE_BENCHMARK_MAIN(kUsage)
