// Test-side view of the codec table: every message and signal of can/can_messages.def with type-erased access to its
// raw structure and operations, so tests can run one check over all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "can/codec.h"

namespace can::test {

struct SignalInfo {
  const char* name;
  SignalDef def;
  unsigned member_bits;                         // 8, 16 or 32
  std::uint32_t (*get)(const void* raw);        // the member
  void (*set)(void* raw, std::uint32_t value);  // value cut to the member's width
  double (*decode)(std::uint32_t raw);          // DecodeSignal of the raw value cut to the member's width
  std::uint32_t (*encode)(double physical);     // EncodeSignal; nullptr for decode-only signals
  bool (*in_range)(std::uint32_t raw);          // IsSignalInRange; nullptr for decode-only signals

  std::uint32_t FieldMax() const { return def.length == 32 ? 0xFFFFFFFFu : (1u << def.length) - 1; }
  std::uint32_t MemberMax() const { return member_bits == 32 ? 0xFFFFFFFFu : (1u << member_bits) - 1; }
};

// Storage large and aligned enough for any raw structure.
struct RawBuffer {
  alignas(8) std::uint8_t bytes[64];
};

struct MessageInfo {
  const char* name;
  std::uint32_t id;
  FrameOps ops;
  bool received;
  std::size_t raw_size;
  std::vector<SignalInfo> signals;
  int (*clear)(void* raw);                                            // nullptr unless clearable
  int (*pack)(std::uint8_t* dst, const void* raw, std::size_t size);  // nullptr for unpack-only
  int (*unpack)(void* raw, const std::uint8_t* src, std::size_t size);
};

// GoogleTest prints a parameter by its name.
inline void PrintTo(const MessageInfo& message, std::ostream* out) { *out << message.name; }

// The command frame first, then the received messages in CAN2SWC group order.
const std::vector<MessageInfo>& Catalog();

}  // namespace can::test
