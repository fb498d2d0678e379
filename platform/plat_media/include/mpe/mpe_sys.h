// Media processing library: the media system (counted initialisation) and event waits.
//
// The media system is shared by the process: every mpe_sys_init adds one user and every mpe_sys_exit removes
// one; the other mpe_* calls work while at least one user remains. Resources created meanwhile (memory,
// channels, event-wait handles) stay until they are freed or destroyed.
//
// Event waits are Linux epoll instances; an encoder channel's descriptor (mpe_venc_get_fd) becomes readable
// while a stream is ready.
#pragma once

#include <cstdint>

#include "mpe/mpe_common.h"

// Adds a user of the media system (the first one starts it).
std::int32_t mpe_sys_init();
// Removes a user; MPE_ERR_NOT_INITIALISED when there is none.
std::int32_t mpe_sys_exit();

constexpr std::int32_t MPE_EPOLL_CTL_ADD = 1;
constexpr std::int32_t MPE_EPOLL_CTL_DEL = 2;
constexpr std::int32_t MPE_EPOLL_CTL_MOD = 3;
enum : std::uint32_t {
  MPE_EPOLL_IN = 0x001,   // readable
  MPE_EPOLL_OUT = 0x004,  // writable
  MPE_EPOLL_ERR = 0x008,
  MPE_EPOLL_HUP = 0x010,
};

struct mpe_sys_epoll_event {
  std::uint32_t events;  // MPE_EPOLL_* bits
  std::uint64_t data;    // the caller's value, handed back with the event
};

// A new event-wait handle into *handle. size: how many descriptors the caller means to watch, 1 to 1024.
std::int32_t mpe_sys_create_epoll(std::int32_t size, std::int32_t* handle);

// Adds, changes (event needed) or removes (event may be null) the watch of descriptor fd on the handle.
// MPE_ERR_SYSTEM_CALL when epoll refuses (an fd that is not open, added twice, removed when not watched).
std::int32_t mpe_sys_ctl_epoll(std::int32_t handle, std::int32_t operation, std::int32_t fd,
                               const mpe_sys_epoll_event* event);

// Waits up to timeout_ms (-1: without limit, 0: only looks) for events of the watched descriptors; fills up to
// max_events records of events and their count into *event_count. MPE_ERR_TIMEOUT (count 0) when none came.
// Closing the handle while another thread waits on it is the caller's error.
std::int32_t mpe_sys_wait_epoll(std::int32_t handle, mpe_sys_epoll_event* events, std::int32_t max_events,
                                std::int32_t timeout_ms, std::int32_t* event_count);

// Closes an event-wait handle.
std::int32_t mpe_sys_close_epoll(std::int32_t handle);
