// The offer-list watches of a transport and their reporting, the same for every transport.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ara/com/transport/transport.h"

namespace ara::com::transport {

struct OfferListWatch {
  std::string service_id;
  std::shared_ptr<OfferListener> listener;
  std::vector<std::string> reported;  // the list last reported
  bool initial_pending = true;        // the first list is reported unless it is empty
  bool running = false;               // the listener is being called
};
using OfferListWatches = std::map<std::uint64_t, OfferListWatch>;

// Calls the listener of every watch whose list, instances(service_id), differs from the one it last reported.
// `lock` holds the mutex that guards `watches`; it is released during each call, and `changed` is notified after
// each (a watch being removed waits for its running call to end).
template <typename Instances>
void ReportOfferLists(std::unique_lock<std::mutex>& lock, OfferListWatches& watches, const Instances& instances,
                      std::condition_variable& changed) {
  std::vector<std::uint64_t> ids;
  for (const auto& entry : watches) ids.push_back(entry.first);
  for (std::uint64_t id : ids) {
    auto it = watches.find(id);
    if (it == watches.end()) continue;
    OfferListWatch& watch = it->second;
    std::vector<std::string> now = instances(watch.service_id);
    const bool initial = watch.initial_pending;
    watch.initial_pending = false;
    if (initial ? now.empty() : now == watch.reported) {
      watch.reported = now;
      continue;
    }
    watch.reported = now;
    watch.running = true;
    std::shared_ptr<OfferListener> listener = watch.listener;
    lock.unlock();
    (*listener)(now);
    lock.lock();
    auto again = watches.find(id);
    if (again != watches.end()) again->second.running = false;
    changed.notify_all();
  }
}

}  // namespace ara::com::transport
