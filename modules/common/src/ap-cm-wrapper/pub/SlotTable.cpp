/*
 * Keeps one atomic state per slot, so threads can look at and change slots without a lock. Reset
 * sizes the table before slots are used; FindFree only finds a slot and does not claim it, so the
 * caller marks it with Set.
 */
#include "ap-cm-wrapper/pub/SlotTable.h"

#include "fe_check/check.h"

namespace ap::cm {

const char* ToString(SlotState state) noexcept {
  switch (state) {
    case SlotState::kFree:
      return "free";
    case SlotState::kInUse:
      return "in use";
    case SlotState::kSent:
      return "sent";
  }
  return "unknown";
}

// Replaces the array and size_ without synchronisation, so no other thread may use the table
// meanwhile.
void SlotTable::Reset(std::int32_t size) {
  FE_CHECK(size >= 0, "SlotTable::Reset: negative size");
  states_ = std::make_unique<std::atomic<std::int32_t>[]>(static_cast<std::size_t>(size));
  for (std::int32_t i = 0; i < size; ++i) {
    states_[i].store(static_cast<std::int32_t>(SlotState::kFree), std::memory_order_relaxed);
  }
  size_ = size;
}

// Gives the lowest free index, or -1 when none is free or the table is empty.
std::int32_t SlotTable::FindFree() const noexcept {
  for (std::int32_t i = 0; i < size_; ++i) {
    if (states_[i].load(std::memory_order_acquire) == static_cast<std::int32_t>(SlotState::kFree)) {
      return i;
    }
  }
  return -1;
}

SlotState SlotTable::Get(std::int32_t slot) const noexcept {
  FE_CHECK(Contains(slot), "SlotTable::Get: slot outside the table");
  return static_cast<SlotState>(states_[slot].load(std::memory_order_acquire));
}

// The release store pairs with the acquire loads in Get and FindFree: whoever sees the new state
// also sees what was written before it.
void SlotTable::Set(std::int32_t slot, SlotState state) noexcept {
  FE_CHECK(Contains(slot), "SlotTable::Set: slot outside the table");
  states_[slot].store(static_cast<std::int32_t>(state), std::memory_order_release);
}

}  // namespace ap::cm
