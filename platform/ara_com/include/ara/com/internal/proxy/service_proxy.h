// Consumer side: the untyped base of every generated proxy and of its events, and the service
// search.
#pragma once

#include <condition_variable>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "ara/com/internal/service_description.h"
#include "ara/com/transport/transport.h"
#include "ara/com/types.h"
#include "ara/core/instance_specifier.h"

namespace ara::com::internal::proxy {

// Since when this process has been looking for the service: the start of its oldest running search for it, or now
// when none runs (system clock, ns since the epoch). Any thread.
std::int64_t PresentSince(const ServiceDescription& description);

// One offered instance of a service, as StartFindService reports it; a proxy is built from it.
class ProxyHandle final {
 public:
  ProxyHandle(const ServiceDescription& description, std::string instance_id)
      : description_(&description), instance_(std::move(instance_id)), present_since_ns_(PresentSince(description)) {}

  const InstanceIdentifier& GetInstanceId() const noexcept { return instance_; }
  const ServiceDescription& Description() const noexcept { return *description_; }
  // Since when the consumer has been there for this instance (PresentSince when the handle was made): a provider's
  // writer created after it is counted from its first sample.
  std::int64_t PresentSinceNs() const noexcept { return present_since_ns_; }

  bool operator==(const ProxyHandle& other) const noexcept {
    return description_ == other.description_ && instance_ == other.instance_;
  }
  bool operator<(const ProxyHandle& other) const noexcept { return instance_ < other.instance_; }

 private:
  const ServiceDescription* description_;
  InstanceIdentifier instance_;
  std::int64_t present_since_ns_;
};

using InstanceListHandler = std::function<void(const std::vector<std::string>& instance_ids, FindServiceHandle)>;

// Starts a continuous search for instances of the service that the port may use (the deployment
// may restrict a required port to one instance). The handler runs on a thread of the stand-in
// with the full list each time it changes (and once at start when it is not empty); it may create
// proxies, subscribe, and start or stop searches. Returns an invalid handle when the middleware is
// unavailable (logged). Throws std::invalid_argument when the deployment maps the port to another
// service.
FindServiceHandle StartFindService(const ServiceDescription& description, InstanceListHandler handler,
                                   const ara::core::InstanceSpecifier& port);
// Stops a search: when it returns the handler is not running and will not be called again (when
// called from inside that handler it returns at once and the handler is not called again).
void StopFindService(FindServiceHandle handle);
// The instances offered now, without a running search.
std::vector<std::string> FindService(const ServiceDescription& description, const ara::core::InstanceSpecifier& port);

// Base of the generated proxies (vexa::ap::<service>::proxy::<Service>Proxy).
class ServiceProxy {
 public:
  explicit ServiceProxy(const ProxyHandle& handle) : handle_(handle) {}
  ServiceProxy(const ServiceProxy&) = delete;
  ServiceProxy& operator=(const ServiceProxy&) = delete;
  virtual ~ServiceProxy() = default;

  const ProxyHandle& GetHandle() const noexcept { return handle_; }

 private:
  ProxyHandle handle_;
};

// The untyped part of a proxy event: the subscription (a transport reader of cache-size depth),
// and the receive-handler thread of the stand-in that calls the handler when samples arrived.
// Every method is thread-safe.
class ProxyEventBase {
 public:
  ProxyEventBase(ServiceProxy& owner, const EventDescription& description);
  ProxyEventBase(const ProxyEventBase&) = delete;
  ProxyEventBase& operator=(const ProxyEventBase&) = delete;
  virtual ~ProxyEventBase();

  // Subscribes with a cache of max_sample_count samples (the newest are kept, older ones are
  // dropped when the consumer falls behind). Subscribing again with another size replaces the
  // subscription. kInvalidArgument for 0.
  ComErrc Subscribe(std::size_t max_sample_count);
  void Unsubscribe();
  bool IsSubscribed() const;
  SubscriptionState GetSubscriptionState() const;

  // The handler runs on the event's receive thread after new samples arrived (also for samples
  // that arrived before it was set). Replaces a previous handler.
  ComErrc SetReceiveHandler(EventReceiveHandler handler);
  // When it returns the handler is not running and will not be called again; called from inside
  // the running handler it does not wait for itself.
  ComErrc UnsetReceiveHandler();

  const EventDescription& Description() const noexcept { return description_; }
  std::size_t CacheSize() const;
  // Samples that could not be decoded and were dropped.
  std::uint64_t MalformedSampleCount() const noexcept;
  // What the subscriptions of this event received and missed of each provider's writer since construction (the
  // writers' sequence numbers tell; see transport/sequence_gaps.h): samples lost on the way, overwritten in the
  // cache, sent while the consumer was stopped or cut off, and those refused as foreign. What a provider that was
  // there before the consumer (its handle's PresentSinceNs) sent before a subscription first received from it is not
  // counted; a provider that appeared later is counted from its first sample.
  transport::MissedSamples MissedSamples() const;
  // Providers' writers matched with the subscription now (0 when not subscribed): 0 once the last provider withdrew
  // its offer or its lease ended, 2 or more when several provide the instance at once.
  std::size_t MatchedProviders() const;

 protected:
  // Takes up to max samples (never more than the cache size) and passes their bytes to consume.
  std::size_t TakeBytes(std::size_t max, const transport::SampleConsumer& consume);
  void CountMalformed() noexcept;

 private:
  struct State;
  ServiceProxy& owner_;
  const EventDescription description_;
  std::shared_ptr<State> state_;
};

}  // namespace ara::com::internal::proxy
