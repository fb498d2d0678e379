// Seeds of the korva_parsers fuzz target, built with the test packet and correction builders.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support/seed_files.h"
#include "korva_test_packets/correction_builders.h"
#include "korva_test_packets/packet_builders.h"

namespace tp = korva::lidar::test_packets;

namespace {
// Puts the byte `which` before the content, so one packet can serve several seeds: 4x and
// 4x_corrected differ only in that first byte, 2 or 3. Empty content still gives a one-byte seed.
std::vector<std::uint8_t> With(std::uint8_t which, const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> seed{which};
  seed.insert(seed.end(), bytes.begin(), bytes.end());
  return seed;
}
// Copies the text's characters as bytes, without a terminating null, and leaves the prefix to the
// overload above.
std::vector<std::uint8_t> With(std::uint8_t which, const std::string& text) {
  return With(which, std::vector<std::uint8_t>(text.begin(), text.end()));
}
// Writes the length as two bytes, low byte first, then the datagram: 1080 bytes (0x0438) give
// 0x38, 0x04. The cast drops all above 16 bits, so a datagram must stay below 65536 bytes for its
// length to match.
void AppendDatagram(std::vector<std::uint8_t>& seed, const std::vector<std::uint8_t>& datagram) {
  seed.push_back(static_cast<std::uint8_t>(datagram.size()));
  seed.push_back(static_cast<std::uint8_t>(datagram.size() >> 8));
  seed.insert(seed.end(), datagram.begin(), datagram.end());
}
// The laser count goes both into the spec and into the sweep, so the blocks always fit the packet
// they are built into.
tp::BlockPacketSpec Blocks(std::size_t lasers, std::size_t blocks, std::uint16_t start) {
  tp::BlockPacketSpec spec;
  spec.lasers = lasers;
  spec.blocks = tp::SweepBlocks(blocks, lasers, start, 25);
  spec.with_sequence = true;
  spec.sequence = 7;
  return spec;
}
}  // namespace

// Exits with 2 when no seed directory is given, otherwise with the result of Finish.
int main(int argc, char** argv) {
  const std::string dir = fuzz_support::SeedDirectory(argc, argv);
  if (dir.empty()) return 2;
  fuzz_support::SeedWriter seeds(dir);
  const auto p40 = tp::BuildSorrel40(Blocks(40, 10, 35900));
  const auto p64 = tp::BuildSorrel64(Blocks(64, 6, 100));
  const auto mirror = tp::Build4x(Blocks(128, 2, 9000));
  const auto x61 = tp::Build6_1(Blocks(32, 8, 500));
  tp::ColumnPacketSpec column;
  column.column = 10;
  column.channels.resize(64, {1500, 9});
  const auto f72 = tp::Build7_2(column);
  seeds.Write("sorrel40", With(0, p40));
  seeds.Write("sorrel64", With(1, p64));
  seeds.Write("4x", With(2, mirror));
  seeds.Write("4x_corrected", With(3, mirror));
  seeds.Write("6_1", With(4, x61));
  seeds.Write("7_2", With(5, f72));
  // Leading byte 6 marks a sequence of length-prefixed datagrams, here the same one three times.
  // The file name carries only the packet size, so packets need different sizes, across this loop
  // and the later one, to get separate files.
  for (const auto& first : {p40, p64, mirror, x61, f72}) {
    std::vector<std::uint8_t> sequence{6};
    AppendDatagram(sequence, first);
    AppendDatagram(sequence, first);
    AppendDatagram(sequence, first);
    seeds.Write("front_" + std::to_string(first.size()), sequence);
  }
  seeds.Write("angle_csv", With(7, tp::BuildAngleCorrectionCsv({{1, -15, 1.5}, {2, 1, 1}}, true)));
  tp::MirrorCorrectionSpec v5;
  v5.channels = 4;
  v5.mirror_frames = 2;
  v5.resolution = 2;
  // One start and one end entry for each of the two mirror_frames.
  v5.start_frames = {0, 100};
  v5.end_frames = {4608000, 9000000};
  seeds.Write("mirror_v5", With(8, tp::BuildMirrorCorrection(v5)));
  // Only minor changes; channels, resolution and frames carry over, and both files go out under
  // leading byte 8.
  v5.minor = 3;
  seeds.Write("mirror_v3", With(8, tp::BuildMirrorCorrection(v5)));
  tp::ColumnCorrectionSpec binary;
  binary.columns = 3;
  binary.channels = 4;
  // 3 columns times 4 channels make 12 azimuths; a change to either count has to change this one
  // too.
  binary.azimuths.assign(12, 100);
  seeds.Write("column_s16", With(9, tp::BuildColumnCorrection(binary)));
  binary.format = 1;
  seeds.Write("column_s32", With(9, tp::BuildColumnCorrection(binary)));
  // The text form shares leading byte 9 with both binary forms.
  seeds.Write("column_text", With(9, tp::BuildColumnCorrectionText({{1, 1, 2.5, -3}, {256, 384, 1, 1}})));
  seeds.Write("firetimes", With(10, std::string("laser,time\n1,0.5\n")));
  // 1.4, 2.4, 2.5, 3.1, 3.2 and their loaders.
  tp::BlockPacketSpec flagged = Blocks(32, 8, 35800);
  flagged.with_safety = true;
  flagged.state_code = 3;
  flagged.mode_code = 2;
  const auto l14 = tp::Build1_4(flagged);
  // Set after l14 is built, so only l32 has it; l32 also keeps the safety, state and mode settings
  // made above.
  flagged.four_byte_units = true;
  const auto l32 = tp::Build3_2(flagged);
  const auto l31 = tp::Build3_1(Blocks(64, 4, 200));
  tp::MirrorPacketSpec mirror_angles;
  mirror_angles.lasers = 64;
  mirror_angles.columns = 8;
  mirror_angles.frame_id = 3;
  mirror_angles.blocks.resize(4);
  for (auto& block : mirror_angles.blocks) {
    // Each of the 4 blocks gets 8 equal columns of 8 equal channels, 256 channel entries in all.
    block.columns.resize(8, {5120, -2560, std::vector<tp::ChannelSpec>(8, {3000, 20})});
  }
  const auto l24 = tp::Build2_4(mirror_angles);
  const auto l25 = tp::Build2_5(mirror_angles);
  seeds.Write("1_4", With(11, l14));
  seeds.Write("1_4_firetimes", With(12, l14));
  seeds.Write("2_4", With(13, l24));
  seeds.Write("2_4_corrected", With(14, l24));
  seeds.Write("2_5", With(15, l25));
  seeds.Write("3_1_corrected", With(16, l31));
  seeds.Write("3_2", With(17, l32));
  for (const auto& first : {l14, l24, l25, l31, l32}) {
    std::vector<std::uint8_t> sequence{6};
    AppendDatagram(sequence, first);
    AppendDatagram(sequence, first);
    seeds.Write("front_" + std::to_string(first.size()), sequence);
  }
  tp::FiretimeRow row;
  row.id = 1;
  row.values.fill(1000);
  seeds.Write("firetimes_1_4", With(18, tp::Build1_4Firetimes(500, {row})));
  tp::MirrorAngleCorrectionSpec binary_angles;
  binary_angles.channels = 4;
  binary_angles.resolution = 10;
  binary_angles.alpha = 15;
  // Four offsets, one for each of the 4 channels.
  binary_angles.azimuth_offsets = {1, 2, 3, 4};
  seeds.Write("mirror_angles_2_4", With(19, tp::BuildMirrorAngleCorrection(binary_angles)));
  seeds.Write("mirror_angles_csv", With(20, std::string("id,elevation,azimuth\n1,1.5,0\n2,-0.8,0\n3,0.45,0\n")));
  // The same table as for byte 19, now under 21, which the CSV form below uses as well.
  seeds.Write("mirror_angles_2_5", With(21, tp::BuildMirrorAngleCorrection(binary_angles)));
  seeds.Write("mirror_angles_2_5_csv", With(21, tp::BuildAngleCorrectionCsv({{1, 1.5, 0}, {2, -0.8, 0.2}}, true)));
  // The two rows differ in length, two values and one, so the builder also meets a shorter row.
  seeds.Write("firetimes_3_2", With(22, tp::Build3_2Firetimes({{1.0f, 2.0f}, {3.0f}}, 128)));
  return seeds.Finish();
}
