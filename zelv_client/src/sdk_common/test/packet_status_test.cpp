// Status packets: the printed text and the 192 fault bits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zelv_test_packets/packet_builder.h"
#include "zelvar/zelv_packet_api.h"
#include "zelvar/zelv_packet_utils.h"

namespace zelvar {
namespace {

namespace tp = test_packets;

// The full text of an all-zero status packet.
const char kZeroStatusText[] =
    "counters: point_data_packet_sent=0 point_sent=0 message_packet_sent=0 raw_data_read=0 total_frame=0 "
    "total_polygon_rotation=0 total_polygon_facet=0 power_up_time_in_second=0 process_up_time_in_second=0 "
    "lose_ptp_sync=0 bad_data[4]=0/0/0/0 data_drop[8]=0/0/0/0/0/0/0/0 signals[8]=0/0/0/0/0/0/0/0 "
    "latency_10us_average[6]=0/0/0/0/0/0 latency_10us_variation[6]=0/0/0/0/0/0 latency_10us_max[6]=0/0/0/0/0/0 "
    "big_latency_frame=0 bad_frame=0 big_gap_frame=0 small_gap_frame=0 cpu_percentage=0 mem_percentage=0 "
    "netstat_rx speed/drop/err=0kBps/0/0 netstat_tx speed/drop/err=0kBps/0/0 sys_cpu_percentage=0/0/0/0 "
    "motor[5]=0/0/0/0/0 galvo[5]=0/0/0/0/0 in_faults=0x0;"
    "sensor_readings: t_fpga=0 t_laser=0 t_adc=0 t_board=0 t_det=0/0/0/0 t_other=0/0/0 heater_ma=0 m_rpm=0 "
    "g_fpm=0 m_total=0 g_total=0 moisture=0/0 window_blockage=0/0 motor=0/0/0/0/0/0 galvo=0/0/0/0/0/0 "
    "laser=0/0/0/0/0/0 galvo_client=0x0/0 \n";

// The buffer is one byte longer than the size the printer is told, and it starts filled with '#',
// so a write one past the end shows up at buf[size]. The returned string stops at the first NUL,
// which means the printer must have terminated its text within size bytes.
std::string print(const ZelvStatusPacket* pkt, size_t size, int* result) {
  std::vector<char> buf(size + 1, '#');
  *result = ZelvDataPacketUtils::print_status_packet(pkt, buf.data(), size);
  EXPECT_EQ(buf[size], '#') << "nothing written past the buffer";
  return std::string(buf.data());
}

// The result is the text length without the terminator. sizeof of the literal counts its NUL,
// hence the - 1.
TEST(StatusPrintTest, ZeroPacketText) {
  const tp::Bytes packet = tp::make_status_packet();
  int result = 0;
  EXPECT_EQ(print(tp::as_status(packet), 4096, &result), kZeroStatusText);
  EXPECT_EQ(result, static_cast<int>(sizeof(kZeroStatusText) - 1));
}

// Puts a different value in each chosen field, so two fields printed in swapped places cannot go
// unnoticed. Array elements at the first and last index also show that the whole array is printed
// in index order.
TEST(StatusPrintTest, FieldsAppearInTableOrder) {
  tp::Bytes packet = tp::make_status_packet();
  ZelvStatusPacket* p = tp::as_status(packet);
  // The largest 64-bit value; a signed format would print -1 here.
  p->counters.point_data_packet_sent = 18446744073709551615ull;
  p->counters.raw_data_read = 4;
  p->counters.bad_data[3] = 44;
  p->counters.data_drop[7] = 88;
  p->counters.signals[0] = 8;
  p->counters.latency_10us_max[5] = 65535;
  // The packet groups these counters by kind and indexes them by direction, while the text groups
  // them by direction. Index 0 of the three arrays gives 100kBps/3/5 for rx, index 1 gives
  // 200kBps/4/6 for tx.
  p->counters.netstat_speed[0] = 100;  // rx
  p->counters.netstat_speed[1] = 200;  // tx
  p->counters.netstat_drop[0] = 3;
  p->counters.netstat_drop[1] = 4;
  p->counters.netstat_err[0] = 5;
  p->counters.netstat_err[1] = 6;
  p->counters.motor[4] = 15;
  p->counters.galvo[0] = 16;
  // Bit 58 is 4 * 14 + 2, so the hex text is a 4 followed by fourteen zeros.
  p->in_faults = uint64_t{1} << 58;
  p->in_faults_64 = 1;  // only the u64 at 70 is printed
  p->sensor_readings.t_fpga = -12;
  p->sensor_readings.t_other[2] = -3;
  p->sensor_readings.m_total = 123456789012ull;
  p->sensor_readings.galvo[5] = 9;
  p->sensor_readings.galvo_client[0] = 0x1234;
  p->sensor_readings.galvo_client[1] = 7;

  char buf[4096];
  const int n = zelv_lidar_print_status_packet(p, buf, sizeof(buf));
  const std::string text(buf);
  EXPECT_EQ(n, static_cast<int>(text.size()));
  for (const char* piece : {"counters: point_data_packet_sent=18446744073709551615 point_sent=0",
                            "raw_data_read=4 ", "bad_data[4]=0/0/0/44 ", "data_drop[8]=0/0/0/0/0/0/0/88 ",
                            "signals[8]=8/0/0/0/0/0/0/0 ", "latency_10us_max[6]=0/0/0/0/0/65535 ",
                            "netstat_rx speed/drop/err=100kBps/3/5 netstat_tx speed/drop/err=200kBps/4/6 ",
                            "motor[5]=0/0/0/0/15 galvo[5]=16/0/0/0/0 in_faults=0x400000000000000;sensor_readings: ",
                            "t_fpga=-12 ", "t_other=0/0/-3 ", "m_total=123456789012 ",
                            "galvo=0/0/0/0/0/9 laser=", "galvo_client=0x1234/7 \n"}) {
    EXPECT_NE(text.find(piece), std::string::npos) << piece;
  }
  // The expected ending is exactly 23 characters long, so this also proves that nothing follows
  // the newline.
  EXPECT_EQ(text.substr(text.size() - 23), "galvo_client=0x1234/7 \n");
}

// On a short buffer the result is the number of characters kept, size - 1, and not the full length
// that snprintf would report. The text is printed in two pieces, so the sizes sit on both sides of
// the seam between them as well as around the total length.
TEST(StatusPrintTest, TextCutToTheBuffer) {
  const tp::Bytes packet = tp::make_status_packet();
  const ZelvStatusPacket* p = tp::as_status(packet);
  const std::string full = kZeroStatusText;
  // The offset of the second piece equals the length of the first. A buffer of exactly this size
  // lacks room for the terminator, so it keeps one character less.
  const size_t first_piece = full.find("sensor_readings:");
  struct Case {
    size_t size;
    int result;
  };
  const std::vector<Case> cases = {
      {16, 15},                                                    // inside the first piece
      {first_piece, static_cast<int>(first_piece) - 1},            // first piece one byte short of its NUL
      {first_piece + 1, static_cast<int>(first_piece)},            // first piece fits; second has no room
      {first_piece + 10, static_cast<int>(first_piece) + 9},       // inside the second piece
      {full.size(), static_cast<int>(full.size()) - 1},            // one byte short
      {full.size() + 1, static_cast<int>(full.size())},            // exactly fits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    int result = 0;
    const std::string text = print(p, c.size, &result);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(text, full.substr(0, static_cast<size_t>(c.result)));
  }
  // Size 16 leaves 15 characters plus the NUL, which cuts the first field name after "point".
  int result = 0;
  EXPECT_EQ(print(p, 16, &result), "counters: point");
}

// A null buffer or a zero size gives -1, and with size 0 not even a terminator is written.
TEST(StatusPrintTest, NoBuffer) {
  const tp::Bytes packet = tp::make_status_packet();
  EXPECT_EQ(ZelvDataPacketUtils::print_status_packet(tp::as_status(packet), nullptr, 100), -1);
  char one = 'x';
  EXPECT_EQ(ZelvDataPacketUtils::print_status_packet(tp::as_status(packet), &one, 0), -1);
  EXPECT_EQ(one, 'x');
}

// Where each fault id lives in the packet bytes.
struct FaultBitCase {
  uint32_t id;
  size_t byte;
  unsigned bit;
};

// The ids run through four separate words: 0..63 in bytes 70..77, 64..95 in 78..81, 96..159 in
// 598..605 and 160..191 in 606..609. Inside a word the byte is start + offset / 8 and the bit is
// offset % 8. Id 159 has offset 63 from 96, so it is byte 598 + 7 = 605, bit 7. The table takes
// the first and last id of each word.
TEST(StatusFaultTest, FaultIdsMapToTheirBytes) {
  const std::vector<FaultBitCase> cases = {
      {0, 70, 0},    {7, 70, 7},    {57, 77, 1},   {58, 77, 2},   {63, 77, 7},   {64, 78, 0},
      {95, 81, 7},   {96, 598, 0},  {159, 605, 7}, {160, 606, 0}, {191, 609, 7},
  };
  for (const FaultBitCase& c : cases) {
    SCOPED_TRACE(c.id);
    tp::Bytes packet = tp::make_status_packet();
    packet[c.byte] = static_cast<uint8_t>(1u << c.bit);
    const ZelvStatusPacket* p = tp::as_status(packet);
    EXPECT_TRUE(ZelvDataPacketUtils::has_any_fault(p));
    EXPECT_TRUE(zelv_lidar_has_any_fault(p));
    // Runs past the last valid id, 191, so ids without a bit must read as false instead of
    // wrapping onto another word.
    for (uint32_t id = 0; id < 260; ++id) {
      EXPECT_EQ(ZelvDataPacketUtils::has_fault(p, id), id == c.id) << id;
    }
    EXPECT_TRUE(zelv_lidar_has_fault(p, c.id));

    // set_fault writes the same bit.
    tp::Bytes built = tp::make_status_packet();
    // One packet had its byte written directly and the other went through set_fault. Both are
    // resealed before the comparison, so any remaining difference comes from the way the bit was
    // set.
    ZelvDataPacketUtils::set_fault(tp::as_status(built), c.id, true);
    tp::reseal(built);
    tp::reseal(packet);
    EXPECT_EQ(built, packet);
    ZelvDataPacketUtils::set_fault(tp::as_status(built), c.id, false);
    EXPECT_FALSE(ZelvDataPacketUtils::has_any_fault(tp::as_status(built)));
  }
}

// Offsets 69 and 82 lie directly beside the first pair of words (70..81), and 597 and 610 beside
// the second pair (598..609). Offset 673 is the last byte of the packet.
TEST(StatusFaultTest, NoFaultOutsideTheFourWords) {
  tp::Bytes packet = tp::make_status_packet();
  EXPECT_FALSE(ZelvDataPacketUtils::has_any_fault(tp::as_status(packet)));
  // Bytes next to the fault words are not fault bits.
  for (size_t offset : {69u, 82u, 85u, 597u, 610u, 673u}) packet[offset] = 0xFF;
  EXPECT_FALSE(ZelvDataPacketUtils::has_any_fault(tp::as_status(packet)));
  EXPECT_FALSE(ZelvDataPacketUtils::has_fault(tp::as_status(packet), 192));
  ZelvDataPacketUtils::set_fault(tp::as_status(packet), 192, true);  // ignored
  EXPECT_FALSE(ZelvDataPacketUtils::has_any_fault(tp::as_status(packet)));
}

// The check uses the literal ids 57 and 58, which also pins the two named constants to those
// values. The builder's packet must pass check_status_packet with the faults already in it.
TEST(StatusFaultTest, BuilderSetsRequestedFaults) {
  tp::StatusSpec spec;
  spec.fault_ids = {kZelvFaultIdGalvoMirror, kZelvFaultIdMaxDistance, 191};
  const tp::Bytes packet = tp::make_status_packet(spec);
  EXPECT_TRUE(ZelvDataPacketUtils::check_status_packet(tp::as_status(packet), packet.size()));
  for (uint32_t id = 0; id < kZelvFaultIdCount; ++id) {
    EXPECT_EQ(ZelvDataPacketUtils::has_fault(tp::as_status(packet), id), id == 57 || id == 58 || id == 191) << id;
  }
}

}  // namespace
}  // namespace zelvar
