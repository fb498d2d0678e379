// Worked examples of the codec with real frame bytes, through the named per-message and per-signal functions.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>

#include "can/codec.h"

namespace can {
namespace {

using Frame = std::array<std::uint8_t, 8>;

// --- 0x400 IMU_ORIGIN_GYRO: three big-endian 20-bit signals -----------------------------------------------------

TEST(ImuOriginGyro, PackLaysOutTheThreeTwentyBitValues) {
  // Three values of five hex digits each, 60 bits in all, which leaves only the upper half of byte
  // 5 unused.
  const imu_origin_gyro_t raw{0xABCDE, 0x12345, 0xFEDCB};
  Frame frame;
  // Starting from ones shows that packing writes the unused upper half of byte 5 as 0 and does not
  // leave it as it was.
  frame.fill(0xFF);
  ASSERT_EQ(PackFrame(frame.data(), raw, frame.size()), 8);
  const Frame expected{
      0xAB,  // x >> 12
      0xCD,  // (x >> 4) & 0xFF
      0xE1,  // (x << 4) & 0xF0 | (y >> 16) & 0x0F
      0x23,  // (y >> 8) & 0xFF
      0x45,  // y & 0xFF
      0x0F,  // (z >> 16) & 0x0F, upper half 0
      0xED,  // (z >> 8) & 0xFF
      0xCB,  // z & 0xFF
  };
  EXPECT_EQ(frame, expected);
}

TEST(ImuOriginGyro, UnpackIgnoresTheUpperHalfOfByteFive) {
  // Byte 5 is 0xFF where packing would write 0x0F. Without the mask the third value would come out
  // as 0xFFEDCB.
  const Frame frame{0xAB, 0xCD, 0xE1, 0x23, 0x45, 0xFF, 0xED, 0xCB};
  imu_origin_gyro_t raw{};
  ASSERT_EQ(UnpackFrame(raw, frame.data(), frame.size()), 0);
  EXPECT_EQ(raw.IMU_ORI_gyroX, 0xABCDEu);
  EXPECT_EQ(raw.IMU_ORI_gyroY, 0x12345u);
  EXPECT_EQ(raw.IMU_ORI_gyroZ, 0xFEDCBu);
}

TEST(ImuOriginGyro, ScalingAndRange) {
  namespace gyro_x = imu_origin_gyro::IMU_ORI_gyroX;
  EXPECT_EQ(gyro_x::DecodeSignal(0), -5.23598);
  // 1047196 x 0.00001 - 5.23598, with the rounding error of the double kept in the literal,
  // because EXPECT_EQ compares doubles exactly.
  EXPECT_EQ(gyro_x::DecodeSignal(1047196), 5.235980000000001);
  // Written as the product and then the offset, so that the expected value is rounded in the same
  // steps as the decoded one.
  EXPECT_EQ(imu_origin_gyro::IMU_ORI_gyroZ::DecodeSignal(523598), 523598 * 0.00001 + -5.23598);
  // (physical - (-5.23598)) / 0.00001, truncated: 1.0 -> 623597.99999999... -> 623597
  EXPECT_EQ(gyro_x::EncodeSignal(1.0), 623597u);
  // The offset itself is raw 0. For -6.0 the scaled value is about -76402, which is clamped to 0
  // and does not wrap.
  EXPECT_EQ(gyro_x::EncodeSignal(-5.23598), 0u);
  EXPECT_EQ(gyro_x::EncodeSignal(-6.0), 0u);
  // The limit is inclusive and lies below 1048575, the largest 20-bit value, so a raw value can
  // fit the field and still be out of range.
  EXPECT_TRUE(gyro_x::IsSignalInRange(1047196));
  EXPECT_FALSE(gyro_x::IsSignalInRange(1047197));
}

TEST(ImuBiasCorrectedAngrate, IsTheGyroTwinWithItsOwnOffsetAndMaximum) {
  namespace rate_x = imu_bias_corrected_angrate::IMU_BIAS_CORRECTED_angRateX;
  EXPECT_EQ(rate_x::DecodeSignal(0), -5.235987);
  EXPECT_TRUE(rate_x::IsSignalInRange(1047197));
  EXPECT_FALSE(rate_x::IsSignalInRange(1047198));
  // The same bytes as in the gyro test have to give the same three values, which shows that the
  // two layouts agree.
  const Frame frame{0xAB, 0xCD, 0xE1, 0x23, 0x45, 0xFF, 0xED, 0xCB};
  imu_bias_corrected_angrate_t raw{};
  ASSERT_EQ(UnpackFrame(raw, frame.data(), frame.size()), 0);
  EXPECT_EQ(raw.IMU_BIAS_CORRECTED_angRateX, 0xABCDEu);
  EXPECT_EQ(raw.IMU_BIAS_CORRECTED_angRateY, 0x12345u);
  EXPECT_EQ(raw.IMU_BIAS_CORRECTED_angRateZ, 0xFEDCBu);
}

// --- 0x411 INS_SOL_RESULT_COMMON: GPS week and second of week ----------------------------------------------------

TEST(InsSolResultCommon, WeekAndSecondOfWeek) {
  // Big-endian fields: 0x08 x 256 + 0x98 = 2048 + 152 = 2200, and 0x012C = 300.
  const Frame frame{0x08, 0x98,              // INS_gpsWeek 2200
                    0x00, 0x00, 0x01, 0x2C,  // INS_gpsSow 300
                    0x00, 0x00};
  ins_sol_result_common_t raw{};
  ASSERT_EQ(UnpackFrame(raw, frame.data(), frame.size()), 0);
  EXPECT_EQ(raw.INS_gpsWeek, 2200);
  EXPECT_EQ(raw.INS_gpsSow, 300u);
  EXPECT_EQ(ins_sol_result_common::INS_gpsWeek::DecodeSignal(raw.INS_gpsWeek), 2200.0);
  EXPECT_EQ(ins_sol_result_common::INS_gpsSow::DecodeSignal(raw.INS_gpsSow), 300.0);
  EXPECT_TRUE(ins_sol_result_common::INS_gpsSow::IsSignalInRange(604800000));
  EXPECT_FALSE(ins_sol_result_common::INS_gpsSow::IsSignalInRange(604800001));

  // Whole frames can be compared because the two bytes after the signals are zero in the source as
  // well.
  Frame packed{};
  ASSERT_EQ(PackFrame(packed.data(), raw, packed.size()), 8);
  EXPECT_EQ(packed, frame);
}

// --- 0xB1 VCU_Info_1: current_angle, 15 little-endian bits -------------------------------------------------------

TEST(VcuInfo1, CurrentAngleIsFifteenBitsBelowSesEnSts) {
  const Frame frame{0x34, 0x92, 0, 0, 0, 0, 0, 0};  // b0 | (b1 & 0x7F) << 8 = 0x1234; bit 7 of b1 = ses_en_sts
  vcu_info_1_t raw{};
  ASSERT_EQ(UnpackFrame(raw, frame.data(), frame.size()), 0);
  EXPECT_EQ(raw.current_angle, 0x1234);
  EXPECT_EQ(raw.ses_en_sts, 1);
  // Stays 0 although its frame has ses_en_sts set, so the flag bit does not leak into this member.
  EXPECT_EQ(raw.motor_en_sts, 0);
  // 0x1234 is 4660, so this is 466 - 700 = -234, the value that the next check encodes back.
  EXPECT_EQ(vcu_info_1::current_angle::DecodeSignal(raw.current_angle), 0x1234 * 0.1 - 700);
  EXPECT_EQ(vcu_info_1::current_angle::EncodeSignal(-234.0), 0x1234);  // (-234 + 700) x 10
  // An all-zero field therefore means -700 and not 0.
  EXPECT_EQ(vcu_info_1::current_angle::DecodeSignal(0), -700.0);
}

TEST(VcuInfo1, TimesTenEncodingRoundsAsMultiplication) {
  // 0.3 x 10 is 3.0 (0.3 / 0.1 would be 2.9999999999999996 and give 2).
  EXPECT_EQ(vcu_info_1::current_speed::EncodeSignal(0.3), 3);
  // Encoding truncates, so a product even slightly below 255 would give 254.
  EXPECT_EQ(vcu_info_1::motor_torque::EncodeSignal(25.5), 255);
  // Division for the other factors: 8.0 / 0.05.
  EXPECT_EQ(vcu_info_1::current_brk_press::EncodeSignal(8.0), 160);
  EXPECT_TRUE(vcu_info_1::battery_number::IsSignalInRange(2));
  EXPECT_FALSE(vcu_info_1::battery_number::IsSignalInRange(3));
}

// --- 0xA1 command frame -------------------------------------------------------------------------------------------

// The command values encoded as the gateway does: each value as a double through its signal's EncodeSignal.
command_frame_t EncodeCommands(const std::array<double, 13>& v) {
  command_frame_t raw;
  // EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
  // that returns one. The structure has no initialiser, so this call has to come before the
  // members are set.
  EXPECT_EQ(ClearFrame(&raw), 0);
  // Element i of the array goes to command_value_i. No range check is made here, so a value too
  // large for its field stays in the member and is cut only when the frame is packed.
  raw.command_value_0 = command_frame::command_value_0::EncodeSignal(v[0]);
  raw.command_value_1 = command_frame::command_value_1::EncodeSignal(v[1]);
  raw.command_value_2 = command_frame::command_value_2::EncodeSignal(v[2]);
  raw.command_value_3 = command_frame::command_value_3::EncodeSignal(v[3]);
  raw.command_value_4 = command_frame::command_value_4::EncodeSignal(v[4]);
  raw.command_value_5 = command_frame::command_value_5::EncodeSignal(v[5]);
  raw.command_value_6 = command_frame::command_value_6::EncodeSignal(v[6]);
  raw.command_value_7 = command_frame::command_value_7::EncodeSignal(v[7]);
  raw.command_value_8 = command_frame::command_value_8::EncodeSignal(v[8]);
  raw.command_value_9 = command_frame::command_value_9::EncodeSignal(v[9]);
  raw.command_value_10 = command_frame::command_value_10::EncodeSignal(v[10]);
  raw.command_value_11 = command_frame::command_value_11::EncodeSignal(v[11]);
  raw.command_value_12 = command_frame::command_value_12::EncodeSignal(v[12]);
  return raw;
}

// Packs into a buffer of ones, so that a bit PackFrame failed to write would appear as 1 in the
// expected frames, for example in the last byte, which carries no signal.
Frame Pack(const command_frame_t& raw) {
  Frame frame;
  frame.fill(0xFF);
  EXPECT_EQ(PackFrame(frame.data(), raw, frame.size()), 8);
  return frame;
}

TEST(CommandFrame, DefaultsCarryOnlyTheAngleOffset) {
  // The empty braces give 13 zeros.
  const command_frame_t raw = EncodeCommands({});
  EXPECT_EQ(raw.command_value_7, 7000);  // (0 + 700) x 10
  // 7000 is 0x1B58, and value 7 starts at bit 24 with its low byte first, so 0x58 lands in byte 3
  // and 0x1B in byte 4.
  EXPECT_EQ(Pack(raw), (Frame{0x00, 0x00, 0x00, 0x58, 0x1B, 0x00, 0x00, 0x00}));
}

TEST(CommandFrame, FullExample) {
  // Apart from values 6 and 7, the inputs fill their fields with ones. Byte 0 is then 1 | 3 << 1 |
  // 1 << 3 | 15 << 4 = 0xFF, and byte 4 is 0x36 | 0x80 = 0xB6.
  const command_frame_t raw = EncodeCommands({1, 3, 1, 15, 12.75, 1, 8.0, 700.0, 1, 25.5, 1, 3, 3});
  EXPECT_EQ(raw.command_value_4, 127);    // 12.75 x 10 = 127.5, truncated
  EXPECT_EQ(raw.command_value_6, 160);    // 8.0 / 0.05
  EXPECT_EQ(raw.command_value_7, 14000);  // (700 + 700) x 10
  EXPECT_EQ(raw.command_value_9, 255);    // 25.5 x 10
  EXPECT_EQ(Pack(raw), (Frame{
                           0xFF,  // values 0 (bit 0), 1 (bits 1-2), 2 (bit 3), 3 (bits 4-7)
                           0xFF,  // value 4 (bits 8-14), value 5 (bit 15)
                           0xA0,  // value 6 = 160
                           0xB0,  // value 7 = 14000 = 0x36B0, low byte
                           0xB6,  // value 7 high 7 bits 0x36, value 8 (bit 39)
                           0xFF,  // value 9 = 255
                           0x1F,  // values 10 (bit 48), 11 (bits 49-50), 12 (bits 51-52)
                           0x00,
                       }));
  command_frame_t back{};
  const Frame frame = Pack(raw);
  ASSERT_EQ(UnpackFrame(back, frame.data(), frame.size()), 0);
  // Compares the whole structures, including any padding between members. That is why back starts
  // from empty braces and raw goes through ClearFrame.
  EXPECT_EQ(std::memcmp(&back, &raw, sizeof raw), 0);
}

TEST(CommandFrame, EncodingCornerCases) {
  // 13.0 x 10 = 130: the member keeps it, the 7-bit field keeps 130 & 0x7F = 2.
  EXPECT_EQ(command_frame::command_value_4::EncodeSignal(13.0), 130);
  // The member is set directly, so the loss of the top bit can only come from packing and
  // unpacking.
  command_frame_t raw{};
  raw.command_value_4 = 130;
  command_frame_t back{};
  const Frame frame = Pack(raw);
  ASSERT_EQ(UnpackFrame(back, frame.data(), frame.size()), 0);
  EXPECT_EQ(back.command_value_4, 2);
  // Packing 130 still returns 8, so it is this check, made before packing, that tells a caller the
  // value does not fit.
  EXPECT_FALSE(command_frame::command_value_4::IsSignalInRange(130));

  // Scales to -10 and is clamped to 0.
  EXPECT_EQ(command_frame::command_value_9::EncodeSignal(-1.0), 0);
  EXPECT_EQ(command_frame::command_value_7::EncodeSignal(12.3), 7123);   // (12.3 + 700) x 10
  EXPECT_EQ(command_frame::command_value_7::EncodeSignal(-12.5), 6875);  // (-12.5 + 700) x 10
  // 12.7 held as a float is 12.69999980926513671875: x 10 truncates to 126.
  EXPECT_EQ(command_frame::command_value_4::EncodeSignal(static_cast<double>(12.7f)), 126);
  EXPECT_TRUE(command_frame::command_value_9::IsSignalInRange(255));
  EXPECT_EQ(command_frame::command_value_7::DecodeSignal(7123), 7123 * 0.1 - 700);
}

TEST(CommandFrame, ScaledRawIsTheValueBeforeClamping) {
  // ScaledRaw takes the signal's definition and returns a double, neither truncated nor limited,
  // so a caller can see how far a value lies outside the range.
  EXPECT_EQ(ScaledRaw(command_frame::command_value_7::kDef, 12.3), 7123.0);
  // (-800 + 700) x 10 = -1000.
  EXPECT_EQ(ScaledRaw(command_frame::command_value_7::kDef, -800.0), -1000.0);  // EncodeSignal would give 0
  EXPECT_EQ(ScaledRaw(command_frame::command_value_6::kDef, 8.0), 160.0);
  EXPECT_EQ(ScaledRaw(command_frame::command_value_4::kDef, 0.3), 3.0);
  // NaN is equal to nothing, itself included, so EXPECT_EQ could not check this.
  EXPECT_TRUE(std::isnan(ScaledRaw(command_frame::command_value_9::kDef, std::nan(""))));
}

// --- decoded values of the navigation messages -------------------------------------------------------------------

TEST(NavigationSignals, DecodedValues) {
  EXPECT_EQ(gnss_sol_result_dop::GNSS_hdop::DecodeSignal(65535), 328.35);
  EXPECT_EQ(ins_sol_result_longitude::INS_longitude::DecodeSignal(0), -180.0);
  // Works out to 90, the upper end of latitude. The expected values are written as expressions
  // where a short literal might differ from the decoded double in its last bit.
  EXPECT_EQ(ins_sol_result_latitude::INS_latitude::DecodeSignal(1800000000), 1800000000 * 1e-07 - 90);
  // 125 - 100 = 25.
  EXPECT_EQ(devstatus::DEVSTATUS_ap_temperatue::DecodeSignal(12500), 12500 * 0.01 - 100);
  EXPECT_EQ(gnss_sol_result_latency::GNSS_measure_latency::EncodeSignal(0.3), 3u);
}

TEST(HeadingAngle, TenAndTwelveBitSignalsAcrossByteBorders) {
  const Frame frame{
      0x8C, 0xA0,  // HEADING_heading = 36000
      0x46, 0x50,  // HEADING_pitch = 18000
      0xFA,        // HEADING_heading_std, high 8 of 10 bits
      0x03,        // bits 7-6: heading_std low 2 bits (0b00); bits 5-0: pitch_std high 6 bits (0b000011)
      0xE8,        // bits 7-4: pitch_std low 4 bits (0b1110); bits 3-0: HEADING_length high 4 bits (0b1000)
      0x34,        // HEADING_length low 8 bits
  };
  heading_angle_t raw{};
  ASSERT_EQ(UnpackFrame(raw, frame.data(), frame.size()), 0);
  EXPECT_EQ(raw.HEADING_heading, 36000);
  EXPECT_EQ(raw.HEADING_pitch, 18000);
  EXPECT_EQ(raw.HEADING_heading_std, 1000);  // 0b11111010'00
  EXPECT_EQ(raw.HEADING_pitch_std, 0x3E);    // 0b000011'1110
  EXPECT_EQ(raw.HEADING_length, 0x834);
  // The five fields take 16 + 16 + 10 + 10 + 12 = 64 bits, so the frame has no unused bits and
  // must come back whole.
  Frame packed{};
  ASSERT_EQ(PackFrame(packed.data(), raw, packed.size()), 8);
  EXPECT_EQ(packed, frame);
}

// --- 0x100 and 0x101: parking sensors, decode only -----------------------------------------------------------------

TEST(ParkingSensors, Message100IgnoresByteOneAndBytesSixAndSeven) {
  // The unused bytes hold 0xFF, so reading one of them by mistake would give a value that none of
  // the checks expects. Byte 0 holds two signals: the low half 5 is the mode, the high half 0xA
  // the tone.
  const Frame frame{0xA5, 0xFF, 0x11, 0x22, 0x33, 0x44, 0xFF, 0xFF};
  message_hs_can_100_t raw{};
  ASSERT_EQ(UnpackFrame(raw, frame.data(), frame.size()), 0);
  EXPECT_EQ(raw.pas_mode, 0x5);
  EXPECT_EQ(raw.pas_warn_tone, 0xA);
  EXPECT_EQ(raw.pas_rl_distance, 0x11);
  EXPECT_EQ(raw.pas_rl_mid_distance, 0x22);
  EXPECT_EQ(raw.pas_rr_mid_distance, 0x33);
  EXPECT_EQ(raw.pas_rr_distance, 0x44);
  EXPECT_EQ(message_hs_can_100::pas_rr_distance::DecodeSignal(0x44), 0x44);
  // Checked by the compiler: these signals decode to the byte itself and not to a double.
  static_assert(std::is_same_v<decltype(message_hs_can_100::pas_mode::DecodeSignal(0)), std::uint8_t>);
}

TEST(ParkingSensors, Message101IgnoresBytesFourAndFiveAndUpperHalves) {
  // The low halves of bytes 6 and 7 hold one flag per bit, lowest bit first. 0x5 and 0xA are
  // opposite patterns, so swapping the two bytes or two neighbouring flags would fail, and the
  // upper halves are set to show that they are ignored.
  const Frame frame{0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xF5, 0xFA};
  message_hs_can_101_t raw{};
  ASSERT_EQ(UnpackFrame(raw, frame.data(), frame.size()), 0);
  EXPECT_EQ(raw.pas_fl_distance, 1);
  EXPECT_EQ(raw.pas_fl_mid_distance, 2);
  EXPECT_EQ(raw.pas_fr_mid_distance, 3);
  EXPECT_EQ(raw.pas_fr_distance, 4);
  // byte 6 low half 0b0101
  EXPECT_EQ(raw.pas_rl_sns_err_flag, 1);
  EXPECT_EQ(raw.pas_rl_mid_sns_err_flag, 0);
  EXPECT_EQ(raw.pas_rr_mid_sns_err_flag, 1);
  EXPECT_EQ(raw.pas_rr_sns_err_flag, 0);
  // byte 7 low half 0b1010
  EXPECT_EQ(raw.pas_fl_sns_err_flag, 0);
  EXPECT_EQ(raw.pas_fl_mid_sns_err_flag, 1);
  EXPECT_EQ(raw.pas_fr_mid_sns_err_flag, 0);
  EXPECT_EQ(raw.pas_fr_sns_err_flag, 1);
}

TEST(FrameSizes, SevenBytesAreRefusedWithoutTouchingTheOutput) {
  // Were it unpacked, this frame would give 0x1020 for the first signal, so the marker 1 in raw
  // would not survive.
  const Frame frame{1, 2, 3, 4, 5, 6, 7, 8};
  imu_origin_gyro_t raw{1, 2, 3};
  // The codes are written as numbers here while the table tests use the named constants, so
  // changing the value of kInvalidSize or kNoFrame fails in this test.
  EXPECT_EQ(UnpackFrame(raw, frame.data(), 7), -22);
  EXPECT_EQ(raw.IMU_ORI_gyroX, 1u);
  Frame out{};
  EXPECT_EQ(PackFrame(out.data(), raw, 7), -22);
  EXPECT_EQ(out, Frame{});
  // The cast states which message is meant, since a bare nullptr has no structure type.
  EXPECT_EQ(ClearFrame(static_cast<command_frame_t*>(nullptr)), -1);
}

}  // namespace
}  // namespace can
