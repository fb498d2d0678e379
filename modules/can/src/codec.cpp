// The codec's functions, expanded from can/can_messages.def. This file is compiled with -ffp-contract=off: decoded
// values must be the same bits on every target, so raw * factor + offset is never fused into one rounding.
#include "can/codec.h"

#include <cstdint>
#include <limits>

#include "fe_check/check.h"

namespace can {
namespace {

constexpr std::uint64_t LowMask(unsigned length) {
  return length >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << length) - 1;
}

// Where the signal's least significant bit sits when the 8 bytes are read as one 64-bit word: the little-endian word
// (byte 0 lowest) for LE signals, the big-endian word (byte 0 highest) for BE signals. In the big-endian word a BE
// signal is one contiguous run: bit index b of byte k is word position 8 * (7 - k) + b, and "down to bit 0, then on
// from bit 7 of the next byte" is simply the next lower position.
constexpr int WordShift(const SignalDef& def) {
  if (def.order == ByteOrder::kLittleEndian) return def.start_bit;
  const int msb = (7 - def.start_bit / 8) * 8 + def.start_bit % 8;
  return msb - def.length + 1;
}

constexpr std::uint64_t ByteSwap(std::uint64_t word) {
  std::uint64_t swapped = 0;
  for (int i = 0; i < 8; ++i) swapped |= ((word >> (8 * i)) & 0xFF) << (8 * (7 - i));
  return swapped;
}

constexpr bool FitsInFrame(const SignalDef& def) {
  if (def.length < 1 || def.length > 32 || def.start_bit > 63) return false;
  if (def.order == ByteOrder::kLittleEndian) return def.start_bit + def.length <= 64;
  return WordShift(def) >= 0;
}

// The bit numbers (8 x byte + bit) a signal occupies.
constexpr std::uint64_t OccupiedBits(const SignalDef& def) {
  const std::uint64_t in_word = LowMask(def.length) << WordShift(def);
  return def.order == ByteOrder::kLittleEndian ? in_word : ByteSwap(in_word);
}

template <std::size_t N>
constexpr bool SignalsFitAndAreDisjoint(const SignalDef (&defs)[N]) {
  std::uint64_t used = 0;
  for (const SignalDef& def : defs) {
    if (!FitsInFrame(def) || (used & OccupiedBits(def)) != 0) return false;
    used |= OccupiedBits(def);
  }
  return true;
}

// The 8 data bytes as the two words of WordShift.
struct FrameWords {
  std::uint64_t le = 0;
  std::uint64_t be = 0;

  static FrameWords Load(const std::uint8_t* src) {
    FrameWords words;
    for (std::size_t i = 0; i < kFrameSize; ++i) {
      words.le |= std::uint64_t{src[i]} << (8 * i);
      words.be = (words.be << 8) | src[i];
    }
    return words;
  }

  // The two words never overlap (SignalsFitAndAreDisjoint), so their bytes are simply ORed.
  void Store(std::uint8_t* dst) const {
    for (std::size_t i = 0; i < kFrameSize; ++i) {
      dst[i] = static_cast<std::uint8_t>((le >> (8 * i)) | (be >> (8 * (7 - i))));
    }
  }

  template <typename Raw>
  Raw Extract(const SignalDef& def) const {
    const std::uint64_t word = def.order == ByteOrder::kLittleEndian ? le : be;
    return static_cast<Raw>((word >> WordShift(def)) & LowMask(def.length));
  }

  void Insert(const SignalDef& def, std::uint64_t member) {
    std::uint64_t& word = def.order == ByteOrder::kLittleEndian ? le : be;
    word |= (member & LowMask(def.length)) << WordShift(def);
  }
};

double Scale(const SignalDef& def, double physical) {
  double v = physical;
  if (def.offset != 0.0) v = v - def.offset;
  if (def.factor != 1.0) v = def.scaling == Scaling::kTimesTen ? v * 10.0 : v / def.factor;
  return v;
}

std::uint32_t EncodeRaw(const SignalDef& def, double physical) {
  const double v = Scale(def, physical);
  // A plain cast of NaN, a negative or a too large value is undefined: clamp first.
  if (!(v >= 0.0)) return 0;
  if (v >= 4294967296.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

double DecodeRaw(const SignalDef& def, std::uint32_t raw) {
  double v = static_cast<double>(raw);
  if (def.factor != 1.0) v = v * def.factor;
  if (def.offset != 0.0) v = v + def.offset;
  return v;
}

}  // namespace

double ScaledRaw(const SignalDef& def, double physical) { return Scale(def, physical); }

double PhysicalValue(const SignalDef& def, std::uint32_t raw) { return DecodeRaw(def, raw); }

#define CAN_DEFINE_SIGNAL_(signal, ...)                                                                       \
  namespace signal {                                                                                          \
  static_assert(kDef.raw_max == kAnyRaw || kDef.raw_max <= std::numeric_limits<Raw>::max(),                   \
                #signal ": raw maximum does not fit the member");                                             \
  static_assert(kDef.scaling != Scaling::kTimesTen || kDef.factor == 0.1, #signal ": x 10 needs factor 0.1"); \
  Raw EncodeSignal(double physical) { return static_cast<Raw>(EncodeRaw(kDef, physical)); }                   \
  double DecodeSignal(Raw raw) { return DecodeRaw(kDef, raw); }                                               \
  bool IsSignalInRange(Raw raw) { return kDef.raw_max == kAnyRaw || raw <= kDef.raw_max; }                    \
  }
#define CAN_DEFINE_RAW_SIGNAL_(signal, ...)                   \
  namespace signal {                                          \
  std::uint8_t DecodeSignal(std::uint8_t raw) { return raw; } \
  }

#define CAN_INSERT_(signal, ...) words.Insert(msg::signal::kDef, raw.signal);
#define CAN_EXTRACT_(signal, ...) raw.signal = words.Extract<decltype(raw.signal)>(msg::signal::kDef);

#define CAN_DEFINE_CLEAR_(name, SIGNALS) \
  int ClearFrame(name##_t* raw) {        \
    if (raw == nullptr) return kNoFrame; \
    *raw = name##_t{};                   \
    return 0;                            \
  }
#define CAN_DEFINE_PACK_(name, SIGNALS)                                     \
  int PackFrame(std::uint8_t* dst, const name##_t& raw, std::size_t size) { \
    namespace msg = name;                                                   \
    if (size < kFrameSize) return kInvalidSize;                             \
    FE_CHECK(dst != nullptr, "no frame buffer");                            \
    FrameWords words;                                                       \
    SIGNALS(CAN_INSERT_, CAN_INSERT_)                                       \
    words.Store(dst);                                                       \
    return static_cast<int>(kFrameSize);                                    \
  }
#define CAN_DEFINE_UNPACK_(name, SIGNALS)                                     \
  int UnpackFrame(name##_t& raw, const std::uint8_t* src, std::size_t size) { \
    namespace msg = name;                                                     \
    if (size < kFrameSize) return kInvalidSize;                               \
    FE_CHECK(src != nullptr, "no frame bytes");                               \
    const FrameWords words = FrameWords::Load(src);                           \
    SIGNALS(CAN_EXTRACT_, CAN_EXTRACT_)                                       \
    return 0;                                                                 \
  }
#define CAN_DEFINE_OPS_CLEAR_PACK_UNPACK_(name, SIGNALS) \
  CAN_DEFINE_CLEAR_(name, SIGNALS) CAN_DEFINE_PACK_(name, SIGNALS) CAN_DEFINE_UNPACK_(name, SIGNALS)
#define CAN_DEFINE_OPS_PACK_UNPACK_(name, SIGNALS) CAN_DEFINE_PACK_(name, SIGNALS) CAN_DEFINE_UNPACK_(name, SIGNALS)
#define CAN_DEFINE_OPS_UNPACK_ONLY_(name, SIGNALS) CAN_DEFINE_UNPACK_(name, SIGNALS)

#define CAN_DEFINE_MESSAGE_(Name, name, id, ops, SIGNALS)                                                     \
  namespace name {                                                                                            \
  static_assert(SignalsFitAndAreDisjoint(kSignals), #Name ": a signal leaves the frame or overlaps another"); \
  SIGNALS(CAN_DEFINE_SIGNAL_, CAN_DEFINE_RAW_SIGNAL_)                                                         \
  }                                                                                                           \
  CAN_DEFINE_OPS_##ops##_(name, SIGNALS)

CAN_MESSAGES(CAN_DEFINE_MESSAGE_)

}  // namespace can
