// The camera reader: opens the cameras of the table and, on its own thread, waits for deliveries and fetches
// each delivering camera's new frames into that camera's slot of the shared CameraPool, then wakes the slot's
// worker.
//
// Threads: init, stop and the destructor on one controlling thread; the reader thread runs runCameras.
// getCameraImagesArrayVector takes each slot's mutex while it fetches (up to the fetch time-out).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "ara/log/logger.h"
#include "camera_sdk/camera_pool.h"
#include "plat/camera/camera_access_config.h"
#include "plat/camera/camera_data.h"

namespace camera_sdk {

class CameraHardware {
 public:
  static constexpr std::int32_t kFetchTimeoutMs = 1000;
  // Deliveries of the other cameras without a frame for a camera's worker after which that camera is said to be
  // stalled (once, and again when frames reach its worker).
  static constexpr std::uint32_t kStalledCycles = 10;

  CameraHardware(std::shared_ptr<CameraPool> pool, std::uint8_t first_camera_id);
  CameraHardware(const CameraHardware&) = delete;
  CameraHardware& operator=(const CameraHardware&) = delete;
  // stop().
  ~CameraHardware();

  // Initialises the buffer library and opens the cameras; true when they are open. A failed open is one fatal line
  // naming the cameras, their sources and the library's result ("Camera init failed: camera 6 (file /x.nv12):
  // holds 1000 bytes, not whole frames of 3110400 bytes (result 0xc08)"). A second call is refused (logged).
  bool open(const std::vector<plat::camera::CameraAccessConfig>& table);
  // Starts the reader thread of the open cameras; nothing when open did not open them.
  void start();
  // open, then start; true when the reader runs.
  bool init(const std::vector<plat::camera::CameraAccessConfig>& table);

  // Ends the reader thread and closes the cameras; does nothing when open did not open them.
  void stop();

  bool isRunning() const noexcept { return running_.load(std::memory_order_acquire); }

  // Body of the reader thread: fetch cycles while running.
  void runCameras();

  // One cycle: waits for deliveries, fetches every reported camera of the table into its slot (keeping only its
  // newest frame) and wakes its worker. Ids outside the table are logged and skipped. Returns the number of ids
  // reported.
  std::uint32_t getCameraImagesArrayVector(std::array<CameraPool::Slot, CameraPool::kCameraCount>& slots);

  // Slot of a camera id: the id modulo the first camera id (the id itself when that is 0).
  std::uint8_t getCameraSlot(std::uint8_t camera_id) const noexcept;

  // The frame's NV12 picture: its address and size. True on failure (no buffer, or an empty one).
  static bool getYUVBuffer(void*& address, std::uint64_t& size, const plat::camera::CameraData& frame);

 private:
  ara::log::Logger& logger_;
  std::atomic<bool> running_{false};
  const std::int32_t fetch_timeout_ms_ = kFetchTimeoutMs;
  const std::uint8_t first_camera_id_;
  std::shared_ptr<CameraPool> pool_;
  // Reader thread only: per slot, the cycles in which other cameras delivered while this one gave its worker no
  // new frame (it delivered none, or its worker had not taken the last one), and whether that has been said.
  void noteStalls(const std::array<bool, CameraPool::kCameraCount>& handed_over, bool any_handed_over);
  std::array<std::uint32_t, CameraPool::kCameraCount> stalled_cycles_{};
  std::array<bool, CameraPool::kCameraCount> stall_said_{};
  std::array<bool, CameraPool::kCameraCount> has_delivered_{};
  std::array<bool, CameraPool::kCameraCount> worker_behind_{};  // the last delivery found the previous one untaken
  std::set<std::uint32_t> table_ids_;  // written by init before the reader starts, then read-only
  bool opened_ = false;                // init opened the cameras; controlling thread only
  std::thread reader_;
};

}  // namespace camera_sdk
