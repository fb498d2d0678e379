/*
 * Decodes CAN records by their id and keeps the latest signals of each message in one CAN2SWC
 * record. DispatchFrame switches over cases that macros generate from the list of received
 * messages: each unpacks the frame, decodes the signals into a local group and hands the finished
 * group to SignalStore::WriteGroup. Readers take the whole record through CopyTo or Snapshot,
 * under the store's mutex. Static assertions compare the member lists with the codec's tables at
 * compile time.
 */
#include "can/signal_store.h"

#include <cstddef>
#include <iterator>
#include <type_traits>

#include "can/codec.h"

namespace can {
namespace {

// Counts by visiting a value-initialised Group in a constant expression, so the result can be used
// in static_assert.
template <typename Group>
constexpr std::size_t FieldCount() {
  Group group{};
  std::size_t count = 0;
  fields::Describe<Group>::Visit(group, [&count](const char*, const auto&) { ++count; });
  return count;
}

// The codec's table and CAN2SWC's member list are two lists of the same signals: a renamed, missing or extra member
// fails here, and so does an integer member whose signal is scaled.
#define CAN_CHECK_MEMBER_(signal, ...)                                                     \
  static_assert(std::is_floating_point_v<decltype(group.signal)> ||                        \
                    (msg::signal::kDef.factor == 1.0 && msg::signal::kDef.offset == 0.0 && \
                     sizeof(group.signal) >= sizeof(msg::signal::Raw)),                    \
                #signal ": an integer member needs an unscaled signal that fits it");
// The cast to an integer member loses no fraction only because CAN_CHECK_MEMBER_ demands factor 1
// and offset 0. With a factor of 0.1, raw 15 would mean 1.5 and be stored as 1.
#define CAN_DECODE_MEMBER_(signal, ...) \
  group.signal = static_cast<decltype(group.signal)>(msg::signal::DecodeSignal(raw.signal));

// The alias msg is what lets the member macros find each signal's definition. The 3 added to the
// signal count stands for timestamp_s, timestamp_ns and crc8, which come from outside the frame's
// signals: a message of 7 signals needs 10 members.
#define CAN_DISPATCH_CASE_(Name, name, id, ops, SIGNALS)                                                        \
  case name::kFrameId: {                                                                                        \
    namespace msg = name;                                                                                       \
    static_assert(FieldCount<::Name>() == std::size(msg::kSignals) + 3, #Name ": members differ from signals"); \
    name##_t raw{};                                                                                             \
    (void)UnpackFrame(raw, record.data.data(), record.data.size()); /* 8 bytes: cannot fail */                  \
    ::Name group{};                                                                                             \
    SIGNALS(CAN_CHECK_MEMBER_, CAN_CHECK_MEMBER_)                                                               \
    SIGNALS(CAN_DECODE_MEMBER_, CAN_DECODE_MEMBER_)                                                             \
    group.timestamp_s = record.timestamp_s;                                                                     \
    group.timestamp_ns = record.timestamp_ns;                                                                   \
    group.crc8 = crc8;                                                                                          \
    store.WriteGroup(&CAN2SWC::Name##_Signals, group);                                                          \
    return DispatchResult::kStored;                                                                             \
  }

// Each message in the list becomes +1, so two messages would expand to 0 +1 +1.
#define CAN_COUNT_MESSAGE_(...) +1
static_assert(FieldCount<CAN2SWC>() == 0 CAN_RECEIVED_MESSAGES(CAN_COUNT_MESSAGE_),
              "CAN2SWC has one group per received message");

}  // namespace

// The lock is held for the whole copy, so the groups in out belong to one moment.
void SignalStore::CopyTo(CAN2SWC& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  out = signals_;
}

// Returns the whole record by value; a caller that reads often can reuse its own record with
// CopyTo.
CAN2SWC SignalStore::Snapshot() const {
  CAN2SWC copy;
  CopyTo(copy);
  return copy;
}

SignalStore& CanSignalStore() {
  static SignalStore store;  // constant-initialised (constexpr constructor)
  return store;
}

const char* ToString(DispatchResult result) {
  switch (result) {
    case DispatchResult::kStored:
      return "stored";
    case DispatchResult::kCommandFrame:
      return "command frame ignored";
    case DispatchResult::kUnknownId:
      return "unknown CAN id";
  }
  return "unknown dispatch result";
}

// Only a stored frame changes the store; the command frame and unknown ids leave it as it was.
DispatchResult DispatchFrame(SignalStore& store, const CanFrameRecord& record, std::uint8_t crc8) {
  switch (record.can_id) {
    case command_frame::kFrameId: {
      // The gateway's own command frame: decoded like any frame, but it has no group.
      command_frame_t raw{};
      (void)UnpackFrame(raw, record.data.data(), record.data.size());
      return DispatchResult::kCommandFrame;
    }
      CAN_RECEIVED_MESSAGES(CAN_DISPATCH_CASE_)
    default:
      return DispatchResult::kUnknownId;
  }
}

DispatchResult DispatchFrame(const CanFrameRecord& record, std::uint8_t crc8) {
  return DispatchFrame(CanSignalStore(), record, crc8);
}

}  // namespace can
