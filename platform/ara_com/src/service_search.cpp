/*
 * Finds offered instances of a service, once with FindService or continuously from
 * StartFindService until StopFindService. Both ways first ask the runtime which instance the port
 * is bound to and filter the transport's list by it. A running search sits in a registry under its
 * handle's id, together with the transport watch that feeds its handler. Handlers may start and
 * stop searches themselves, so watches are created and destroyed without the registry's mutex
 * held.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "ara/com/internal/proxy/service_proxy.h"
#include "ara/com/runtime.h"

namespace ara::com::internal::proxy {
namespace {

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Search {
  std::unique_ptr<transport::OfferWatch> watch;  // null while StartFindService is creating it
  std::shared_ptr<std::atomic<bool>> active;     // false once stopped: the handler is not called again
  bool stop_requested = false;
  const ServiceDescription* service = nullptr;
  std::int64_t started_ns = 0;  // system clock
};

class SearchRegistry {
 public:
  static SearchRegistry& Instance() {
    static SearchRegistry* registry = new SearchRegistry();  // never destroyed, like the runtime
    return *registry;
  }

  FindServiceHandle Start(const ServiceDescription& description, InstanceListHandler handler,
                          const ara::core::InstanceSpecifier& port) {
    // Asked first: a port deployed for another service throws here, before anything is registered.
    const std::optional<std::string> only = Runtime::Instance().RequiredInstance(port, description.name);
    const FindServiceHandle handle(next_id_.fetch_add(1));
    auto active = std::make_shared<std::atomic<bool>>(true);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Registered before the watch exists, because the handler may already run inside WatchOffers
      // and call StopFindService, which must find the search.
      Search& search = searches_[handle.Id()];
      search.active = active;
      // Only the address is kept, so the description must outlive the search.
      search.service = &description;
      search.started_ns = NowNs();
    }
    // Runs on the transport's discovery thread; calls are never concurrent for one search.
    auto listener = [handler = std::move(handler), only, handle, active,
                     reported = std::vector<std::string>()](const std::vector<std::string>& ids) mutable {
      std::vector<std::string> usable;
      if (only) {
        if (std::find(ids.begin(), ids.end(), *only) != ids.end()) usable.push_back(*only);
      } else {
        usable = ids;
      }
      // Changes to instances the port is not bound to are swallowed: bound to "2", the lists {1,
      // 2} and then {2, 5} give one call with {2}. As reported starts empty, a search that begins
      // with nothing offered makes no call until something appears.
      if (usable == reported) return;
      reported = usable;
      if (active->load()) handler(usable, handle);
    };
    auto created = Runtime::Instance().Transport().WatchOffers(description.ServiceId(), std::move(listener));
    std::unique_ptr<transport::OfferWatch> discard;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = searches_.find(handle.Id());
      if (!created.value) {
        searches_.erase(handle.Id());
        Runtime::Instance().Log().LogError() << "StartFindService of " << description.name << " ("
                                             << port.ToString() << ") failed: " << ToString(created.error);
        return FindServiceHandle();
      }
      if (it == searches_.end() || it->second.stop_requested) {
        discard = std::move(created.value);  // stopped from inside its own first call
        if (it != searches_.end()) searches_.erase(it);
      } else {
        it->second.watch = std::move(created.value);
      }
    }
    return handle;  // discard, if set, is destroyed here, outside the lock
  }

  // The start of the oldest running search of the service, or now.
  std::int64_t PresentSince(const ServiceDescription& description) {
    // With searches started at 400 and 700 and the clock at 900 the result is 400. Searches are
    // matched by service name, and one whose stop is pending no longer counts.
    std::int64_t since = NowNs();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, search] : searches_) {
      if (search.service != nullptr && search.service->name == description.name && !search.stop_requested) {
        since = std::min(since, search.started_ns);
      }
    }
    return since;
  }

  void Stop(FindServiceHandle handle) {
    std::unique_ptr<transport::OfferWatch> watch;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = searches_.find(handle.Id());
      if (it == searches_.end()) return;
      // Set before the watch is destroyed, so that a listener call arriving from now on no longer
      // reaches the handler.
      it->second.active->store(false);
      if (!it->second.watch) {
        it->second.stop_requested = true;  // Start is still creating the watch
        return;
      }
      watch = std::move(it->second.watch);
      searches_.erase(it);
    }
    // Done without the lock: the handler being waited for may itself start or stop a search, which
    // needs mutex_.
    watch.reset();  // waits for a running handler unless called from inside it
  }

 private:
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex mutex_;  // guards searches_
  std::map<std::uint64_t, Search> searches_;
};

}  // namespace

FindServiceHandle StartFindService(const ServiceDescription& description, InstanceListHandler handler,
                                   const ara::core::InstanceSpecifier& port) {
  return SearchRegistry::Instance().Start(description, std::move(handler), port);
}

void StopFindService(FindServiceHandle handle) { SearchRegistry::Instance().Stop(handle); }

std::int64_t PresentSince(const ServiceDescription& description) {
  return SearchRegistry::Instance().PresentSince(description);
}

std::vector<std::string> FindService(const ServiceDescription& description, const ara::core::InstanceSpecifier& port) {
  const std::optional<std::string> only = Runtime::Instance().RequiredInstance(port, description.name);
  std::vector<std::string> ids = Runtime::Instance().Transport().OfferedInstances(description.ServiceId());
  if (only) {
    // A bound port gets at most its own instance: bound to "2", {1, 2, 5} becomes {2}, and {1, 5}
    // becomes empty.
    const bool offered = std::find(ids.begin(), ids.end(), *only) != ids.end();
    ids.clear();
    if (offered) ids.push_back(*only);
  }
  return ids;
}

}  // namespace ara::com::internal::proxy
