/*
 * Sets each stop flag under its slot's mutex, so waiting workers cannot miss it.
 */
#include "camera_sdk/camera_pool.h"

namespace camera_sdk {

void CameraPool::requestStop() {
  for (Slot& slot : slots) {
    {
      std::lock_guard<std::mutex> lock(slot.mutex);
      slot.stop = true;
    }
    slot.condition.notify_all();
  }
}

}  // namespace camera_sdk
