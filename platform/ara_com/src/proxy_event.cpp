/*
 * Implements the subscribing side of an event: it owns the transport reader, hands out its samples
 * and calls the receive handler. The transport's data callback only marks samples as pending; a
 * thread of the event then calls the handler, which is expected to fetch them through the take
 * path. One lock guards the reader and its counts, another the handler and its thread, so arrivals
 * never wait for a take or a resubscription. Counts of ended readers are kept and added to those
 * of the current one.
 */
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "ara/com/internal/proxy/service_proxy.h"
#include "ara/com/runtime.h"

namespace ara::com::internal::proxy {
namespace {

// Largest sample cache of a subscription (the shared-memory queue of a reader holds at most 256).
constexpr std::size_t kMaxCacheSize = 256;

// Adds what `more` counts to `sum`, writer by writer.
void Merge(transport::MissedSamples& sum, const transport::MissedSamples& more) {
  sum.total += more.total;
  sum.foreign += more.foreign;
  for (const transport::WriterSamples& writer : more.by_writer) {
    auto it = std::find_if(sum.by_writer.begin(), sum.by_writer.end(),
                           [&](const transport::WriterSamples& known) { return known.writer == writer.writer; });
    // Keeps one entry per writer across resubscriptions: 5 received and 1 missed before, then 3
    // and 2, give 8 and 3.
    if (it == sum.by_writer.end()) {
      sum.by_writer.push_back(writer);
    } else {
      it->received += writer.received;
      it->missed += writer.missed;
    }
  }
}

}  // namespace

// Held by shared_ptr because the handler thread may outlive the event object, when a handler
// destroys it.
struct ProxyEventBase::State {
  // Subscription. Take holds reader_mutex shared; Subscribe and Unsubscribe hold it exclusively.
  mutable std::shared_mutex reader_mutex;  // guards reader, cache_size, ended
  std::unique_ptr<transport::EventReader> reader;
  std::size_t cache_size = 0;
  transport::MissedSamples ended;  // what the readers before this one received and missed

  // Ends the subscription's reader, keeping its counts. Caller holds reader_mutex exclusively.
  void EndReaderLocked() {
    // Read before the reset, as the counts go with the reader.
    if (reader) Merge(ended, reader->Missed());
    reader.reset();
  }

  // Receive-handler thread.
  std::mutex mutex;  // guards handler, pending, running, stop, thread, thread_id
  std::condition_variable cv;
  EventReceiveHandler handler;
  bool pending = false;  // samples arrived since the handler last started
  bool running = false;  // the handler is being called
  bool stop = false;
  std::thread thread;
  std::thread::id thread_id;

  std::atomic<std::uint64_t> malformed{0};

  // Takes only mutex, not reader_mutex: the in-process transport calls it with its own mutex held,
  // while Unsubscribe holds reader_mutex and waits for that transport mutex to destroy the reader.
  // Locking reader_mutex here could deadlock the two.
  void Notify() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      pending = true;
    }
    cv.notify_all();
  }

  // Starts the receive-handler thread once. Caller holds mutex.
  void StartThreadLocked(const std::shared_ptr<State>& self) {
    // Subscribe and SetReceiveHandler both come here, in either order; the first starts the
    // thread, and none starts once stop is set.
    if (thread.joinable() || stop) return;
    thread = std::thread([self] { self->Run(); });
    thread_id = thread.get_id();
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      // Samples that arrive without a handler stay pending, so one set later is called for them at
      // once.
      cv.wait(lock, [this] { return stop || (pending && handler); });
      if (stop) return;
      // Cleared before the call, so samples arriving meanwhile cause another. Several arrivals may
      // share one call: a handler that takes a single sample can leave others waiting until the
      // next arrival.
      pending = false;
      // A copy, as the handler may be replaced or unset while the call runs unlocked.
      EventReceiveHandler call = handler;
      running = true;
      lock.unlock();
      call();
      lock.lock();
      running = false;
      cv.notify_all();
    }
  }
};

ProxyEventBase::ProxyEventBase(ServiceProxy& owner, const EventDescription& description)
    : owner_(owner), description_(description), state_(std::make_shared<State>()) {}

ProxyEventBase::~ProxyEventBase() {
  {
    std::unique_lock<std::shared_mutex> lock(state_->reader_mutex);
    state_->EndReaderLocked();  // no data callback after this
  }
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stop = true;
    state_->handler = nullptr;
    // Moved out so that the join happens without mutex, which Run needs in order to see stop and
    // return.
    thread = std::move(state_->thread);
  }
  state_->cv.notify_all();
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // destroyed from inside its own handler: the thread ends after the handler
    } else {
      thread.join();
    }
  }
}

// Replaces the reader if the cache size differs; samples still cached in the old one are lost, but
// its counts are kept. The same size again changes nothing.
ComErrc ProxyEventBase::Subscribe(std::size_t max_sample_count) {
  if (max_sample_count == 0 || max_sample_count > kMaxCacheSize) return ComErrc::kInvalidArgument;
  {
    std::unique_lock<std::shared_mutex> lock(state_->reader_mutex);
    if (state_->reader && state_->cache_size == max_sample_count) return ComErrc::kOk;
    state_->EndReaderLocked();
    const ProxyHandle& handle = owner_.GetHandle();
    transport::EventEndpoint endpoint{handle.Description().ServiceId(), std::string(handle.GetInstanceId().ToString()),
                                      description_.id, max_sample_count, handle.PresentSinceNs()};
    State* state = state_.get();  // outlives the reader, which is destroyed first
    auto created = Runtime::Instance().Transport().CreateReader(endpoint, [state] { state->Notify(); });
    if (!created.value) {
      // The previous reader is already gone, so a failed change of size leaves the event
      // unsubscribed.
      state_->cache_size = 0;
      Runtime::Instance().Log().LogError() << "Subscribe to " << handle.Description().name << "."
                                           << description_.name << " instance " << handle.GetInstanceId().ToString()
                                           << " failed: " << transport::ToString(created.error);
      return created.error == transport::TransportErrc::kUnavailable ? ComErrc::kMiddlewareUnavailable
                                                                      : ComErrc::kCommunicationFailure;
    }
    state_->reader = std::move(created.value);
    state_->cache_size = max_sample_count;
  }
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->StartThreadLocked(state_);
  return ComErrc::kOk;
}

void ProxyEventBase::Unsubscribe() {
  std::unique_lock<std::shared_mutex> lock(state_->reader_mutex);
  state_->EndReaderLocked();
  state_->cache_size = 0;
  lock.unlock();
  std::lock_guard<std::mutex> guard(state_->mutex);
  // The samples went with the reader, so the handler is not started for them. A call already
  // running is not waited for.
  state_->pending = false;
}

// True once a reader exists, even if no provider is matched; MatchedProviders tells that.
bool ProxyEventBase::IsSubscribed() const {
  std::shared_lock<std::shared_mutex> lock(state_->reader_mutex);
  return state_->reader != nullptr;
}

SubscriptionState ProxyEventBase::GetSubscriptionState() const {
  return IsSubscribed() ? SubscriptionState::kSubscribed : SubscriptionState::kNotSubscribed;
}

std::size_t ProxyEventBase::CacheSize() const {
  std::shared_lock<std::shared_mutex> lock(state_->reader_mutex);
  return state_->cache_size;
}

// Takes effect from the next call; a call of the former handler may still be running on return.
// UnsetReceiveHandler waits for it.
ComErrc ProxyEventBase::SetReceiveHandler(EventReceiveHandler handler) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->handler = std::move(handler);
    state_->StartThreadLocked(state_);
  }
  state_->cv.notify_all();
  return ComErrc::kOk;
}

ComErrc ProxyEventBase::UnsetReceiveHandler() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->handler = nullptr;
  // Called from inside the handler it must not wait, as running is cleared only after the handler
  // returns.
  if (std::this_thread::get_id() != state_->thread_id) {
    state_->cv.wait(lock, [this] { return !state_->running; });
  }
  return ComErrc::kOk;
}

// The lock is held while consume runs, so that the reader cannot be destroyed meanwhile; consume
// must therefore not call Subscribe or Unsubscribe on this event, which would deadlock.
std::size_t ProxyEventBase::TakeBytes(std::size_t max, const transport::SampleConsumer& consume) {
  std::shared_lock<std::shared_mutex> lock(state_->reader_mutex);
  if (!state_->reader) return 0;
  return state_->reader->Take(std::min(max, state_->cache_size), consume);
}

void ProxyEventBase::CountMalformed() noexcept {
  // fetch_add returns the count before this sample, so only the first is logged and a steady
  // stream of bad samples cannot flood the log.
  if (state_->malformed.fetch_add(1, std::memory_order_relaxed) == 0) {
    Runtime::Instance().Log().LogError() << "undecodable sample of " << owner_.GetHandle().Description().name << "."
                                         << description_.name << " dropped (later ones are only counted)";
  }
}

std::uint64_t ProxyEventBase::MalformedSampleCount() const noexcept {
  return state_->malformed.load(std::memory_order_relaxed);
}

std::size_t ProxyEventBase::MatchedProviders() const {
  std::shared_lock<std::shared_mutex> lock(state_->reader_mutex);
  return state_->reader ? state_->reader->MatchedWriters() : 0;
}

// Both parts are read under one lock, so a reader ending at the same time is counted neither twice
// nor left out.
transport::MissedSamples ProxyEventBase::MissedSamples() const {
  std::shared_lock<std::shared_mutex> lock(state_->reader_mutex);
  transport::MissedSamples missed = state_->ended;
  if (state_->reader) Merge(missed, state_->reader->Missed());
  return missed;
}

}  // namespace ara::com::internal::proxy
