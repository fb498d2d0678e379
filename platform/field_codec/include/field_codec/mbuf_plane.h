// How a platform memory buffer (Mbuf) crosses the middleware beside the serialized fields.
//
// A sample member of type Mbuf* is a raw-data handle: the sender's buffer bytes travel after the
// fields; once sent, the sender's buffer goes back to its pool (`sent`); the receiver gets a buffer
// of its own holding the bytes (`adopt`) and returns it to its pool when done with it (`sent` as
// well; a sample that fails to decode returns it at once). The
// memory-buffer stand-in installs the three functions at start (mbuf_plane::Install); until then a
// buffer travels as zero bytes and the receiver sees a null handle. A buffer the HAL will not let
// the sender read refuses its sample's send; the sending thread's count of such views tells that
// refusal from the transport's (ThreadViewFailures).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "field_codec/serialize.h"

struct Mbuf;  // the buffer HAL's memory buffer; defined by the memory-buffer stand-in

namespace mbuf_plane {

struct Hooks {
  // Sender: data address and length of a buffer; 0, or the HAL's result when the buffer cannot be read.
  std::int32_t (*view)(Mbuf* buffer, const std::uint8_t** data, std::size_t* size) = nullptr;
  // Returns the buffer to its pool: the sender's after the send, a receiver's when it is done with it.
  void (*sent)(Mbuf* buffer) = nullptr;
  // Receiver: a buffer holding size bytes, or null (pool exhausted).
  Mbuf* (*adopt)(const std::uint8_t* data, std::size_t size) = nullptr;
};

namespace detail {
struct AtomicHooks {
  std::atomic<decltype(Hooks::view)> view{nullptr};
  std::atomic<decltype(Hooks::sent)> sent{nullptr};
  std::atomic<decltype(Hooks::adopt)> adopt{nullptr};
};
inline AtomicHooks& Installed() {
  static AtomicHooks hooks;
  return hooks;
}
}  // namespace detail

// Thread-safe; meant to be called once at start, before the first send.
inline void Install(const Hooks& hooks) {
  detail::Installed().view.store(hooks.view);
  detail::Installed().sent.store(hooks.sent);
  detail::Installed().adopt.store(hooks.adopt);
}

inline bool IsInstalled() { return detail::Installed().view.load() != nullptr; }

// Buffers that the calling thread's sends could not read (each refused its sample), and the HAL's result of the
// last one. Per thread: a sender compares the count before and after its own send.
struct ViewFailures {
  std::uint64_t count = 0;
  std::int32_t last_result = 0;
};
inline ViewFailures& ThreadViewFailures() {
  thread_local ViewFailures failures;
  return failures;
}

}  // namespace mbuf_plane

template <>
struct fields::RawData<Mbuf*> : std::true_type {
  static bool View(Mbuf* handle, const std::uint8_t** data, std::size_t* size) {
    *data = nullptr;
    *size = 0;
    auto view = mbuf_plane::detail::Installed().view.load();
    if (handle == nullptr || view == nullptr) return true;
    const std::int32_t result = view(handle, data, size);
    if (result == 0) return true;
    *data = nullptr;
    *size = 0;
    mbuf_plane::ViewFailures& failures = mbuf_plane::ThreadViewFailures();
    ++failures.count;
    failures.last_result = result;
    return false;
  }
  static void Sent(Mbuf*& handle) {
    auto sent = mbuf_plane::detail::Installed().sent.load();
    if (handle != nullptr && sent != nullptr) sent(handle);
    handle = nullptr;
  }
  static void Release(Mbuf*& handle) { Sent(handle); }  // the same return to the pool
  static Mbuf* Adopt(const std::uint8_t* data, std::size_t size) {
    auto adopt = mbuf_plane::detail::Installed().adopt.load();
    return (size != 0 && adopt != nullptr) ? adopt(data, size) : nullptr;
  }
};
