// CAN message codec: between the 8 data bytes of a CAN frame and the values of its signals, for the messages of
// can/can_messages.def (the command frame 0xA1 that the gateway sends and the 30 messages it receives).
//
// Per message (namespace can, overloaded on the raw structure):
//   struct <name>_t                        one unsigned member per signal (8, 16 or 32 bits), in table order
//   int ClearFrame(<name>_t* raw)          0xA1, 0xB1, 0xB2: sets every member to 0; kNoFrame (-1) for nullptr
//   int PackFrame(uint8_t* dst, const <name>_t& raw, size_t size)
//                                          all but 0x100/0x101: writes the 8 bytes, each member masked to its
//                                          signal's length; returns 8, or kInvalidSize (-22) for size < 8 (dst
//                                          untouched)
//   int UnpackFrame(<name>_t& raw, const uint8_t* src, size_t size)
//                                          every message: fills every member; returns 0, or kInvalidSize (-22) for
//                                          size < 8 (raw untouched)
//   Only the first 8 bytes are read or written; a larger size is accepted.
//
// Per signal (namespace can::<name>::<signal>):
//   using Raw                              the member's type
//   constexpr SignalDef kDef               the signal's row of the table
//   Raw EncodeSignal(double physical)      (physical - offset) / factor (x 10 for TIMES_TEN signals), truncated to
//                                          uint32 with NaN and negative -> 0 and >= 2^32 -> 0xFFFFFFFF, then the
//                                          member's low bits; no range check
//   double DecodeSignal(Raw raw)           raw * factor + offset in double precision, never fused
//   bool IsSignalInRange(Raw raw)          raw <= the signal's raw maximum (always true for kAnyRaw)
//   The signals of 0x100 and 0x101 have only `std::uint8_t DecodeSignal(std::uint8_t raw)`, which returns raw.
//   Each message namespace also holds kFrameId, kFrameOps and kSignals (every kDef in table order).
//
// Bit numbering: bit number = 8 x byte index + bit index in the byte (bit 0 = least significant). A little-endian
// signal has its least significant bit at the start bit and runs upward; a big-endian signal has its most significant
// bit at the start bit and runs down to bit 0 of that byte, then on from bit 7 of the next byte.
//
// The codec keeps no state: any thread may call it at any time on its own buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace can {

inline constexpr std::size_t kFrameSize = 8;                 // every message is 8 data bytes
inline constexpr int kInvalidSize = -22;                     // PackFrame/UnpackFrame: buffer shorter than kFrameSize
inline constexpr int kNoFrame = -1;                          // ClearFrame: no raw structure given
inline constexpr std::uint64_t kAnyRaw = ~std::uint64_t{0};  // raw maximum of a signal without a range limit

enum class ByteOrder : std::uint8_t { kLittleEndian, kBigEndian };

// How EncodeSignal removes the factor.
enum class Scaling : std::uint8_t {
  kDivide,    // v / factor (nothing for factor 1)
  kTimesTen,  // v * 10, for factor 0.1: rounds differently (0.3 * 10 is 3.0, 0.3 / 0.1 is 2.9999999999999996)
};

enum class FrameOps : std::uint8_t { kClearPackUnpack, kPackUnpack, kUnpackOnly };

struct SignalDef {
  ByteOrder order;
  std::uint8_t start_bit;  // bit number of the least (LE) or most (BE) significant bit
  std::uint8_t length;     // 1 to 32 bits
  double factor;
  double offset;
  std::uint64_t raw_max;  // kAnyRaw: no limit
  Scaling scaling;
  bool decode_only;  // raw 8-bit signal: DecodeSignal only, returning the raw value
};

// The first two steps of EncodeSignal: (physical - offset) / factor, or x 10 for Scaling::kTimesTen, before the
// truncation and clamping. For callers that refuse a value instead of letting EncodeSignal clamp it.
[[nodiscard]] double ScaledRaw(const SignalDef& def, double physical);

// What DecodeSignal gives for `raw`: raw * factor + offset in double precision. The physical range of a signal is
// PhysicalValue(def, 0) to PhysicalValue(def, its largest raw value).
[[nodiscard]] double PhysicalValue(const SignalDef& def, std::uint32_t raw);

// The member type of a signal of `Length` bits: the smallest of 8, 16, 32 bits that holds it.
template <unsigned Length>
using RawFor =
    std::conditional_t<(Length <= 8), std::uint8_t, std::conditional_t<(Length <= 16), std::uint16_t, std::uint32_t>>;

}  // namespace can

#define CAN_ORDER_LE_ ::can::ByteOrder::kLittleEndian
#define CAN_ORDER_BE_ ::can::ByteOrder::kBigEndian
#define CAN_ENCODE_DIVIDE_ ::can::Scaling::kDivide
#define CAN_ENCODE_TIMES_TEN_ ::can::Scaling::kTimesTen
#define CAN_OPS_CLEAR_PACK_UNPACK_ ::can::FrameOps::kClearPackUnpack
#define CAN_OPS_PACK_UNPACK_ ::can::FrameOps::kPackUnpack
#define CAN_OPS_UNPACK_ONLY_ ::can::FrameOps::kUnpackOnly

// Raw structure members.
#define CAN_RAW_MEMBER_(signal, order, start, length, ...) ::can::RawFor<length> signal;
#define CAN_RAW8_MEMBER_(signal, start, length) std::uint8_t signal;

// Per-signal declarations.
#define CAN_DECLARE_SIGNAL_(signal, order, start, length, factor, offset, raw_max, encode)               \
  namespace signal {                                                                                     \
  using Raw = ::can::RawFor<length>;                                                                     \
  inline constexpr ::can::SignalDef kDef{CAN_ORDER_##order##_,   start, length, factor, offset, raw_max, \
                                         CAN_ENCODE_##encode##_, false};                                 \
  [[nodiscard]] Raw EncodeSignal(double physical);                                                       \
  [[nodiscard]] double DecodeSignal(Raw raw);                                                            \
  [[nodiscard]] bool IsSignalInRange(Raw raw);                                                           \
  }
#define CAN_DECLARE_RAW_SIGNAL_(signal, start, length)                                                             \
  namespace signal {                                                                                               \
  using Raw = std::uint8_t;                                                                                        \
  inline constexpr ::can::SignalDef kDef{::can::ByteOrder::kLittleEndian, start, length, 1.0, 0.0, ::can::kAnyRaw, \
                                         ::can::Scaling::kDivide,         true};                                   \
  [[nodiscard]] std::uint8_t DecodeSignal(std::uint8_t raw);                                                       \
  }
#define CAN_DEF_OF_(signal, ...) signal::kDef,

// Per-message frame operations.
#define CAN_DECLARE_CLEAR_(name) [[nodiscard]] int ClearFrame(name##_t* raw);
#define CAN_DECLARE_PACK_(name) [[nodiscard]] int PackFrame(std::uint8_t* dst, const name##_t& raw, std::size_t size);
#define CAN_DECLARE_UNPACK_(name) \
  [[nodiscard]] int UnpackFrame(name##_t& raw, const std::uint8_t* src, std::size_t size);
#define CAN_DECLARE_OPS_CLEAR_PACK_UNPACK_(name) \
  CAN_DECLARE_CLEAR_(name) CAN_DECLARE_PACK_(name) CAN_DECLARE_UNPACK_(name)
#define CAN_DECLARE_OPS_PACK_UNPACK_(name) CAN_DECLARE_PACK_(name) CAN_DECLARE_UNPACK_(name)
#define CAN_DECLARE_OPS_UNPACK_ONLY_(name) CAN_DECLARE_UNPACK_(name)

#define CAN_DECLARE_MESSAGE_(Name, name, id, ops, SIGNALS)                            \
  struct name##_t {                                                                   \
    SIGNALS(CAN_RAW_MEMBER_, CAN_RAW8_MEMBER_)                                        \
  };                                                                                  \
  namespace name {                                                                    \
  inline constexpr std::uint32_t kFrameId = id;                                       \
  inline constexpr ::can::FrameOps kFrameOps = CAN_OPS_##ops##_;                      \
  SIGNALS(CAN_DECLARE_SIGNAL_, CAN_DECLARE_RAW_SIGNAL_)                               \
  inline constexpr ::can::SignalDef kSignals[] = {SIGNALS(CAN_DEF_OF_, CAN_DEF_OF_)}; \
  }                                                                                   \
  CAN_DECLARE_OPS_##ops##_(name)

#include "can/can_messages.def"

namespace can {
CAN_MESSAGES(CAN_DECLARE_MESSAGE_)
}  // namespace can

#undef CAN_RAW_MEMBER_
#undef CAN_RAW8_MEMBER_
#undef CAN_DECLARE_SIGNAL_
#undef CAN_DECLARE_RAW_SIGNAL_
#undef CAN_DEF_OF_
#undef CAN_DECLARE_CLEAR_
#undef CAN_DECLARE_PACK_
#undef CAN_DECLARE_UNPACK_
#undef CAN_DECLARE_OPS_CLEAR_PACK_UNPACK_
#undef CAN_DECLARE_OPS_PACK_UNPACK_
#undef CAN_DECLARE_OPS_UNPACK_ONLY_
#undef CAN_DECLARE_MESSAGE_
#undef CAN_ORDER_LE_
#undef CAN_ORDER_BE_
#undef CAN_ENCODE_DIVIDE_
#undef CAN_ENCODE_TIMES_TEN_
#undef CAN_OPS_CLEAR_PACK_UNPACK_
#undef CAN_OPS_PACK_UNPACK_
#undef CAN_OPS_UNPACK_ONLY_
