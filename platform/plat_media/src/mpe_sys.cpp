// The media system's users, media memory and event waits.
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "call_hooks.h"
#include "media_internal.h"
#include "mpe/mpe_media.h"
#include "mpe/mpe_sys.h"
#include "plat/media_test.h"

namespace plat_media {
namespace {

constexpr std::size_t kMediaAlignment = 128;
constexpr std::int32_t kMaxEpollSize = 1024;

// One lock covers users, blocks, tables and handles. It isn't recursive, so code holding it must
// not call CheckSystem, InsideMediaBlock or the other helpers that take it themselves.
struct MediaState {
  std::mutex mutex;  // guards everything below
  int users = 0;
  std::map<std::uintptr_t, std::uint64_t> blocks;  // start address -> size
  std::map<std::uintptr_t, LutShape> luts;         // table address -> size it was computed for
  std::set<int> epoll_handles;
};

MediaState& State() {
  static MediaState* state = new MediaState;  // process lifetime: calls may come until exit
  return *state;
}

}  // namespace

// Takes and drops the state lock, which is why the calls below run it before locking State()
// themselves. The answer is a snapshot: another thread may change the count right afterwards.
std::int32_t CheckSystem() {
  MediaState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.users > 0 ? MPE_OK : MPE_ERR_SYS_NOT_INITIALISED;
}

bool InsideMediaBlock(const void* address, std::uint64_t length) {
  MediaState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto start = reinterpret_cast<std::uintptr_t>(address);
  // upper_bound gives the first block starting after the address, so the one before it is the only
  // block that can contain the address. If there is none before it, the address lies below every
  // block.
  auto it = s.blocks.upper_bound(start);
  if (it == s.blocks.begin()) return false;
  --it;
  // Compares the length with the bytes left instead of computing address + length, which could
  // overflow. In a block of 256 bytes, an address 128 bytes in allows a length of 128 but not 129.
  return start - it->first <= it->second && length <= it->second - (start - it->first);
}

void RegisterLut(const void* address, const LutShape& shape) {
  MediaState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Assignment replaces an earlier shape, so a buffer recomputed for another size no longer
  // matches the old one.
  s.luts[reinterpret_cast<std::uintptr_t>(address)] = shape;
}

void ForgetLut(const void* address) {
  MediaState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.luts.erase(reinterpret_cast<std::uintptr_t>(address));
}

bool LutComputedFor(const void* address, const LutShape& shape) {
  MediaState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto it = s.luts.find(reinterpret_cast<std::uintptr_t>(address));
  return it != s.luts.end() && it->second == shape;
}

std::size_t EpollHandleCount() {
  MediaState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.epoll_handles.size();
}

// Drops the tables together with the blocks, since a later allocation may get the same address and
// would otherwise appear to hold a computed table. With users back at 0, CheckSystem fails until
// the next mpe_sys_init.
void ResetMedia() {
  MediaState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (const auto& block : s.blocks) std::free(reinterpret_cast<void*>(block.first));
  s.blocks.clear();
  s.luts.clear();
  s.users = 0;
}

void ResetEpoll() {
  MediaState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (const int fd : s.epoll_handles) ::close(fd);
  s.epoll_handles.clear();
}

namespace {

// The handle as a known epoll fd, or nothing.
bool KnownHandle(std::int32_t handle) {
  // A descriptor that is open but didn't come from mpe_sys_create_epoll is refused.
  MediaState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.epoll_handles.count(handle) != 0;
}

// Runs while the arguments are collected, before the call has checked its pointers, so it has to
// accept null. Events 1 with data 7 gives "1/7".
std::string EventText(const mpe_sys_epoll_event* event) {
  if (event == nullptr) return "null";
  return std::to_string(event->events) + "/" + std::to_string(event->data);
}

}  // namespace
}  // namespace plat_media

using plat_media::Args;
using plat_media::RunCall;
using plat_media::State;

std::int32_t mpe_sys_init() {
  return RunCall("mpe_sys_init", Args(), [](Args& args) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Users are counted: after two inits, the system stays up until the second exit.
    ++s.users;
    args.Add("users", s.users);
    return MPE_OK;
  });
}

std::int32_t mpe_sys_exit() {
  return RunCall("mpe_sys_exit", Args(), [](Args& args) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Keeps the count from going below zero. Reaching zero releases nothing: blocks and epoll
    // handles stay, and mpe_media_free and mpe_sys_close_epoll refuse them until the system is
    // initialised again.
    if (s.users == 0) return MPE_ERR_NOT_INITIALISED;
    --s.users;
    args.Add("users", s.users);
    return MPE_OK;
  });
}

std::int32_t mpe_media_malloc(std::int32_t device_id, std::uint64_t size, void** address) {
  Args in;
  in.Add("device", device_id).Add("size", size);
  return RunCall("mpe_media_malloc", in, [&](Args& args) {
    if (address == nullptr) return MPE_ERR_NULL_POINTER;
    if (device_id != 0 || size == 0) return MPE_ERR_INVALID_ARGUMENT;
    if (const std::int32_t up = plat_media::CheckSystem(); up != MPE_OK) return up;
    // The limit is tested before the rounding adds up to 127 bytes to the size.
    if (size > kMpeMaxMediaBlock) return MPE_ERR_NO_MEMORY;
    // aligned_alloc wants a size that is a multiple of the alignment: 1 becomes 128, 128 stays,
    // 129 becomes 256.
    const std::uint64_t rounded = (size + plat_media::kMediaAlignment - 1) / plat_media::kMediaAlignment *
                                  plat_media::kMediaAlignment;
    void* block = std::aligned_alloc(plat_media::kMediaAlignment, rounded);
    if (block == nullptr) return MPE_ERR_NO_MEMORY;
    std::memset(block, 0, rounded);
    {
      auto& s = State();
      std::lock_guard<std::mutex> lock(s.mutex);
      // Stores the requested size, not the rounded one, so InsideMediaBlock rejects ranges that
      // run into the padding. The lock is taken only here, which leaves allocation and zeroing
      // outside it.
      s.blocks[reinterpret_cast<std::uintptr_t>(block)] = size;
    }
    *address = block;
    args.Add("address", block);
    return MPE_OK;
  });
}

std::int32_t mpe_media_free(void* address) {
  Args in;
  in.Add("address", address);
  return RunCall("mpe_media_free", in, [&](Args&) {
    if (address == nullptr) return MPE_ERR_NULL_POINTER;
    if (const std::int32_t up = plat_media::CheckSystem(); up != MPE_OK) return up;
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto start = reinterpret_cast<std::uintptr_t>(address);
    // Only the exact address mpe_media_malloc returned is found; a pointer into the middle of a
    // block gives MPE_ERR_UNKNOWN_ADDRESS.
    const auto it = s.blocks.find(start);
    if (it == s.blocks.end()) return MPE_ERR_UNKNOWN_ADDRESS;
    // Tables computed into the block go with it.
    s.luts.erase(s.luts.lower_bound(start), s.luts.lower_bound(start + it->second));
    // Erased only after the tables, because their range was computed from this entry's size.
    s.blocks.erase(it);
    std::free(address);
    return MPE_OK;
  });
}

std::int32_t mpe_sys_create_epoll(std::int32_t size, std::int32_t* handle) {
  Args in;
  in.Add("size", size);
  return RunCall("mpe_sys_create_epoll", in, [&](Args& args) {
    if (handle == nullptr) return MPE_ERR_NULL_POINTER;
    if (size < 1 || size > plat_media::kMaxEpollSize) return MPE_ERR_INVALID_ARGUMENT;
    if (const std::int32_t up = plat_media::CheckSystem(); up != MPE_OK) return up;
    // `size` is range-checked and recorded but goes no further, as epoll_create1 takes flags only.
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
      args.Add("errno", errno);
      return MPE_ERR_SYSTEM_CALL;
    }
    {
      auto& s = State();
      std::lock_guard<std::mutex> lock(s.mutex);
      // Registering the descriptor is what makes KnownHandle accept it and lets ResetEpoll close
      // it.
      s.epoll_handles.insert(fd);
    }
    *handle = fd;
    args.Add("handle", fd);
    return MPE_OK;
  });
}

std::int32_t mpe_sys_ctl_epoll(std::int32_t handle, std::int32_t operation, std::int32_t fd,
                               const mpe_sys_epoll_event* event) {
  Args in;
  in.Add("handle", handle).Add("op", operation).Add("fd", fd).AddText("event", plat_media::EventText(event));
  return RunCall("mpe_sys_ctl_epoll", in, [&](Args& args) {
    constexpr std::uint32_t kKnownEvents = MPE_EPOLL_IN | MPE_EPOLL_OUT | MPE_EPOLL_ERR | MPE_EPOLL_HUP;
    if (operation < MPE_EPOLL_CTL_ADD || operation > MPE_EPOLL_CTL_MOD || fd < 0) return MPE_ERR_INVALID_ARGUMENT;
    // Removal needs no event, so null is accepted for it and the event bits aren't checked.
    if (operation != MPE_EPOLL_CTL_DEL && event == nullptr) return MPE_ERR_NULL_POINTER;
    if (event != nullptr && operation != MPE_EPOLL_CTL_DEL && (event->events & ~kKnownEvents) != 0) {
      return MPE_ERR_INVALID_ARGUMENT;
    }
    if (const std::int32_t up = plat_media::CheckSystem(); up != MPE_OK) return up;
    if (!plat_media::KnownHandle(handle)) return MPE_ERR_UNKNOWN_HANDLE;
    // Zeroed so that a removal without an event still passes a valid pointer; epoll ignores its
    // content then.
    epoll_event native{};
    if (event != nullptr) {
      native.events = event->events;  // the MPE_EPOLL_* bits are epoll's own
      native.data.u64 = event->data;
    }
    const int op = operation == MPE_EPOLL_CTL_ADD ? EPOLL_CTL_ADD
                   : operation == MPE_EPOLL_CTL_DEL ? EPOLL_CTL_DEL
                                                    : EPOLL_CTL_MOD;
    // Adding a descriptor twice or changing one that isn't registered fails here, with the reason
    // left in the record as errno.
    if (::epoll_ctl(handle, op, fd, &native) != 0) {
      args.Add("errno", errno);
      return MPE_ERR_SYSTEM_CALL;
    }
    return MPE_OK;
  });
}

std::int32_t mpe_sys_wait_epoll(std::int32_t handle, mpe_sys_epoll_event* events, std::int32_t max_events,
                                std::int32_t timeout_ms, std::int32_t* event_count) {
  Args in;
  in.Add("handle", handle).Add("max_events", max_events).Add("timeout", timeout_ms);
  return RunCall("mpe_sys_wait_epoll", in, [&](Args& args) {
    if (events == nullptr || event_count == nullptr) return MPE_ERR_NULL_POINTER;
    if (max_events < 1 || max_events > plat_media::kMaxEpollSize || timeout_ms < -1) {
      return MPE_ERR_INVALID_ARGUMENT;
    }
    if (const std::int32_t up = plat_media::CheckSystem(); up != MPE_OK) return up;
    if (!plat_media::KnownHandle(handle)) return MPE_ERR_UNKNOWN_HANDLE;
    // Sized for the largest max_events that the check above lets through.
    epoll_event native[plat_media::kMaxEpollSize];
    // Used only for positive timeouts; 0 and -1 go to epoll_wait unchanged, to poll once or to
    // wait without limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int n = 0;
    for (;;) {
      int wait_ms = timeout_ms;
      if (timeout_ms > 0) {
        // After an interrupted wait only the remaining time is used: a signal 30 ms into a 100 ms
        // timeout leaves at most 70 ms. Restarting with the full timeout could extend the wait
        // with every signal.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
      }
      n = ::epoll_wait(handle, native, max_events, wait_ms);
      if (n >= 0 || errno != EINTR) break;
    }
    if (n < 0) {
      args.Add("errno", errno);
      return MPE_ERR_SYSTEM_CALL;
    }
    *event_count = n;
    args.Add("count", n);
    // On a timeout the caller's count has already been set to 0 and `events` is left untouched.
    if (n == 0) return MPE_ERR_TIMEOUT;
    for (int i = 0; i < n; ++i) {
      events[i].events = native[i].events;
      events[i].data = native[i].data.u64;
    }
    return MPE_OK;
  });
}

std::int32_t mpe_sys_close_epoll(std::int32_t handle) {
  Args in;
  in.Add("handle", handle);
  return RunCall("mpe_sys_close_epoll", in, [&](Args&) {
    if (const std::int32_t up = plat_media::CheckSystem(); up != MPE_OK) return up;
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Erasing tells whether the handle was known, so a second close is refused instead of closing
    // a number the system may have given to another file.
    if (s.epoll_handles.erase(handle) == 0) return MPE_ERR_UNKNOWN_HANDLE;
    ::close(handle);
    return MPE_OK;
  });
}

namespace plat::media_test {

std::size_t LiveMediaBlocks() {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.blocks.size();
}

std::uint64_t LiveMediaBytes() {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::uint64_t bytes = 0;
  // Adds up requested sizes: a block asked for with 100 bytes counts 100, although 128 were
  // allocated.
  for (const auto& block : s.blocks) bytes += block.second;
  return bytes;
}

int MediaSystemUsers() {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.users;
}

std::size_t LiveVpcChannels() { return plat_media::VpcChannelCount(); }
std::size_t LiveVencChannels() { return plat_media::VencChannelCount(); }
std::size_t LiveEpollHandles() { return plat_media::EpollHandleCount(); }
void SetRunMode(accrtRunMode mode) { plat_media::SetRunModeOverride(mode); }
void SetPackOffset(std::uint32_t channel, std::uint32_t offset) { plat_media::SetVencPackOffset(channel, offset); }

}  // namespace plat::media_test
