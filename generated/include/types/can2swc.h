// CAN2SWC: the latest decoded value of every signal of the 30 CAN messages that the gateway receives, one group per
// message, each group ending with the two timestamps of the CAN record that last updated it and a check byte.
//
// The member list below is the one source of truth for the layout: the group structs, CAN2SWC itself and their
// fields::Describe entries are all expanded from it. The visualizer's message type mirrors it member for
// member (same names, types and order), so a member must never be renamed, retyped or moved; the spellings are the
// ones its message definition (and MD5 sum) is built from, typos included.
//
// Layout: natural C++ alignment, 1344 bytes. Value-initialise (`CAN2SWC sample{};`) for an all-zero record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "field_codec/fields.h"

// CAN2SWC_<Group>_MEMBERS(M): M(type, member) for each signal member of the group, in order. Every group then ends
// with CAN2SWC_COMMON_MEMBERS.
// clang-format off
#define CAN2SWC_VCU_Info_1_MEMBERS(M) \
  M(double, current_angle) \
  M(std::uint8_t, ses_en_sts) \
  M(std::uint8_t, motor_en_sts) \
  M(double, current_speed) \
  M(double, motor_torque) \
  M(std::uint8_t, vcu_mode) \
  M(std::uint8_t, controller_online_sts) \
  M(std::uint8_t, ipc_online_status) \
  M(std::uint8_t, vcu_life_signal) \
  M(double, current_brk_press) \
  M(std::uint8_t, rseb_mode) \
  M(std::uint8_t, battery_number) \
  M(std::uint8_t, current_gear) \
  M(std::uint8_t, battery_warning) \
  M(std::uint8_t, current_spd_mode)

// The two bytes sit at 16 and 17, so six padding bytes follow before timestamp_s at 24. The group
// takes 48 bytes, which puts the next one at 80 + 48 = 128 in CAN2SWC.
#define CAN2SWC_VCU_Info_2_MEMBERS(M) \
  M(double, SOC1) \
  M(double, SOC2) \
  M(std::uint8_t, Collision_Status) \
  M(std::uint8_t, Motor_Direction)

#define CAN2SWC_DEVSTATUS_MEMBERS(M) \
  M(double, DEVSTATUS_ap_temperatue)

#define CAN2SWC_HEADING_ANGLE_MEMBERS(M) \
  M(double, HEADING_heading) \
  M(double, HEADING_pitch) \
  M(double, HEADING_heading_std) \
  M(double, HEADING_pitch_std) \
  M(double, HEADING_length)

// Two bytes, then six of padding up to timestamp_s at 8: 32 bytes, the same size as a group with a
// single double.
#define CAN2SWC_INS_SOL_RESULT_STATUS_MEMBERS(M) \
  M(std::uint8_t, INS_insStatus) \
  M(std::uint8_t, INS_posType)

#define CAN2SWC_INS_SOL_RESULT_VEL_STD_MEMBERS(M) \
  M(double, INS_velocityStd) \
  M(double, INS_velocityEStd) \
  M(double, INS_velocityNStd) \
  M(double, INS_velocityUStd)

// Swapping two members of the same type changes no size or offset, so the assertions at the end of
// the header would still hold; the order rests on this list alone.
#define CAN2SWC_INS_SOL_RESULT_VEL_MEMBERS(M) \
  M(double, INS_velocity) \
  M(double, INS_velocityE) \
  M(double, INS_velocityN) \
  M(double, INS_velocityU)

#define CAN2SWC_INS_SOL_RESULT_ANGLE_STD_MEMBERS(M) \
  M(double, INS_courseAngleStd) \
  M(double, INS_yawAngleStd) \
  M(double, INS_pitchStd) \
  M(double, INS_rollStd)

#define CAN2SWC_INS_SOL_RESULT_ANGLE_MEMBERS(M) \
  M(double, INS_courseAngle) \
  M(double, INS_yawAngle) \
  M(double, INS_pitch) \
  M(double, INS_roll)

#define CAN2SWC_INS_SOL_RESULT_ALTITUDE_MEMBERS(M) \
  M(double, INS_altitude) \
  M(double, INS_altitudeStd) \
  M(double, INS_undulation)

#define CAN2SWC_INS_SOL_RESULT_LONGITUDE_MEMBERS(M) \
  M(double, INS_longitude) \
  M(double, INS_longitudeStd)

#define CAN2SWC_INS_SOL_RESULT_LATITUDE_MEMBERS(M) \
  M(double, INS_latitude) \
  M(double, INS_latitudeStd)

// The 16-bit week is followed by two padding bytes, because the 32-bit member needs an offset
// divisible by 4. Together they fill exactly 8 bytes, so timestamp_s follows at 8 without further
// padding.
#define CAN2SWC_INS_SOL_RESULT_COMMON_MEMBERS(M) \
  M(std::uint16_t, INS_gpsWeek) \
  M(std::uint32_t, INS_gpsSow)

#define CAN2SWC_GNSS_SOL_RESULT_LATENCY_MEMBERS(M) \
  M(double, GNSS_measure_latency) \
  M(double, GNSS_diffAge)

#define CAN2SWC_GNSS_SOL_RESULT_SPD_MEMBERS(M) \
  M(double, GNSS_horizontal_spd) \
  M(double, GNSS_track_over_ground) \
  M(double, GNSS_vertical_spd)

#define CAN2SWC_GNSS_SOL_RESULT_ALTITUDE_MEMBERS(M) \
  M(double, GNSS_altitude) \
  M(double, GNSS_altitude_std) \
  M(double, GNSS_undulation)

#define CAN2SWC_GNSS_SOL_RESULT_LONGITUDE_MEMBERS(M) \
  M(double, GNSS_longitude) \
  M(double, GNSS_longitude_std)

#define CAN2SWC_GNSS_SOL_RESULT_LATITUDE_MEMBERS(M) \
  M(double, GNSS_latitude) \
  M(double, GNSS_latitude_std)

// Five bytes and three of padding precede timestamp_s at 8. A sixth, seventh or eighth byte member
// would fit into that padding and leave the group at 32 bytes, yet it would still change the
// visited member list.
#define CAN2SWC_GNSS_SOL_RESULT_STATUS_MEMBERS(M) \
  M(std::uint8_t, GNSS_postion_type) \
  M(std::uint8_t, GNSS_solution_type) \
  M(std::uint8_t, HEADING_position_type) \
  M(std::uint8_t, HEADING_solution_type) \
  M(std::uint8_t, GNSS_velocity_type)

#define CAN2SWC_GNSS_SOL_RESULT_COMMON_MEMBERS(M) \
  M(std::uint16_t, GNSS_gpsWeek) \
  M(std::uint32_t, GNSS_gpsSow)

#define CAN2SWC_GNSS_SOL_RESULT_DOP_MEMBERS(M) \
  M(double, GNSS_hdop) \
  M(double, GNSS_pdop) \
  M(double, GNSS_vdop)

#define CAN2SWC_GNSS_SOL_RESULT_NUM_MEMBERS(M) \
  M(std::uint8_t, GNSS_numSats) \
  M(std::uint8_t, GNSS_numSatsUsed) \
  M(std::uint8_t, GNSS_usedSnrAvg) \
  M(std::uint8_t, HEADING_svs) \
  M(std::uint8_t, HEADING_soln_svs)

// The double starts at 8, right after the week, two padding bytes and the 32-bit member, so the
// timestamps begin at 16 and the group takes 40 bytes.
#define CAN2SWC_IMU_BIAS_CORRECTED_COMMON_MEMBERS(M) \
  M(std::uint16_t, IMU_gpsWeek) \
  M(std::uint32_t, IMU_gpsSow) \
  M(double, IMU_temperatue)

#define CAN2SWC_IMU_BIAS_CORRECTED_ANGRATE_MEMBERS(M) \
  M(double, IMU_BIAS_CORRECTED_angRateX) \
  M(double, IMU_BIAS_CORRECTED_angRateY) \
  M(double, IMU_BIAS_CORRECTED_angRateZ)

#define CAN2SWC_IMU_BIAS_CORRECTED_ACC_MEMBERS(M) \
  M(double, IMU_BIAS_CORRECTED_accX) \
  M(double, IMU_BIAS_CORRECTED_accY) \
  M(double, IMU_BIAS_CORRECTED_accZ)

// IMU_temperatue also appears in the IMU_BIAS_CORRECTED_COMMON group. The names do not clash
// because each group is a struct of its own, but code that looks members up by bare name has to
// tell the groups apart.
#define CAN2SWC_IMU_ORIGIN_COMMON_MEMBERS(M) \
  M(std::uint16_t, IMU_ORI_gpsWeek) \
  M(std::uint32_t, IMU_ORI_gpsSow) \
  M(double, IMU_temperatue)

#define CAN2SWC_IMU_ORIGIN_ACC_MEMBERS(M) \
  M(double, IMU_ORI_accX) \
  M(double, IMU_ORI_accY) \
  M(double, IMU_ORI_accZ)

#define CAN2SWC_IMU_ORIGIN_GYRO_MEMBERS(M) \
  M(double, IMU_ORI_gyroX) \
  M(double, IMU_ORI_gyroY) \
  M(double, IMU_ORI_gyroZ)

#define CAN2SWC_Message_HS_CAN_100_MEMBERS(M) \
  M(std::uint8_t, pas_mode) \
  M(std::uint8_t, pas_warn_tone) \
  M(std::uint8_t, pas_rl_distance) \
  M(std::uint8_t, pas_rl_mid_distance) \
  M(std::uint8_t, pas_rr_mid_distance) \
  M(std::uint8_t, pas_rr_distance)

// Twelve bytes, padded to 16 for timestamp_s; crc8 lands at 32 and tail padding rounds the group
// up to 40.
#define CAN2SWC_Message_HS_CAN_101_MEMBERS(M) \
  M(std::uint8_t, pas_fl_distance) \
  M(std::uint8_t, pas_fl_mid_distance) \
  M(std::uint8_t, pas_fr_mid_distance) \
  M(std::uint8_t, pas_fr_distance) \
  M(std::uint8_t, pas_rl_sns_err_flag) \
  M(std::uint8_t, pas_rl_mid_sns_err_flag) \
  M(std::uint8_t, pas_rr_mid_sns_err_flag) \
  M(std::uint8_t, pas_rr_sns_err_flag) \
  M(std::uint8_t, pas_fl_sns_err_flag) \
  M(std::uint8_t, pas_fl_mid_sns_err_flag) \
  M(std::uint8_t, pas_fr_mid_sns_err_flag) \
  M(std::uint8_t, pas_fr_sns_err_flag)

// The three members that end every group.
#define CAN2SWC_COMMON_MEMBERS(M) \
  M(std::uint64_t, timestamp_s) \
  M(std::uint64_t, timestamp_ns) \
  M(std::uint8_t, crc8)

// CAN2SWC_GROUPS(G): G(Group) for the 30 groups in member order; the CAN2SWC member of a group is Group##_Signals.
#define CAN2SWC_GROUPS(G) \
  G(VCU_Info_1) \
  G(VCU_Info_2) \
  G(DEVSTATUS) \
  G(HEADING_ANGLE) \
  G(INS_SOL_RESULT_STATUS) \
  G(INS_SOL_RESULT_VEL_STD) \
  G(INS_SOL_RESULT_VEL) \
  G(INS_SOL_RESULT_ANGLE_STD) \
  G(INS_SOL_RESULT_ANGLE) \
  G(INS_SOL_RESULT_ALTITUDE) \
  G(INS_SOL_RESULT_LONGITUDE) \
  G(INS_SOL_RESULT_LATITUDE) \
  G(INS_SOL_RESULT_COMMON) \
  G(GNSS_SOL_RESULT_LATENCY) \
  G(GNSS_SOL_RESULT_SPD) \
  G(GNSS_SOL_RESULT_ALTITUDE) \
  G(GNSS_SOL_RESULT_LONGITUDE) \
  G(GNSS_SOL_RESULT_LATITUDE) \
  G(GNSS_SOL_RESULT_STATUS) \
  G(GNSS_SOL_RESULT_COMMON) \
  G(GNSS_SOL_RESULT_DOP) \
  G(GNSS_SOL_RESULT_NUM) \
  G(IMU_BIAS_CORRECTED_COMMON) \
  G(IMU_BIAS_CORRECTED_ANGRATE) \
  G(IMU_BIAS_CORRECTED_ACC) \
  G(IMU_ORIGIN_COMMON) \
  G(IMU_ORIGIN_ACC) \
  G(IMU_ORIGIN_GYRO) \
  G(Message_HS_CAN_100) \
  G(Message_HS_CAN_101)
// clang-format on

#define CAN2SWC_DECLARE_MEMBER_(type, member) type member;
// Pastes the group name into the name of its member list, so G(VCU_Info_2) needs a
// CAN2SWC_VCU_Info_2_MEMBERS macro to exist. The member macro brings its own semicolon, which is
// why the lists have no separators. The structs have no default member values: a plain local
// declaration leaves the signals indeterminate.
#define CAN2SWC_DECLARE_GROUP_(Group)                                                                  \
  struct Group {                                                                                       \
    CAN2SWC_##Group##_MEMBERS(CAN2SWC_DECLARE_MEMBER_) CAN2SWC_COMMON_MEMBERS(CAN2SWC_DECLARE_MEMBER_) \
  };
// The group name serves as both the type and the start of the member name: VCU_Info_1 becomes
// "VCU_Info_1 VCU_Info_1_Signals;".
#define CAN2SWC_DECLARE_GROUP_MEMBER_(Group) Group Group##_Signals;

// The group structs must be complete before CAN2SWC, which holds them by value. They are declared
// in the global namespace, so their names must not collide with other global types in files that
// include this header.
CAN2SWC_GROUPS(CAN2SWC_DECLARE_GROUP_)

struct CAN2SWC {
  // Each group's size is a multiple of 8, so the groups follow each other without gaps: 0, 80,
  // 128, 160 and so on up to 1304, where the last 40 bytes end the record at 1344.
  CAN2SWC_GROUPS(CAN2SWC_DECLARE_GROUP_MEMBER_)
};

// Relies on the enclosing function naming its parameters self and f. The string passed to f is the
// member name exactly as spelled in the list, so a respelling there changes what visitors see.
#define CAN2SWC_VISIT_MEMBER_(type, member) f(#member, self.member);
// Visits the signals in list order, then timestamp_s, timestamp_ns and crc8, the same order as in
// memory. The leading :: selects the global group struct, since the macro is expanded inside
// namespace fields.
#define CAN2SWC_DESCRIBE_GROUP_(Group)                                                               \
  template <>                                                                                        \
  struct Describe<::Group> {                                                                         \
    template <typename Self, typename F>                                                             \
    static constexpr void Visit(Self& self, F&& f) {                                                 \
      CAN2SWC_##Group##_MEMBERS(CAN2SWC_VISIT_MEMBER_) CAN2SWC_COMMON_MEMBERS(CAN2SWC_VISIT_MEMBER_) \
    }                                                                                                \
  };
// The two adjacent string literals join into one, so the visited name is "VCU_Info_1_Signals",
// equal to the member name.
#define CAN2SWC_VISIT_GROUP_(Group) f(#Group "_Signals", self.Group##_Signals);

namespace fields {

// The specializations are expanded inside namespace fields because Describe belongs to it, and
// they have to be seen before any code that would instantiate Describe for a group.
CAN2SWC_GROUPS(CAN2SWC_DESCRIBE_GROUP_)

template <>
struct Describe<::CAN2SWC> {
  // Self is deduced, so the same function serves a const record for reading and a mutable one for
  // filling in.
  template <typename Self, typename F>
  static constexpr void Visit(Self& self, F&& f) {
    // Calls f once per group with the whole group struct, not with its signals; a visitor that
    // wants those goes on through the group's own Describe.
    CAN2SWC_GROUPS(CAN2SWC_VISIT_GROUP_)
  }
};

}  // namespace fields

#undef CAN2SWC_DECLARE_MEMBER_
#undef CAN2SWC_DECLARE_GROUP_
#undef CAN2SWC_DECLARE_GROUP_MEMBER_
#undef CAN2SWC_VISIT_MEMBER_
#undef CAN2SWC_DESCRIBE_GROUP_
#undef CAN2SWC_VISIT_GROUP_

// Pinned: the visualizer copies the bytes of a CAN2SWC record into its message of the same layout, and prints this
// size.
static_assert(sizeof(CAN2SWC) == 1344, "CAN2SWC layout is shared with the visualizer's message");
// The alignment comes from the double and 64-bit members. 1344 is 168 times 8, so records in an
// array lie back to back.
static_assert(alignof(CAN2SWC) == 8, "CAN2SWC layout is shared with the visualizer's message");
// Traces each kind of gap: two bytes after current_angle end at 10, so current_speed moves to 16;
// four bytes from 32 push current_brk_press to 40; five from 48 push timestamp_s to 56. crc8 at 72
// is padded out to 80.
static_assert(sizeof(VCU_Info_1) == 80 && offsetof(VCU_Info_1, current_speed) == 16 &&
                  offsetof(VCU_Info_1, current_brk_press) == 40 && offsetof(VCU_Info_1, timestamp_s) == 56 &&
                  offsetof(VCU_Info_1, crc8) == 72,
              "VCU_Info_1 layout is shared with the visualizer's message");
// Covers the 16-bit and 32-bit pair: the second member at 4 and timestamp_s at 8 show the two
// padding bytes between them.
static_assert(sizeof(INS_SOL_RESULT_COMMON) == 32 && offsetof(INS_SOL_RESULT_COMMON, INS_gpsSow) == 4 &&
                  offsetof(INS_SOL_RESULT_COMMON, timestamp_s) == 8,
              "INS_SOL_RESULT_COMMON layout is shared with the visualizer's message");
static_assert(sizeof(Message_HS_CAN_101) == 40 && offsetof(Message_HS_CAN_101, timestamp_s) == 16 &&
                  offsetof(Message_HS_CAN_101, crc8) == 32,
              "Message_HS_CAN_101 layout is shared with the visualizer's message");
// An offset depends on every group before it, so these points narrow down a size change: if the
// one at 608 still holds and the one at 1224 does not, the change lies in the groups from
// INS_SOL_RESULT_COMMON to IMU_ORIGIN_ACC.
static_assert(offsetof(CAN2SWC, VCU_Info_1_Signals) == 0 && offsetof(CAN2SWC, VCU_Info_2_Signals) == 80 &&
                  offsetof(CAN2SWC, INS_SOL_RESULT_COMMON_Signals) == 608 &&
                  offsetof(CAN2SWC, IMU_ORIGIN_GYRO_Signals) == 1224 &&
                  offsetof(CAN2SWC, Message_HS_CAN_100_Signals) == 1272 &&
                  offsetof(CAN2SWC, Message_HS_CAN_101_Signals) == 1304,
              "CAN2SWC group offsets are shared with the visualizer's message");
