// The hand-over of camera frames from the reader thread to the four camera workers: one slot per camera, each
// with its mutex, condition and ready flag.
//
// Slot i belongs to camera id i + 4. The reader adds a camera's new frames to its slot, keeps only the newest
// (older ones are discarded and counted), sets the ready flag and wakes the slot's worker; the worker processes
// the newest frame, empties the slot and clears the flag. Everything of slot i is touched only under its mutex.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "plat/camera/camera_data.h"

namespace camera_sdk {

// What a slot does with frames that its worker has not taken yet when newer ones arrive.
enum class SlotOverflow { kKeepNewest };

class CameraPool {
 public:
  static constexpr std::size_t kCameraCount = 4;
  static constexpr SlotOverflow kOverflow = SlotOverflow::kKeepNewest;

  struct Slot {
    std::mutex mutex;                   // guards every member below
    std::condition_variable condition;  // a delivery, or a stop, for the slot's worker
    bool ready = false;                 // a delivery the worker has not processed yet
    bool stop = false;                  // the worker is to end
    std::vector<plat::camera::CameraData> frames;
    std::uint64_t discarded = 0;        // older frames dropped for a newer one
    std::uint64_t produced = 0;         // the newest frame's sequence number fetched into the slot, plus 1
  };

  CameraPool() = default;
  CameraPool(const CameraPool&) = delete;
  CameraPool& operator=(const CameraPool&) = delete;

  // Asks every slot's worker to end and wakes it. Thread-safe; call without holding a slot's mutex.
  void requestStop();

  std::array<Slot, kCameraCount> slots;
};

}  // namespace camera_sdk
