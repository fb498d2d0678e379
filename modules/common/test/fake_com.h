// Small in-process fakes of a generated skeleton and proxy, with the API shape the wrappers use, and
// a log capture. Every fake records what was called on it so the tests can check the wrappers' calls.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ara/com/sample_ptr.h"
#include "ara/com/transport/transport.h"
#include "ara/com/types.h"
#include "ara/core/instance_specifier.h"
#include "ara/log/logging.h"
#include "ara/log/sink.h"
#include "test_support/log_capture.h"

namespace fake {

using test_support::LogCapture;

inline ara::log::Logger* TestLogger() {
  return &ara::log::CreateLogger("WRAP", "wrapper test", ara::log::LogLevel::kVerbose);
}

// ---------------------------------------------------------------------------------------------
// Provider side

// A skeleton event: Allocate hands out fresh value-initialised samples (optionally held back by a
// gate), Send keeps copies of what was sent.
template <typename T>
class SkeletonEvent {
 public:
  ara::com::SampleAllocateePtr<T> Allocate() {
    std::unique_lock<std::mutex> lock(mutex_);
    gate_cv_.wait(lock, [this] { return gate_open_; });
    ++allocations_;
    return ara::com::SampleAllocateePtr<T>(new T());
  }

  ara::com::ComErrc Send(ara::com::SampleAllocateePtr<T> sample) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sample) {
      ++empty_sends_;
      return ara::com::ComErrc::kSampleEmpty;
    }
    sent_.push_back(*sample);
    sent_addresses_.push_back(sample.get());
    return send_result_;
  }

  // Readers matched with the event (1 unless a test says otherwise).
  std::size_t MatchedReaders() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return matched_readers_;
  }
  void SetMatchedReaders(std::size_t readers) {
    std::lock_guard<std::mutex> lock(mutex_);
    matched_readers_ = readers;
  }

  // What Send returns from now on (the sample is taken and recorded either way).
  void SetSendResult(ara::com::ComErrc result) {
    std::lock_guard<std::mutex> lock(mutex_);
    send_result_ = result;
  }

  // While closed, Allocate blocks (the refill thread then cannot replace a sent slot).
  void SetGate(bool open) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      gate_open_ = open;
    }
    gate_cv_.notify_all();
  }

  int Allocations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return allocations_;
  }
  std::vector<T> Sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<const T*> SentAddresses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_addresses_;
  }
  int EmptySends() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return empty_sends_;
  }

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable gate_cv_;
  bool gate_open_ = true;
  int allocations_ = 0;
  int empty_sends_ = 0;
  std::size_t matched_readers_ = 1;
  ara::com::ComErrc send_result_ = ara::com::ComErrc::kOk;
  std::vector<T> sent_;
  std::vector<const T*> sent_addresses_;  // identity only; never dereferenced
};

// Skeletons created by the wrappers, so that a test can reach the one its wrapper owns.
struct SkeletonRecord {
  std::string port;
  ara::com::MethodCallProcessingMode mode;
  int offers = 0;
};

template <typename T>
class Skeleton {
 public:
  Skeleton(const ara::core::InstanceSpecifier& port, ara::com::MethodCallProcessingMode mode) {
    record.port = std::string(port.ToString());
    record.mode = mode;
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry().push_back(this);
  }
  ~Skeleton() {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto& r = Registry();
    r.erase(std::remove(r.begin(), r.end(), this), r.end());
  }

  ara::com::ComErrc OfferService() {
    ++record.offers;
    return OfferResult();
  }
  // What every OfferService of this type returns; a test that changes it sets it back.
  static ara::com::ComErrc& OfferResult() {
    static ara::com::ComErrc result = ara::com::ComErrc::kOk;
    return result;
  }

  // Most recently created skeleton of this type still alive, or null.
  static Skeleton* Last() {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    return Registry().empty() ? nullptr : Registry().back();
  }
  static std::size_t Alive() {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    return Registry().size();
  }

  SkeletonRecord record;
  SkeletonEvent<T> other_event;  // a first event the wrappers under test do not publish on
  SkeletonEvent<T> event;

 private:
  static std::mutex& RegistryMutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<Skeleton*>& Registry() {
    static std::vector<Skeleton*> r;
    return r;
  }
};

// ---------------------------------------------------------------------------------------------
// Consumer side

class Handle {
 public:
  explicit Handle(std::string instance) : instance_(instance) {}
  const ara::com::InstanceIdentifier& GetInstanceId() const noexcept { return instance_; }

 private:
  ara::com::InstanceIdentifier instance_;
};

// One service search of the fake discovery. Like the stand-in's, StopFindService returns only when
// the handler is not running (unless called from inside it) and it is not called again.
class Discovery {
 public:
  using Handler = ara::com::FindServiceHandler<Handle>;

  static Discovery& Instance() {
    static Discovery d;
    return d;
  }

  ara::com::FindServiceHandle Start(Handler handler, const ara::core::InstanceSpecifier& port) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (starts_fail_) {
      ++starts_;
      return ara::com::FindServiceHandle();  // as the stand-in's search when its middleware is unavailable
    }
    const ara::com::FindServiceHandle handle(++next_id_);
    searches_[handle.Id()] = Search{std::move(handler), std::string(port.ToString()), true};
    ++starts_;
    return handle;
  }

  void Stop(ara::com::FindServiceHandle handle) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++stops_;
    auto it = searches_.find(handle.Id());
    if (it == searches_.end()) {
      return;
    }
    it->second.active = false;
    if (running_thread_ == std::this_thread::get_id()) {
      return;
    }
    idle_cv_.wait(lock, [this, &handle] { return running_handle_ != handle.Id(); });
  }

  // Calls the handler of every active search with the instances (like a change of the offered set).
  // Returns the number of handlers called.
  int Offer(const std::vector<std::string>& instances) {
    std::vector<std::uint64_t> ids;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [id, search] : searches_) {
        if (search.active) {
          ids.push_back(id);
        }
      }
    }
    int called = 0;
    for (std::uint64_t id : ids) {
      Handler handler;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = searches_.find(id);
        if (it == searches_.end() || !it->second.active) {
          continue;
        }
        handler = it->second.handler;
        running_handle_ = id;
        running_thread_ = std::this_thread::get_id();
      }
      ara::com::ServiceHandleContainer<Handle> handles;
      for (const auto& instance : instances) {
        handles.emplace_back(instance);
      }
      handler(std::move(handles), ara::com::FindServiceHandle(id));
      ++called;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        running_handle_ = 0;
        running_thread_ = {};
      }
      idle_cv_.notify_all();
    }
    return called;
  }

  int Starts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
  }
  int Stops() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stops_;
  }
  std::string LastPort() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return searches_.empty() ? std::string() : searches_.rbegin()->second.port;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    searches_.clear();
    starts_ = stops_ = 0;
    starts_fail_ = false;
  }
  // Until Reset, every search fails to start (an invalid handle).
  void FailStarts() {
    std::lock_guard<std::mutex> lock(mutex_);
    starts_fail_ = true;
  }

 private:
  struct Search {
    Handler handler;
    std::string port;
    bool active = false;
  };
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable idle_cv_;
  std::map<std::uint64_t, Search> searches_;
  std::uint64_t next_id_ = 0;
  std::uint64_t running_handle_ = 0;
  std::thread::id running_thread_;
  int starts_ = 0;
  int stops_ = 0;
  bool starts_fail_ = false;
};

// A proxy event: a queue of samples the test pushes; Deliver runs the receive handler on the calling
// thread. UnsetReceiveHandler waits for a running handler unless called from inside it.
template <typename T>
class ProxyEvent {
 public:
  ara::com::ComErrc SetReceiveHandler(ara::com::EventReceiveHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("SetReceiveHandler");
    handler_ = std::move(handler);
    return ara::com::ComErrc::kOk;
  }
  ara::com::ComErrc UnsetReceiveHandler() {
    std::unique_lock<std::mutex> lock(mutex_);
    calls_.push_back("UnsetReceiveHandler");
    handler_ = nullptr;
    if (handler_thread_ != std::this_thread::get_id()) {
      idle_cv_.wait(lock, [this] { return handler_thread_ == std::thread::id(); });
    }
    return ara::com::ComErrc::kOk;
  }
  ara::com::ComErrc Subscribe(std::size_t cache_size) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("Subscribe(" + std::to_string(cache_size) + ")");
    subscribed_ = true;
    return ara::com::ComErrc::kOk;
  }
  void Unsubscribe() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("Unsubscribe");
    subscribed_ = false;
  }
  bool IsSubscribed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return subscribed_;
  }

  template <typename F>
  std::size_t GetNewSamples(F&& f, std::size_t max_samples) {
    std::vector<ara::com::SamplePtr<const T>> taken;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last_max_samples_ = max_samples;
      // Without a subscription there is no cache to take from: what it held went with it.
      while (subscribed_ && !queue_.empty() && taken.size() < max_samples) {
        taken.emplace_back(new T(queue_.front()));
        queue_.pop_front();
      }
    }
    for (auto& sample : taken) {
      f(std::move(sample));
    }
    return taken.size();
  }

  void Push(const T& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(value);
  }

  // Runs the receive handler once on this thread, as the platform's receive thread would. Returns
  // false when no handler is set.
  bool Deliver() {
    ara::com::EventReceiveHandler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!handler_) {
        return false;
      }
      handler = handler_;
      handler_thread_ = std::this_thread::get_id();
    }
    handler();
    // Notified under the lock: a waiter in UnsetReceiveHandler may destroy this event as soon as it
    // sees the handler finished.
    std::lock_guard<std::mutex> lock(mutex_);
    handler_thread_ = {};
    idle_cv_.notify_all();
    return true;
  }

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::size_t LastMaxSamples() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_max_samples_;
  }

  // What the platform's subscription reports as received and missed: set by the test.
  ara::com::transport::MissedSamples MissedSamples() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return missed_;
  }
  void SetMissed(ara::com::transport::MissedSamples missed) {
    std::lock_guard<std::mutex> lock(mutex_);
    missed_ = std::move(missed);
  }

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable idle_cv_;
  ara::com::EventReceiveHandler handler_;
  std::thread::id handler_thread_;
  bool subscribed_ = false;
  std::deque<T> queue_;
  std::vector<std::string> calls_;
  std::size_t last_max_samples_ = 0;
  ara::com::transport::MissedSamples missed_;
};

template <typename T>
class Proxy {
 public:
  using HandleType = Handle;

  explicit Proxy(const Handle& handle) : instance(std::string(handle.GetInstanceId().ToString())) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry().push_back(this);
  }
  ~Proxy() {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto& r = Registry();
    r.erase(std::remove(r.begin(), r.end(), this), r.end());
  }

  static ara::com::FindServiceHandle StartFindService(ara::com::FindServiceHandler<Handle> handler,
                                                      const ara::core::InstanceSpecifier& port) {
    return Discovery::Instance().Start(std::move(handler), port);
  }
  static void StopFindService(ara::com::FindServiceHandle handle) { Discovery::Instance().Stop(handle); }

  static std::vector<Proxy*> AliveProxies() {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    return Registry();
  }

  const std::string instance;
  ProxyEvent<T> event;

 private:
  static std::mutex& RegistryMutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<Proxy*>& Registry() {
    static std::vector<Proxy*> r;
    return r;
  }
};

}  // namespace fake
