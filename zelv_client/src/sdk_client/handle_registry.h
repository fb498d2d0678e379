// The process-wide registry behind the API's handles: handle -> client. Handles are 1, 2, 3, ... in order of
// client construction and are never reused while the process runs.
//
// The registry shares ownership of each client with the API calls running on it: a lookup hands out a shared
// reference, so a client removed by close is destroyed when the last call using it returns. No client lock is
// ever taken while the registry mutex is held.
//
// Thread contract: every operation from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "zelv_lidar_base.h"

namespace zelvar {

class HandleRegistry {
 public:
  using ClientRef = std::shared_ptr<ZelvLidarBase>;
  using Entry = std::pair<int32_t, ClientRef>;

  static HandleRegistry& instance();

  // The next handle (last handle + 1); called once by every client constructor.
  int32_t next_handle();
  // Registers a constructed client under its handle (null is fatal); logs the counts; returns the handle.
  int32_t add_lidar(ClientRef client);
  // The client of a handle, or null.
  ClientRef find(int32_t handle);
  // Removes a handle and gives its client; null when the handle is not registered.
  ClientRef remove(int32_t handle);
  // Every entry in handle order (snapshot).
  std::vector<Entry> snapshot();
  // Removes every entry and gives them in handle order.
  std::vector<Entry> remove_all();

  size_t size();
  uint32_t total_added();

 private:
  HandleRegistry() = default;

  std::mutex mutex_;  // guards clients_, last_handle_, total_added_
  std::map<int32_t, ClientRef> clients_;
  int32_t last_handle_ = 0;
  uint32_t total_added_ = 0;
};

}  // namespace zelvar
