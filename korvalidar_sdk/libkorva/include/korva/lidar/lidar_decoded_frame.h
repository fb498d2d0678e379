// One assembled frame of points, handed to the application's frame callback.
#pragma once

#include <atomic>
#include <cstdint>

#include "korva/lidar/lidar_decoded_packet.h"
#include "korva/lidar/lidar_point.h"
#include "korva/lidar/zeroed_array.h"

namespace korva::lidar {

constexpr std::uint32_t kFramePointCapacity = 2048000;
constexpr std::uint32_t kFramePacketCapacity = 4000;

// Buffers are allocated (zeroed) at construction and released at destruction; their pages become resident as
// they are written. Reset keeps the point storage, so a consumer reads only the first points_num points.
// Capacities are parameters so tests can use small frames.
//
// Threads: the point-computation side writes points at disjoint indices, adds to points_num atomically and
// stores last_packet_index last; the processing loop reads both. Everything else is written by one thread.
template <typename PointT>
struct LidarDecodedFrame {
  explicit LidarDecodedFrame(std::uint32_t point_capacity = kFramePointCapacity,
                             std::uint32_t packet_capacity = kFramePacketCapacity)
      : sensor_timestamps(MakeZeroedArray<std::uint64_t>(packet_capacity)),
        points(MakeZeroedArray<PointT>(point_capacity)),
        packet_azimuths(MakeZeroedArray<std::uint16_t>(packet_capacity)),
        reflectivities(MakeZeroedArray<std::uint8_t>(point_capacity)),
        azimuths(MakeZeroedArray<float>(point_capacity)),
        elevations(MakeZeroedArray<float>(point_capacity)),
        distances(MakeZeroedArray<std::uint16_t>(point_capacity)),
        point_capacity_(point_capacity),
        packet_capacity_(packet_capacity) {}
  LidarDecodedFrame(const LidarDecodedFrame&) = delete;
  LidarDecodedFrame& operator=(const LidarDecodedFrame&) = delete;

  // Starts the next frame: counts and flags 0, last_packet_index -1, codes kNoStateCode, frame_index + 1.
  void Reset() {
    host_timestamp = 0;
    points_num.store(0);
    last_packet_index.store(-1);
    laser_num = 0;
    block_num = 0;
    packet_num = 0;
    scan_complete = 0;
    state_code = kNoStateCode;
    mode_code = kNoStateCode;
    ++frame_index;
  }

  std::uint32_t point_capacity() const { return point_capacity_; }
  std::uint32_t packet_capacity() const { return packet_capacity_; }

  std::uint64_t host_timestamp = 0;
  ZeroedArray<std::uint64_t> sensor_timestamps;     // per packet
  std::atomic<std::uint32_t> points_num{0};         // points written so far
  std::atomic<std::int32_t> last_packet_index{-1};  // packet computed last; -1 after a reset
  // Point number = packet_index * the packet's points_num + the point index inside the packet.
  ZeroedArray<PointT> points;
  // Raw stores of direct-to-frame decoding.
  ZeroedArray<std::uint16_t> packet_azimuths;  // per packet
  ZeroedArray<std::uint8_t> reflectivities;
  ZeroedArray<float> azimuths;
  ZeroedArray<float> elevations;
  ZeroedArray<std::uint16_t> distances;
  std::uint16_t laser_num = 0;
  std::uint16_t block_num = 0;
  std::uint16_t packet_num = 0;
  std::uint8_t scan_complete = 0;
  std::uint32_t frame_index = 0;  // incremented by every Reset
  std::uint8_t state_code = kNoStateCode;
  std::uint8_t mode_code = kNoStateCode;

 private:
  std::uint32_t point_capacity_;
  std::uint32_t packet_capacity_;
};

}  // namespace korva::lidar
