// The numbered channels of one kind (VPC or encoder), shared by the threads that call on them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "media_internal.h"
#include "mpe/mpe_common.h"

namespace plat_media {

// Channel must have `std::mutex mutex` and `bool destroyed` (set under that mutex when the channel goes).
template <typename Channel>
class ChannelRegistry {
 public:
  std::shared_ptr<Channel> Find(std::uint32_t number) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = channels_.find(number);
    return it == channels_.end() ? nullptr : it->second;
  }
  // False when the number is taken.
  bool Insert(std::uint32_t number, std::shared_ptr<Channel> channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    return channels_.emplace(number, std::move(channel)).second;
  }
  // The lowest number below `limit` that is free, given to `channel`; false when none is.
  bool InsertAtFreeNumber(std::uint32_t limit, std::shared_ptr<Channel> channel, std::uint32_t* number) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::uint32_t candidate = 0; candidate < limit; ++candidate) {
      if (channels_.emplace(candidate, channel).second) {
        *number = candidate;
        return true;
      }
    }
    return false;
  }
  // Removes the number when it still names `channel`.
  void Remove(std::uint32_t number, const Channel* channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = channels_.find(number);
    if (it != channels_.end() && it->second.get() == channel) channels_.erase(it);
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return channels_.size();
  }
  // Every channel, removed from the registry.
  std::vector<std::shared_ptr<Channel>> TakeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<Channel>> all;
    for (auto& entry : channels_) all.push_back(std::move(entry.second));
    channels_.clear();
    return all;
  }

  // Runs body(channel, lock) with the channel's mutex held in `lock`, when the media system is up and the channel
  // exists; otherwise returns the fault.
  template <typename Body>
  std::int32_t WithChannel(std::uint32_t number, Body body) {
    if (const std::int32_t up = CheckSystem(); up != MPE_OK) return up;
    const auto channel = Find(number);
    if (channel == nullptr) return MPE_ERR_UNKNOWN_CHANNEL;
    std::unique_lock<std::mutex> lock(channel->mutex);
    if (channel->destroyed) return MPE_ERR_UNKNOWN_CHANNEL;
    return body(*channel, lock);
  }

 private:
  std::mutex mutex_;  // guards channels_
  std::map<std::uint32_t, std::shared_ptr<Channel>> channels_;
};

}  // namespace plat_media
