// States of the slots of a publish wrapper's sample pool, shared by the publishing thread and the
// refill thread.
//
// The state is the hand-over of a slot's sample: the publishing thread touches a sample only while
// its slot is kInUse, the refill thread only while it is kSent. Every state is written with release
// and read with acquire, so whoever sees a new state also sees the sample as the writer left it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace ap::cm {

enum class SlotState : std::int32_t {
  kFree = 0,   // holds a fresh sample; FindFree may hand it out
  kInUse = 1,  // handed out for filling
  kSent = 2,   // its sample was sent; waits for the refill thread
};

const char* ToString(SlotState state) noexcept;

class SlotTable final {
 public:
  // An empty table (no slots) until Reset.
  SlotTable() = default;
  SlotTable(const SlotTable&) = delete;
  SlotTable& operator=(const SlotTable&) = delete;

  // Makes `size` free slots. Not thread-safe: called before any other thread uses the table.
  void Reset(std::int32_t size);

  std::int32_t Size() const noexcept { return size_; }
  bool Contains(std::int32_t slot) const noexcept { return slot >= 0 && slot < size_; }

  // Lowest free slot, or -1 when none is free. Thread-safe.
  std::int32_t FindFree() const noexcept;

  // The slot must exist (checked in every build). Thread-safe.
  SlotState Get(std::int32_t slot) const noexcept;
  void Set(std::int32_t slot, SlotState state) noexcept;

 private:
  std::int32_t size_ = 0;
  std::unique_ptr<std::atomic<std::int32_t>[]> states_;  // size_ entries; atomic, no lock
};

}  // namespace ap::cm
