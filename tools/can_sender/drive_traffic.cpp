/*
 * Produces the CAN frames of one 50 ms step of a simulated drive in a steady circle. The cycle
 * number becomes a drive time t, from which the changing values are computed; they are encoded
 * into each message's raw struct, packed into 8 bytes and appended to the result. No state is kept
 * between calls, so the same arguments give the same records, and the caller supplies both cycle
 * and timestamp.
 */
#include "drive_traffic.h"

#include <cmath>

#include "can/codec.h"

namespace can_sender {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kCycleSeconds = 0.05;  // one cycle per 50 ms of drive time

// PackFrame is chosen by the type of raw, whose fields must already hold encoded values. The id is
// passed separately, so it has to be the kFrameId of the same message.
template <typename Raw>
can::CanFrameRecord Pack(std::uint32_t id, const Raw& raw, std::uint64_t seconds, std::uint64_t nanoseconds) {
  can::CanFrameRecord record;
  record.can_id = id;
  record.dlc = 8;
  record.timestamp_s = seconds;
  record.timestamp_ns = nanoseconds;
  static_cast<void>(can::PackFrame(record.data.data(), raw, record.data.size()));  // 8 bytes: cannot fail
  return record;
}

}  // namespace

// Returns twelve records in a fixed order, all with the same timestamp. Cycle 200 gives t = 10 s,
// a speed of about 3.90 m/s and a heading of about 114.6 degrees.
std::vector<can::CanFrameRecord> DriveRecords(std::uint32_t cycle, std::uint64_t seconds, std::uint64_t nanoseconds) {
  using namespace can;
  const double t = cycle * kCycleSeconds;
  const double speed_mps = 4.0 + 0.5 * std::sin(t / 3.0);
  const double yaw_rate = 0.2;  // rad/s, steady circle
  // fmod keeps the heading below 360; a full turn takes 2 * pi / 0.2, about 31.4 s or 628 cycles.
  const double heading_deg = std::fmod(t * yaw_rate * 180.0 / kPi, 360.0);
  std::vector<CanFrameRecord> records;

  // The braces zero the struct, so signals not set below go out as 0.
  vcu_info_1_t vcu1{};
  vcu1.current_angle = vcu_info_1::current_angle::EncodeSignal(35.0 + 2.0 * std::sin(t));
  vcu1.motor_en_sts = 1;
  // At 4 m/s the encoder gets 4 * 3.6 / 2 = 7.2.
  vcu1.current_speed = vcu_info_1::current_speed::EncodeSignal(speed_mps * 3.6 / 2.0);
  vcu1.motor_torque = vcu_info_1::motor_torque::EncodeSignal(12.0 + std::sin(t));
  vcu1.vcu_mode = 1;
  vcu1.controller_online_sts = 1;
  vcu1.ipc_online_status = 1;
  // Counts 0 to 15 and wraps: cycle 15 sends 15, cycle 16 sends 0.
  vcu1.vcu_life_signal = static_cast<std::uint8_t>(cycle % 16);
  vcu1.current_gear = 1;
  vcu1.current_spd_mode = 1;
  records.push_back(Pack(vcu_info_1::kFrameId, vcu1, seconds, nanoseconds));

  vcu_info_2_t vcu2{};
  vcu2.SOC1 = vcu_info_2::SOC1::EncodeSignal(80.0 - t * 0.001);
  vcu2.SOC2 = vcu_info_2::SOC2::EncodeSignal(79.6 - t * 0.001);
  records.push_back(Pack(vcu_info_2::kFrameId, vcu2, seconds, nanoseconds));

  devstatus_t dev{};
  dev.DEVSTATUS_ap_temperatue = devstatus::DEVSTATUS_ap_temperatue::EncodeSignal(41.5);
  records.push_back(Pack(devstatus::kFrameId, dev, seconds, nanoseconds));

  heading_angle_t heading{};
  heading.HEADING_heading = heading_angle::HEADING_heading::EncodeSignal(heading_deg);
  heading.HEADING_pitch = heading_angle::HEADING_pitch::EncodeSignal(0.8);
  heading.HEADING_heading_std = heading_angle::HEADING_heading_std::EncodeSignal(0.12);
  heading.HEADING_pitch_std = heading_angle::HEADING_pitch_std::EncodeSignal(0.2);
  heading.HEADING_length = heading_angle::HEADING_length::EncodeSignal(1.45);
  records.push_back(Pack(heading_angle::kFrameId, heading, seconds, nanoseconds));

  ins_sol_result_common_t common{};
  common.INS_gpsWeek = kDriveGpsWeek;
  // Integer division moves this on once per 20 cycles, one second of drive time: cycles 0 to 19
  // send 302400, cycle 20 sends 302401.
  common.INS_gpsSow = static_cast<std::uint32_t>(302400 + cycle / 20);
  records.push_back(Pack(ins_sol_result_common::kFrameId, common, seconds, nanoseconds));

  // A 20 m circle around a fixed point.
  const double radius_deg = 20.0 / 111320.0;
  ins_sol_result_latitude_t latitude{};
  latitude.INS_latitude =
      ins_sol_result_latitude::INS_latitude::EncodeSignal(31.2304 + radius_deg * std::cos(t * yaw_rate));
  latitude.INS_latitudeStd = ins_sol_result_latitude::INS_latitudeStd::EncodeSignal(0.03);
  records.push_back(Pack(ins_sol_result_latitude::kFrameId, latitude, seconds, nanoseconds));

  ins_sol_result_longitude_t longitude{};
  longitude.INS_longitude =
      ins_sol_result_longitude::INS_longitude::EncodeSignal(121.4737 + radius_deg * std::sin(t * yaw_rate));
  longitude.INS_longitudeStd = ins_sol_result_longitude::INS_longitudeStd::EncodeSignal(0.03);
  records.push_back(Pack(ins_sol_result_longitude::kFrameId, longitude, seconds, nanoseconds));

  ins_sol_result_angle_t angle{};
  angle.INS_courseAngle = ins_sol_result_angle::INS_courseAngle::EncodeSignal(heading_deg);
  // Shifts the 0 to 360 range to -180 to 180, so 114.6 becomes -65.4.
  angle.INS_yawAngle = ins_sol_result_angle::INS_yawAngle::EncodeSignal(heading_deg - 180.0);
  angle.INS_pitch = ins_sol_result_angle::INS_pitch::EncodeSignal(0.8);
  angle.INS_roll = ins_sol_result_angle::INS_roll::EncodeSignal(-0.3);
  records.push_back(Pack(ins_sol_result_angle::kFrameId, angle, seconds, nanoseconds));

  ins_sol_result_vel_t velocity{};
  velocity.INS_velocity = ins_sol_result_vel::INS_velocity::EncodeSignal(speed_mps);
  // East takes the sine and north the cosine, so heading 0 points north and the two components
  // combine to speed_mps.
  velocity.INS_velocityE = ins_sol_result_vel::INS_velocityE::EncodeSignal(speed_mps * std::sin(t * yaw_rate));
  velocity.INS_velocityN = ins_sol_result_vel::INS_velocityN::EncodeSignal(speed_mps * std::cos(t * yaw_rate));
  velocity.INS_velocityU = ins_sol_result_vel::INS_velocityU::EncodeSignal(0.0);
  records.push_back(Pack(ins_sol_result_vel::kFrameId, velocity, seconds, nanoseconds));

  imu_origin_gyro_t gyro{};
  gyro.IMU_ORI_gyroX = imu_origin_gyro::IMU_ORI_gyroX::EncodeSignal(0.01 * std::sin(7.0 * t));
  gyro.IMU_ORI_gyroY = imu_origin_gyro::IMU_ORI_gyroY::EncodeSignal(0.01 * std::cos(5.0 * t));
  gyro.IMU_ORI_gyroZ = imu_origin_gyro::IMU_ORI_gyroZ::EncodeSignal(yaw_rate);
  records.push_back(Pack(imu_origin_gyro::kFrameId, gyro, seconds, nanoseconds));

  imu_origin_acc_t acc{};
  acc.IMU_ORI_accX = imu_origin_acc::IMU_ORI_accX::EncodeSignal(0.05);
  // Centripetal acceleration, speed times yaw rate: 4 m/s * 0.2 rad/s = 0.8 m/s².
  acc.IMU_ORI_accY = imu_origin_acc::IMU_ORI_accY::EncodeSignal(speed_mps * yaw_rate);
  acc.IMU_ORI_accZ = imu_origin_acc::IMU_ORI_accZ::EncodeSignal(9.81);
  records.push_back(Pack(imu_origin_acc::kFrameId, acc, seconds, nanoseconds));

  // Parking sensors (raw bytes, no pack function): rear distances shrinking and growing, in cm / 2.
  CanFrameRecord rear;
  rear.can_id = message_hs_can_100::kFrameId;
  rear.dlc = 8;
  rear.timestamp_s = seconds;
  rear.timestamp_ns = nanoseconds;
  // Stays between 50 and 150, so the + 10 below reaches 160 at most and still fits a byte.
  const auto distance = static_cast<std::uint8_t>(100 + 50 * std::sin(t / 2.0));
  rear.data = {0x01, 0x00, distance, static_cast<std::uint8_t>(distance + 10), static_cast<std::uint8_t>(distance + 10),
               distance, 0x00, 0x00};
  records.push_back(rear);
  return records;
}

}  // namespace can_sender
