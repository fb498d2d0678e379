/*
 * Runs the camera reader from opening to shutdown. open passes the table to the camera library and
 * keeps its ids, and start launches the thread that loops in runCameras. Each pass waits for
 * reported ids, fetches into the matching slot under that slot's mutex, trims it to the newest
 * frame, wakes the worker and lets noteStalls compare the cameras. The two threads are tied by
 * running_: stop clears it before closing the cameras, so the woken reader leaves its loop and can
 * be joined.
 */
#include "camera_sdk/camera_hardware.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

#include "ara/log/logging.h"
#include "plat/camera/camera.h"
#include "plat/plat_mbuf.h"

namespace camera_sdk {

CameraHardware::CameraHardware(std::shared_ptr<CameraPool> pool, std::uint8_t first_camera_id)
    : logger_(ara::log::CreateLogger("QXV_CAMERA", "Torvane Camera Module", ara::log::LogLevel::kDebug)),
      first_camera_id_(first_camera_id),
      pool_(std::move(pool)) {}

// Destroying a std::thread that is still joinable terminates the program, so the reader is joined
// here at the latest.
CameraHardware::~CameraHardware() { stop(); }

namespace {

std::string Hex(std::int32_t value) {
  std::ostringstream text;
  // The value prints as its unsigned bit pattern: 3080 gives 0xc08 and -1 gives 0xffffffff.
  text << "0x" << std::hex << value;
  return text.str();
}

// "camera 6 (file /x.nv12): <reason>", or every camera of the table when the refusal is not one camera's.
std::string DescribeInitFailure(const std::vector<plat::camera::CameraAccessConfig>& table,
                                const plat::camera::InitFailure& failure) {
  std::string text;
  if (failure.camera_id != 0) {
    text = "camera " + std::to_string(failure.camera_id) + " (" + failure.source + ")";
  } else {
    text = table.size() == 1 ? "camera " : "cameras ";
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (i != 0) text += ", ";
      text += std::to_string(table[i].cameraId) + " (" + plat::camera::CameraSource(table[i]) + ")";
    }
  }
  return text + ": " + (failure.reason.empty() ? std::string("refused") : failure.reason);
}

}  // namespace

bool CameraHardware::open(const std::vector<plat::camera::CameraAccessConfig>& table) {
  if (opened_) {
    logger_.LogError() << "Camera init ignored: the cameras are already open";
    return false;
  }
  static_cast<void>(plat::PlatMbufSysInit());  // its result tells nothing the camera library does not
  const std::int32_t result = plat::camera::CameraInit(table);
  if (result != 0) {
    logger_.LogFatal() << "Camera init failed: " << DescribeInitFailure(table, plat::camera::CameraInitFailure())
                       << " (result " << Hex(result) << ")";
    return false;
  }
  logger_.LogDebug() << "Camera init completed";
  opened_ = true;
  // Filled before start creates the reader, so the reader can look ids up without a lock.
  for (const auto& row : table) table_ids_.insert(row.cameraId);
  return true;
}

void CameraHardware::start() {
  // Assigning to a joinable std::thread would terminate the program, so a second start returns
  // here.
  if (!opened_ || reader_.joinable()) return;
  // Set before the thread exists, because runCameras tests it at once and would otherwise end
  // immediately.
  running_.store(true, std::memory_order_release);
  reader_ = std::thread(&CameraHardware::runCameras, this);
  pthread_setname_np(reader_.native_handle(), "cam_reader");
  logger_.LogDebug() << "Camera read data thread created";
}

bool CameraHardware::init(const std::vector<plat::camera::CameraAccessConfig>& table) {
  if (!open(table)) return false;
  start();
  return true;
}

void CameraHardware::stop() {
  if (!opened_) return;
  // Cleared before the cameras close: the woken reader then takes its empty result or failed fetch
  // for a stop and logs no error.
  running_.store(false, std::memory_order_release);
  static_cast<void>(plat::camera::CameraDeInit());  // wakes the reader's wait
  if (reader_.joinable()) reader_.join();
  opened_ = false;
}

void CameraHardware::runCameras() {
  logger_.LogDebug() << "Thread start running";
  while (isRunning()) {
    if (!pool_) {
      logger_.LogError() << "No Camera Ready";
      break;  // without a pool there is nothing to fetch into, now or later
    }
    const std::uint32_t count = getCameraImagesArrayVector(pool_->slots);
    // After a stop the cycle's count means nothing, so it is not logged.
    if (!isRunning()) break;
    logger_.LogDebug() << "number of ready camera: " << count;
  }
}

std::uint32_t CameraHardware::getCameraImagesArrayVector(
    std::array<CameraPool::Slot, CameraPool::kCameraCount>& slots) {
  logger_.LogDebug() << "Attempt to getting camera IDs via CameraWaitEvents method. camStartId: "
                     << static_cast<unsigned>(first_camera_id_);
  const std::vector<std::uint32_t> ids = plat::camera::CameraWaitEvents(-1);
  if (ids.empty()) {
    if (isRunning()) logger_.LogError() << "No Camera Ready";
    // Returning here skips noteStalls, so a wait without ids counts against no camera.
    return 0;
  }
  std::array<bool, CameraPool::kCameraCount> handed_over{};  // a new frame for the slot's worker this cycle
  for (const std::uint32_t id : ids) {
    // An id outside the table would share a slot with a camera of the table (8 maps to camera 4's slot).
    const std::uint8_t slot_index = id <= 0xFF ? getCameraSlot(static_cast<std::uint8_t>(id)) : 0xFF;
    // An id above 0xFF gets index 0xFF instead of being narrowed, which would turn 260 into 4; the
    // size check then refuses it.
    if (table_ids_.count(id) == 0 || slot_index >= slots.size()) {
      logger_.LogError() << "Camera " << id << " is not a camera of the table, skipped";
      continue;
    }
    CameraPool::Slot& slot = slots[slot_index];
    {
      std::lock_guard<std::mutex> lock(slot.mutex);
      const std::int32_t result = plat::camera::CameraGetData(id, slot.frames, fetch_timeout_ms_);
      if (result != 0) {
        // A fetch that the stop woke is no failure of the camera.
        if (isRunning()) logger_.LogError() << "Camera" << id << "failed to get data with error " << result;
        // The ready flag stays as it was and the worker is not woken; the remaining ids are still
        // fetched.
        continue;
      }
      // The plus 1 lets 0 mean that nothing was fetched yet: sequence 0 gives 1. The maximum keeps
      // the value from going backwards.
      if (!slot.frames.empty()) slot.produced = std::max(slot.produced, slot.frames.back().sequence + 1);
      // The worker uses only the newest frame; the older ones would hold their buffers while the worker is busy.
      if (slot.frames.size() > 1) {
        // With frames 5, 6 and 7 in the slot, two are counted as discarded and 7 stays.
        slot.discarded += slot.frames.size() - 1;
        slot.frames.erase(slot.frames.begin(), slot.frames.end() - 1);
      }
      // Must be read before the flag is set again below, or every delivery would look untaken.
      const bool untaken = slot.ready;  // the worker has not taken the previous delivery
      slot.ready = true;
      slot.condition.notify_one();
      if (slot_index < handed_over.size()) {
        has_delivered_[slot_index] = true;
        worker_behind_[slot_index] = untaken;
        // Replacing a frame the worker never took is no progress for that worker, so it does not
        // count as a hand-over.
        handed_over[slot_index] = !untaken;
      }
    }
    logger_.LogDebug() << "Camera " << id << " Image successfully pushed to the vector";
  }
  noteStalls(handed_over, std::find(handed_over.begin(), handed_over.end(), true) != handed_over.end());
  // Skipped ids and failed fetches are included: ids 8 and 3 with a table of 4 to 7 still return
  // 2.
  return static_cast<std::uint32_t>(ids.size());
}

void CameraHardware::noteStalls(const std::array<bool, CameraPool::kCameraCount>& handed_over, bool any_handed_over) {
  for (std::size_t i = 0; i < handed_over.size(); ++i) {
    // Reverses getCameraSlot for the table's ids: slot 1 with first id 4 is camera 5.
    const unsigned camera = static_cast<unsigned>(i) + first_camera_id_;
    if (handed_over[i]) {
      if (stall_said_[i]) {
        logger_.LogInfo() << "camera " << camera << ": frames reach its worker again, after " << stalled_cycles_[i]
                          << " deliveries of the other cameras without one";
      }
      stalled_cycles_[i] = 0;
      stall_said_[i] = false;
      continue;
    }
    // Only a camera that has delivered can stall; a cycle without any hand-over tells nothing.
    if (!has_delivered_[i] || !any_handed_over) continue;
    // Testing for equality gives one warning per stall, while the count runs on so that the later
    // message can report the full length.
    if (++stalled_cycles_[i] == kStalledCycles) {
      stall_said_[i] = true;
      logger_.LogWarn() << "camera " << camera << ": no frame for its worker in the last " << kStalledCycles
                        << " deliveries of the other cameras ("
                        << (worker_behind_[i] ? "its worker has not taken the camera's frames, which are discarded"
                                              : "the camera delivered none")
                        << ")";
    }
  }
}

std::uint8_t CameraHardware::getCameraSlot(std::uint8_t camera_id) const noexcept {
  // Guards the modulo below against division by zero.
  if (first_camera_id_ == 0) return camera_id;
  return static_cast<std::uint8_t>(camera_id % first_camera_id_);
}

bool CameraHardware::getYUVBuffer(void*& address, std::uint64_t& size, const plat::camera::CameraData& frame) {
  if (!frame.buffer) return true;
  // GetBuffData reports success as true, while this method reports failure as true, hence the
  // negation.
  return !frame.buffer->GetBuffData(address, size);
}

}  // namespace camera_sdk
