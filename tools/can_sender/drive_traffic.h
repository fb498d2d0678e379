// CAN records of a short simulated drive: a car circling slowly with the steering held, its IMU and INS solution,
// battery and parking sensors. Frame n of the drive is a pure function of n, so runs repeat exactly.
#pragma once

#include <cstdint>
#include <vector>

#include "can/can_frame_record.h"

namespace can_sender {

// The GPS week every INS record of the drive carries.
inline constexpr std::uint16_t kDriveGpsWeek = 2200;

// The records of cycle `cycle` (one of each message), stamped with `seconds` and `nanoseconds`.
std::vector<can::CanFrameRecord> DriveRecords(std::uint32_t cycle, std::uint64_t seconds, std::uint64_t nanoseconds);

}  // namespace can_sender
