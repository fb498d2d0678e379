// Binary serializer of the described service data types, derived from their fields::Describe list.
//
// Wire form (little-endian, no padding), member by member in declaration order:
//   bool                      1 byte, 0 or 1
//   integers, float, double   their bytes
//   enums                     their underlying integer
//   std::string               uint32 length, then the characters
//   std::vector<E>            uint32 element count, then the elements; when BlockCopyable<E> the
//                             elements are one block of count * sizeof(E) bytes
//   std::array<E, N>, E[N]    the N elements
//   described struct          its members
//   raw-data handle           nothing in place: the buffer's bytes follow all fields, one block
//                             per raw member in field order (uint64 length, then the bytes)
//
// Raw-data handles are types P with a RawData<P> specialisation (see below); the camera's
// memory-buffer handle is one. A sample's raw buffers are viewed once (Serialization): what was
// sized is what is written, and a buffer that cannot be read refuses the whole sample.
// Everything here is thread-compatible: no shared state.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "field_codec/fields.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wire form is the host's little-endian layout");

namespace fields {

// Opt-in: a vector of E is copied as one block. Specialise only for trivially copyable records
// without padding whose layout is pinned with static_asserts.
template <typename E>
struct BlockCopyable : std::false_type {};

// Opt-in: P is a handle of an out-of-band buffer. A specialisation provides
//   static bool View(P handle, const std::uint8_t** data, std::size_t* size);  // sender; null: size 0;
//                                                           // false: the buffer cannot be read
//   static void Sent(P& handle);    // sender, after the send: the buffer is handed over, handle := null
//   static P Adopt(const std::uint8_t* data, std::size_t size);  // receiver: a buffer holding the bytes
//   static void Release(P& handle);  // receiver: gives back a buffer Adopt made, handle := null
template <typename P>
struct RawData : std::false_type {};

enum class DecodeStatus : std::uint8_t {
  kOk = 0,
  kTruncated,      // the bytes end inside a member
  kInvalidValue,   // a bool other than 0 or 1
  kTrailingBytes,  // bytes left after the last member
};

inline const char* ToString(DecodeStatus status) noexcept {
  switch (status) {
    case DecodeStatus::kOk: return "ok";
    case DecodeStatus::kTruncated: return "truncated";
    case DecodeStatus::kInvalidValue: return "invalid value";
    case DecodeStatus::kTrailingBytes: return "trailing bytes";
  }
  return "unknown";
}

namespace detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename E, typename A>
struct IsVector<std::vector<E, A>> : std::true_type {};

template <typename T>
struct IsStdArray : std::false_type {};
template <typename E, std::size_t N>
struct IsStdArray<std::array<E, N>> : std::true_type {};

template <typename T>
inline constexpr bool kIsRaw = RawData<T>::value;

template <typename T>
inline constexpr bool kIsScalar = std::is_arithmetic_v<T> || std::is_enum_v<T>;

// ---- size -------------------------------------------------------------------------------------

// One raw block as its buffer was viewed.
struct RawView {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

struct Sizer {
  std::size_t fields = 0;
  std::size_t raw = 0;
  bool readable = true;         // every raw buffer could be viewed
  std::vector<RawView>* views = nullptr;  // the raw blocks in field order, as written later

  template <typename T>
  void Add(const T& value) {
    if constexpr (kIsScalar<T>) {
      fields += sizeof(T);
    } else if constexpr (std::is_same_v<T, std::string>) {
      fields += sizeof(std::uint32_t) + value.size();
    } else if constexpr (IsVector<T>::value) {
      using E = typename T::value_type;
      fields += sizeof(std::uint32_t);
      if constexpr (kIsScalar<E> || BlockCopyable<E>::value) {
        fields += value.size() * sizeof(E);
      } else {
        for (const auto& element : value) Add(element);
      }
    } else if constexpr (IsStdArray<T>::value || std::is_array_v<T>) {
      for (const auto& element : value) Add(element);
    } else if constexpr (kIsRaw<T>) {
      RawView view;
      if (!RawData<T>::View(value, &view.data, &view.size)) {
        readable = false;
        view = RawView{};
      }
      views->push_back(view);
      raw += sizeof(std::uint64_t) + view.size;
    } else {
      VisitFields(value, [&](const char*, const auto& member) { Add(member); });
    }
  }
};

// ---- write ------------------------------------------------------------------------------------

struct Writer {
  std::uint8_t* out;
  std::uint8_t* raw_out;                // where the raw blocks go, after the fields
  const std::vector<RawView>* views;    // the Sizer's views, taken in the same order
  std::size_t next_view = 0;

  void Bytes(const void* data, std::size_t size) {
    if (size != 0) std::memcpy(out, data, size);
    out += size;
  }
  void Length(std::size_t n) {
    const auto length = static_cast<std::uint32_t>(n);
    Bytes(&length, sizeof(length));
  }

  template <typename T>
  void Put(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
      const std::uint8_t byte = value ? 1 : 0;
      Bytes(&byte, 1);
    } else if constexpr (kIsScalar<T>) {
      Bytes(&value, sizeof(T));
    } else if constexpr (std::is_same_v<T, std::string>) {
      Length(value.size());
      Bytes(value.data(), value.size());
    } else if constexpr (IsVector<T>::value) {
      using E = typename T::value_type;
      Length(value.size());
      if constexpr ((kIsScalar<E> && !std::is_same_v<E, bool>) || BlockCopyable<E>::value) {
        Bytes(value.data(), value.size() * sizeof(E));
      } else {
        for (const auto& element : value) Put(static_cast<const E&>(element));
      }
    } else if constexpr (IsStdArray<T>::value || std::is_array_v<T>) {
      for (const auto& element : value) Put(element);
    } else if constexpr (kIsRaw<T>) {
      const RawView& view = (*views)[next_view++];
      const auto length = static_cast<std::uint64_t>(view.size);
      std::memcpy(raw_out, &length, sizeof(length));
      raw_out += sizeof(length);
      if (view.size != 0) std::memcpy(raw_out, view.data, view.size);
      raw_out += view.size;
    } else {
      VisitFields(value, [&](const char*, const auto& member) { Put(member); });
    }
  }
};

// ---- minimum wire size ------------------------------------------------------------------------

// Fewest bytes one value of T takes in a message (a raw-data handle: its block's length field), so
// that an element count can be checked against the bytes left before anything is allocated.
template <typename T>
std::size_t MinWireSize() {
  if constexpr (kIsScalar<T>) {
    return sizeof(T);
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value) {
    return sizeof(std::uint32_t);
  } else if constexpr (IsStdArray<T>::value) {
    return std::tuple_size<T>::value * MinWireSize<typename T::value_type>();
  } else if constexpr (std::is_array_v<T>) {
    return std::extent_v<T> * MinWireSize<std::remove_extent_t<T>>();
  } else if constexpr (kIsRaw<T>) {
    return sizeof(std::uint64_t);
  } else {
    static const std::size_t size = [] {
      std::size_t total = 0;
      const T probe{};
      VisitFields(probe, [&total](const char*, const auto& member) {
        total += MinWireSize<std::decay_t<decltype(member)>>();
      });
      return total;
    }();
    return size;
  }
}

// ---- read -------------------------------------------------------------------------------------

struct Reader {
  Reader(const std::uint8_t* begin, const std::uint8_t* stop) : in(begin), end(stop) {}

  const std::uint8_t* in;
  const std::uint8_t* end;  // end of the message
  DecodeStatus status = DecodeStatus::kOk;
  std::vector<void (*)(void*, const std::uint8_t*, std::size_t)> raw_setters;
  std::vector<void (*)(void*)> raw_releasers;
  std::vector<void*> raw_targets;
  std::size_t raw_adopted = 0;  // raw_targets[0, raw_adopted) hold buffers Adopt made

  bool Bytes(void* data, std::size_t size) {
    if (status != DecodeStatus::kOk) return false;
    if (static_cast<std::size_t>(end - in) < size) {
      status = DecodeStatus::kTruncated;
      return false;
    }
    if (size != 0) std::memcpy(data, in, size);
    in += size;
    return true;
  }
  bool Length(std::size_t* n) {
    std::uint32_t length = 0;
    if (!Bytes(&length, sizeof(length))) return false;
    *n = length;
    return true;
  }
  // Rejects a count whose elements cannot fit in what is left, before anything is allocated.
  bool Fits(std::size_t count, std::size_t min_element_size) {
    if (min_element_size != 0 && count > static_cast<std::size_t>(end - in) / min_element_size) {
      status = DecodeStatus::kTruncated;
      return false;
    }
    return true;
  }

  template <typename T>
  void Get(T& value) {
    if (status != DecodeStatus::kOk) return;
    if constexpr (std::is_same_v<T, bool>) {
      std::uint8_t byte = 0;
      if (!Bytes(&byte, 1)) return;
      if (byte > 1) {
        status = DecodeStatus::kInvalidValue;
        return;
      }
      value = byte == 1;
    } else if constexpr (kIsScalar<T>) {
      Bytes(&value, sizeof(T));
    } else if constexpr (std::is_same_v<T, std::string>) {
      std::size_t n = 0;
      if (!Length(&n) || !Fits(n, 1)) return;
      value.assign(reinterpret_cast<const char*>(in), n);
      in += n;
    } else if constexpr (IsVector<T>::value) {
      using E = typename T::value_type;
      std::size_t n = 0;
      if (!Length(&n)) return;
      if constexpr ((kIsScalar<E> && !std::is_same_v<E, bool>) || BlockCopyable<E>::value) {
        if (!Fits(n, sizeof(E))) return;
        if (reinterpret_cast<std::uintptr_t>(in) % alignof(E) == 0) {
          // One copy, without value-initialising the elements first (a recycled sample keeps its
          // capacity, so nothing is allocated either).
          const E* first = reinterpret_cast<const E*>(in);
          value.assign(first, first + n);
          in += n * sizeof(E);
        } else {
          value.resize(n);
          Bytes(value.data(), n * sizeof(E));
        }
      } else {
        if (!Fits(n, std::max<std::size_t>(1, MinWireSize<E>()))) return;
        value.resize(n);
        for (std::size_t i = 0; i < n && status == DecodeStatus::kOk; ++i) {
          E element{};
          Get(element);
          value[i] = std::move(element);
        }
      }
    } else if constexpr (IsStdArray<T>::value || std::is_array_v<T>) {
      for (auto& element : value) Get(element);
    } else if constexpr (kIsRaw<T>) {
      raw_targets.push_back(&value);
      raw_setters.push_back([](void* target, const std::uint8_t* data, std::size_t size) {
        *static_cast<T*>(target) = RawData<T>::Adopt(data, size);
      });
      raw_releasers.push_back([](void* target) { RawData<T>::Release(*static_cast<T*>(target)); });
    } else {
      VisitFields(value, [&](const char*, auto& member) { Get(member); });
    }
  }

  void ReadRawBlocks() {
    for (std::size_t i = 0; i < raw_targets.size() && status == DecodeStatus::kOk; ++i) {
      std::uint64_t length = 0;
      if (!Bytes(&length, sizeof(length))) return;
      if (length > static_cast<std::uint64_t>(end - in)) {
        status = DecodeStatus::kTruncated;
        return;
      }
      raw_setters[i](raw_targets[i], in, static_cast<std::size_t>(length));
      raw_adopted = i + 1;
      in += length;
    }
  }

  // A value that failed to decode keeps none of the buffers adopted for it.
  void ReleaseAdopted() {
    for (std::size_t i = 0; i < raw_adopted; ++i) raw_releasers[i](raw_targets[i]);
    raw_adopted = 0;
  }
};

// ---- reset ------------------------------------------------------------------------------------

template <typename T>
void Reset(T& value) {
  if constexpr (kIsScalar<T>) {
    value = T{};
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value) {
    value.clear();
  } else if constexpr (IsStdArray<T>::value || std::is_array_v<T>) {
    for (auto& element : value) Reset(element);
  } else if constexpr (kIsRaw<T> || std::is_pointer_v<T>) {
    value = T{};
  } else {
    VisitFields(value, [](const char*, auto& member) { Reset(member); });
  }
}

// Calls RawData<P>::Sent (sent) or RawData<P>::Release (received) on every raw-data handle of value.
template <bool kSent, typename T>
void ReleaseRaw(T& value) {
  if constexpr (kIsRaw<T>) {
    if constexpr (kSent) {
      RawData<T>::Sent(value);
    } else {
      RawData<T>::Release(value);
    }
  } else if constexpr (IsStdArray<T>::value || std::is_array_v<T>) {
    for (auto& element : value) ReleaseRaw<kSent>(element);
  } else if constexpr (kIsDescribed<T>) {
    VisitFields(value, [](const char*, auto& member) { ReleaseRaw<kSent>(member); });
  }
}

}  // namespace detail

// One value's serialized form, sized once: every raw buffer is viewed here, once, and WriteInto writes those
// views, so the bytes written are the bytes sized. The value and its raw buffers must stay unchanged while the
// object lives.
template <typename T>
class Serialization {
 public:
  explicit Serialization(const T& value) : value_(value) {
    detail::Sizer sizer{0, 0, true, &views_};
    sizer.Add(value);
    fields_ = sizer.fields;
    size_ = sizer.fields + sizer.raw;
    readable_ = sizer.readable;
  }

  // False when a raw buffer could not be read: the value must not be sent.
  bool Readable() const noexcept { return readable_; }
  // Bytes that WriteInto writes.
  std::size_t Size() const noexcept { return size_; }

  // Writes Size() bytes into out, which holds size bytes. False, writing nothing, when the value is not readable
  // or size is not Size().
  bool WriteInto(std::uint8_t* out, std::size_t size) const {
    if (!readable_ || size != size_) return false;
    detail::Writer writer{out, out + fields_, &views_};
    writer.Put(value_);
    return true;
  }

 private:
  const T& value_;
  std::vector<detail::RawView> views_;  // empty for a type without raw members: nothing is allocated
  std::size_t fields_ = 0;
  std::size_t size_ = 0;
  bool readable_ = true;
};

// Bytes that SerializeInto writes for value (a raw buffer that cannot be read counts as empty).
template <typename T>
std::size_t SerializedSize(const T& value) {
  return Serialization<T>(value).Size();
}

// Writes value into out, which holds size bytes. False, writing nothing, when a raw buffer cannot be read or the
// value does not take exactly size bytes (each raw buffer is viewed anew: a sender uses Serialization).
template <typename T>
bool SerializeInto(const T& value, std::uint8_t* out, std::size_t size) {
  return Serialization<T>(value).WriteInto(out, size);
}

// The value's bytes; empty when a raw buffer cannot be read.
template <typename T>
std::vector<std::uint8_t> Serialize(const T& value) {
  const Serialization<T> serialization(value);
  if (!serialization.Readable()) return {};
  std::vector<std::uint8_t> bytes(serialization.Size());
  static_cast<void>(serialization.WriteInto(bytes.data(), bytes.size()));  // sized just above
  return bytes;
}

// Decodes one serialized value from exactly size bytes. On failure value is partly written, and every raw-data
// buffer adopted for it has been released again (its handles are null).
template <typename T>
DecodeStatus DeserializeFrom(const std::uint8_t* data, std::size_t size, T& value) {
  detail::Reader reader(data, data + size);
  reader.Get(value);
  reader.ReadRawBlocks();
  DecodeStatus status = reader.status;
  if (status == DecodeStatus::kOk && reader.in != reader.end) status = DecodeStatus::kTrailingBytes;
  if (status != DecodeStatus::kOk) reader.ReleaseAdopted();
  return status;
}

// Sets every member to its value-initialised state while sequences and strings keep their
// capacity (a recycled sample then equals a fresh T{}).
template <typename T>
void ResetKeepingCapacity(T& value) {
  detail::Reset(value);
}

// Hands over the raw-data buffers of a sent sample (RawData<P>::Sent on each handle).
template <typename T>
void ReleaseRawData(T& value) {
  detail::ReleaseRaw<true>(value);
}

// Gives back the raw-data buffers of a received sample that its receiver is done with (RawData<P>::Release on
// each handle).
template <typename T>
void ReleaseReceivedRawData(T& value) {
  detail::ReleaseRaw<false>(value);
}

}  // namespace fields
