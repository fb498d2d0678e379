// The decoded-signal store: the latest decoded value of every signal of the 30 received CAN messages, laid out as the
// CAN2SWC record that the gateway publishes.
//
// Threads: DispatchFrame (the receive thread) writes one group at a time and the publish thread copies the whole
// record, both under the store's one mutex, so a copy never holds a half-written group.
#pragma once

#include <cstdint>
#include <mutex>

#include "can/can_frame_record.h"
#include "types/can2swc.h"

namespace can {

class SignalStore {
 public:
  // Zero-filled. constexpr, so the process-wide store is constant-initialised: no start-up race.
  constexpr SignalStore() = default;
  SignalStore(const SignalStore&) = delete;
  SignalStore& operator=(const SignalStore&) = delete;

  // Copies the whole record under the mutex (the publish copy).
  void CopyTo(CAN2SWC& out) const;
  [[nodiscard]] CAN2SWC Snapshot() const;

  // Replaces one group under the mutex, e.g. WriteGroup(&CAN2SWC::IMU_ORIGIN_GYRO_Signals, group).
  template <typename Group>
  void WriteGroup(Group CAN2SWC::*member, const Group& group) {
    std::lock_guard<std::mutex> lock(mutex_);
    signals_.*member = group;
  }

 private:
  mutable std::mutex mutex_;
  CAN2SWC signals_{};  // guarded by mutex_
};

// The one process-wide store: zero-filled before first use, lives until the process ends, never cleared.
SignalStore& CanSignalStore();

enum class DispatchResult {
  kStored,        // the record's group was replaced
  kCommandFrame,  // id 0xA1, the gateway's own command frame: unpacked and discarded
  kUnknownId,     // no message of the table: nothing changed
};

[[nodiscard]] const char* ToString(DispatchResult result);

// Decodes the record's 8 data bytes into the group of its CAN id: every signal decoded (float64 members take the
// physical value, integer members the raw value), the record's two timestamps copied and crc8 set from the argument.
// Safe to call from any thread; the result may be ignored.
DispatchResult DispatchFrame(SignalStore& store, const CanFrameRecord& record, std::uint8_t crc8);

// DispatchFrame into CanSignalStore().
DispatchResult DispatchFrame(const CanFrameRecord& record, std::uint8_t crc8);

}  // namespace can
