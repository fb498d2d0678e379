// Consumer side of one service event: finds the service, creates the proxy for the one wanted
// instance, subscribes and hands every received sample to a SubDataWrapper.
//
// A program derives one class per required port, implements GetEvent (the proxy's event, reached
// through GetProxy) and keeps its SubDataWrapper as a member after this base:
//
//   class VIZ_Required : public ap::cm::SubWrapper<CANServiceProxy, EventAdapter<CAN2SWC>, CAN2SWC> {
//    public:
//     explicit VIZ_Required(ara::log::Logger* logger)
//         : SubWrapper(&data_, "visualization/visualization/CANVizRPort", logger, "3", 10) {}
//     ~VIZ_Required() override { Destroy(); }  // before data_ goes
//     EventAdapter<CAN2SWC>& GetEvent() override { return GetProxy().CAN2SWC; }
//    private:
//     VIZ_SubDataWrapper data_;
//   };
//
// Threads: Init and Destroy are called by the owner's thread. ServiceAvailabilityCallback runs on a
// platform thread and creates the proxy under the proxy mutex; Callback (and OnData) runs on the
// platform's receive-handler thread and holds no lock of the wrapper. MissedSamples may be read on any thread.
//
// Missed samples: every provider numbers its samples, and the subscription counts the ones of each provider it did
// not receive (lost on the way, overwritten in the cache while the consumer was behind, sent while it was stopped or
// cut off): from its first received for a provider that was there before the wrapper's search, from the provider's
// first for one that appeared later. Samples that the middleware refused as foreign (a participant forging a
// provider's id) are counted apart. The wrapper logs one warning per provider at the first miss of an episode (until
// that provider's samples come without a gap again, further misses are only counted), and the totals at Destroy.
//
// Lifetime: Destroy marks the wrapper destroyed under the proxy mutex (no proxy is created after it),
// removes the receive handler (waiting for a running one, unless Destroy is called from inside it),
// hands the samples still in the subscription's cache to the data wrapper (on the caller's thread; not when
// called from inside the handler, whose remaining samples are dropped), so that each sample the platform delivered
// reaches OnData once and the misses are counted in full, then unsubscribes and stops the search; once it returns
// no handler of the platform runs on the wrapper.
// The destructor calls Destroy if the owner has not. A derived class whose data wrapper is its own
// member calls Destroy in its destructor, so that no sample reaches a destroyed data wrapper.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "ap-cm-wrapper/ComTypes.h"
#include "ap-cm-wrapper/sub/SubDataWrapper.h"
#include "ara/core/instance_specifier.h"
#include "ara/log/logger.h"
#include "fe_check/check.h"

namespace ap::cm {

template <typename Proxy, typename Event, typename T>
class SubWrapper {
 public:
  using HandleType = typename Proxy::HandleType;
  using Handles = ServiceHandles<HandleType>;
  using Sample = ReceivedSample<T>;

  // The data wrapper and the logger are not owned and must outlive the wrapper. cache_size is the
  // number of samples the subscription keeps (at least 1).
  SubWrapper(SubDataWrapper<T>* data_wrapper, std::string port_name, ara::log::Logger* logger, std::string instance_id,
             std::int32_t cache_size)
      : port_name_(std::move(port_name)),
        cache_size_(cache_size),
        instance_id_(std::move(instance_id)),
        data_wrapper_(data_wrapper),
        logger_(logger) {
    FE_CHECK(data_wrapper_ != nullptr, "SubWrapper needs a data wrapper");
    FE_CHECK(logger_ != nullptr, "SubWrapper needs a logger");
    FE_CHECK(cache_size_ > 0, "SubWrapper needs a cache of at least one sample");
    logger_->LogInfo() << "Proxy for: " << port_name_ << " created";
  }

  // The proxy's event that this wrapper subscribes to. Called once, when the proxy has been created.
  virtual Event& GetEvent() = 0;

  virtual ~SubWrapper() { Destroy(); }

  SubWrapper(const SubWrapper&) = delete;
  SubWrapper& operator=(const SubWrapper&) = delete;

  // Starts the continuous search for the service of the port. A port name the platform rejects
  // throws (not caught). A second call, or a call after Destroy, is refused with an error line. A
  // deployment that maps the port to another service and a middleware that is unavailable are logged
  // as an error and leave no search (IsSearching tells the caller, InitError why).
  void Init() {
    {
      std::lock_guard<std::mutex> lock(proxy_mutex_);
      if (search_started_ || destroyed_) {
        logger_->LogError() << "Proxy " << (destroyed_ ? "destroyed" : "already initialized") << ", Init ignored @ "
                            << port_name_;
        return;
      }
      search_started_ = true;
    }
    logger_->LogInfo() << "Initializing Proxy for: " << port_name_;
    const ara::core::InstanceSpecifier specifier(port_name_);
    // Not under the proxy mutex: the platform may report the offered instances before it returns.
    FindServiceHandle handle;
    std::string failure;  // for the log line
    std::string init_error;
    try {
      handle = Proxy::StartFindService(
          [this](Handles handles, FindServiceHandle /*search*/) { ServiceAvailabilityCallback(std::move(handles)); },
          specifier);
      // The platform returns no search only when its middleware is unavailable.
      if (!handle.IsValid()) {
        failure = ara::com::ToString(ara::com::ComErrc::kMiddlewareUnavailable);
        init_error = DescribeError(ara::com::ComErrc::kMiddlewareUnavailable);
      }
    } catch (const std::invalid_argument& error) {
      failure = init_error = error.what();  // the deployment table, a file, maps the port to another service
    }
    {
      std::lock_guard<std::mutex> lock(proxy_mutex_);
      find_handle_ = std::move(handle);
      init_error_ = init_error;
    }
    if (!failure.empty()) {
      logger_->LogError() << "Starting the search failed (" << failure << "), no proxy will be created @ "
                          << port_name_;
      return;
    }
    logger_->LogInfo() << "Searching for services...";
  }

  // Platform thread: the offered instances changed. Creates the proxy for the first handle with the
  // wanted instance id (once; later offers change nothing), sets the receive handler and subscribes.
  void ServiceAvailabilityCallback(Handles handles) {
    for (const HandleType& handle : handles) {
      std::lock_guard<std::mutex> lock(proxy_mutex_);
      if (destroyed_) {
        return;
      }
      if (proxy_ != nullptr || handle.GetInstanceId().ToString() != instance_id_) {
        continue;
      }
      proxy_ = std::make_shared<Proxy>(handle);
      logger_->LogInfo() << "Created Proxy for: " << port_name_;
      Event& event = GetEvent();
      event_.store(&event, std::memory_order_release);
      event.SetReceiveHandler([this] { Callback(); });
      static_cast<void>(event.Subscribe(static_cast<std::size_t>(cache_size_)));
    }
  }

  // Receive-handler thread: hands every new sample, in delivery order, to the data wrapper. Once
  // Destroy has begun, samples still fetched are dropped.
  void Callback() {
    Event* event = event_.load(std::memory_order_acquire);
    if (event == nullptr) {
      return;
    }
    handler_thread_.store(std::this_thread::get_id(), std::memory_order_release);
    static_cast<void>(event->GetNewSamples(
        [this](Sample sample) {
          if (delivering_.load(std::memory_order_acquire)) {
            data_wrapper_->OnData(std::move(sample));
          }
        },
        std::numeric_limits<std::size_t>::max()));
    NoteMissed(*event);
    handler_thread_.store(std::thread::id(), std::memory_order_release);
  }

  // Unsubscribes and stops the search; see Lifetime above. Safe to call more than once, also from
  // inside OnData: a later call does nothing but wait for a receive handler still running on the
  // wrapper (one that called Destroy itself, say), so that the owner may destroy the wrapper once it
  // returns.
  void Destroy() {
    std::shared_ptr<Proxy> proxy;
    FindServiceHandle find_handle;
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(proxy_mutex_);
      first = !destroyed_;
      destroyed_ = true;
      proxy = proxy_;
      find_handle = find_handle_;
    }
    if (!first) {
      if (proxy != nullptr) {
        event_.load(std::memory_order_acquire)->UnsetReceiveHandler();  // at once from inside the handler
      }
      return;
    }
    const bool in_handler = handler_thread_.load(std::memory_order_acquire) == std::this_thread::get_id();
    if (in_handler) {
      delivering_.store(false, std::memory_order_release);  // the handler's remaining samples are dropped
    }
    logger_->LogInfo() << "Destroying Proxy for: " << port_name_;
    // The platform calls below may wait for running handlers, so the proxy mutex is not held.
    if (proxy != nullptr) {
      Event* event = event_.load(std::memory_order_acquire);
      FE_CHECK(event != nullptr, "GetEvent returned no event");
      // Removed even when the subscription is not (or no longer) active: no handler may outlive us.
      event->UnsetReceiveHandler();
      if (event->IsSubscribed()) {
        if (!in_handler) {
          // No handler runs any more: what the cache still holds would go with the subscription, uncounted.
          static_cast<void>(event->GetNewSamples(
              [this](Sample sample) { data_wrapper_->OnData(std::move(sample)); },
              std::numeric_limits<std::size_t>::max()));
          NoteMissed(*event);
        }
        event->Unsubscribe();
      }
      const std::string missed = MissedInAll(event->MissedSamples());
      if (!missed.empty()) {
        logger_->LogWarn() << missed;
      }
    }
    delivering_.store(false, std::memory_order_release);
    if (find_handle.IsValid()) {  // invalid when Init was not called or the middleware was unavailable
      Proxy::StopFindService(find_handle);
    }
    logger_->LogInfo() << "Destroyed Proxy for: " << port_name_;
  }

  // Samples of the providers that the subscription missed so far (see Missed samples above); 0 before the proxy
  // exists.
  std::uint64_t MissedSamples() const {
    Event* event = event_.load(std::memory_order_acquire);
    return event == nullptr ? 0 : event->MissedSamples().total;
  }

  // Samples refused as foreign (see Missed samples above); 0 before the proxy exists.
  std::uint64_t ForeignSamples() const {
    Event* event = event_.load(std::memory_order_acquire);
    return event == nullptr ? 0 : event->MissedSamples().foreign;
  }

  // Providers matched with the subscription now (the event's MatchedProviders); 0 before the proxy exists and after
  // Destroy. Any thread.
  std::size_t MatchedProviders() const {
    Event* event = event_.load(std::memory_order_acquire);
    return event == nullptr ? 0 : event->MatchedProviders();
  }

  // Whether Init started the search (and Destroy has not stopped it).
  bool IsSearching() const {
    std::lock_guard<std::mutex> lock(proxy_mutex_);
    return find_handle_.IsValid() && !destroyed_;
  }
  // Why Init started no search, for the program's start-up error: the deployment's complaint, or "middleware
  // unavailable: <the middleware's reason>" (see DescribeError). Empty before Init and after an Init that
  // started the search.
  std::string InitError() const {
    std::lock_guard<std::mutex> lock(proxy_mutex_);
    return init_error_;
  }

  bool HasProxy() const {
    std::lock_guard<std::mutex> lock(proxy_mutex_);
    return proxy_ != nullptr;
  }
  const std::string& GetPortName() const noexcept { return port_name_; }
  const std::string& GetInstanceId() const noexcept { return instance_id_; }

 protected:
  // The proxy, for GetEvent; exists once the wanted instance was found (checked).
  Proxy& GetProxy() const noexcept {
    FE_CHECK(proxy_ != nullptr, "proxy used before the instance was found");
    return *proxy_;
  }

 private:
  // Receive-handler thread (or Destroy, once no handler runs): the episode warnings (see Missed samples above).
  void NoteMissed(Event& event) {
    const ap::cm::MissedSamples missed = event.MissedSamples();
    for (const auto& provider : missed.by_writer) {
      Episode& seen = episodes_[provider.writer];
      if (provider.missed > seen.missed) {
        if (!seen.open) {
          logger_->LogWarn() << "Missed " << (provider.missed - seen.missed) << " samples of provider "
                             << provider.writer << " @ " << port_name_
                             << " (further misses until its samples come without a gap again are only counted)";
        }
        seen.open = true;
      } else if (provider.received > seen.received) {
        seen.open = false;
      }
      seen.missed = provider.missed;
      seen.received = provider.received;
    }
  }

  // "Missed 68 samples in all @ <port>: 68 of <provider> (32 received)", with "; 2 foreign samples refused" when
  // some were ("Refused 2 foreign samples @ <port>" alone); empty when none were missed or refused.
  std::string MissedInAll(const ap::cm::MissedSamples& missed) const {
    const std::string foreign =
        std::to_string(missed.foreign) + " foreign " + (missed.foreign == 1 ? "sample" : "samples");
    if (missed.total == 0) {
      return missed.foreign == 0 ? std::string() : "Refused " + foreign + " @ " + port_name_;
    }
    std::ostringstream providers;
    for (const auto& provider : missed.by_writer) {
      if (provider.missed == 0) {
        continue;
      }
      providers << (providers.tellp() > 0 ? ", " : "") << provider.missed << " of " << provider.writer << " ("
                << provider.received << " received)";
    }
    return "Missed " + std::to_string(missed.total) + " samples in all @ " + port_name_ + ": " + providers.str() +
           (missed.foreign > 0 ? "; " + foreign + " refused" : "");
  }

  // A provider's misses as the receive handler last saw them.
  struct Episode {
    std::uint64_t missed = 0;
    std::uint64_t received = 0;
    bool open = false;  // missed samples since its samples last came without a gap
  };

  const std::string port_name_;
  const std::int32_t cache_size_;
  const std::string instance_id_;
  FindServiceHandle find_handle_;       // guarded by proxy_mutex_; set by Init
  mutable std::mutex proxy_mutex_;      // guards find_handle_, init_error_, proxy_, search_started_, destroyed_
  std::string init_error_;              // guarded by proxy_mutex_; set by a failed Init
  SubDataWrapper<T>* data_wrapper_;     // not owned
  ara::log::Logger* logger_;            // not owned
  std::shared_ptr<Proxy> proxy_;        // guarded by proxy_mutex_; created once
  bool search_started_ = false;         // guarded by proxy_mutex_
  bool destroyed_ = false;              // guarded by proxy_mutex_
  std::atomic<Event*> event_{nullptr};  // GetEvent's result, set with the proxy
  std::atomic<bool> delivering_{true};  // false once Destroy has handed over the last samples
  std::atomic<std::thread::id> handler_thread_{};  // the thread running Callback, while it runs
  std::map<std::string, Episode> episodes_;  // by provider; the receive handler, then Destroy once none runs
};

}  // namespace ap::cm
