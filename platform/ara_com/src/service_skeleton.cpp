/*
 * Offers a service instance with its events and withdraws it again. Each event registers with its
 * skeleton, which opens the events' writers, then publishes the offer, and on withdrawal waits for
 * acknowledgments before it drops the offer and closes the writers. The skeleton's mutex covers
 * the event list and the offer for the whole of both operations. Each event guards its writer with
 * a shared mutex: sends and queries share it, while replacing or closing the writer needs it
 * alone. The lock order is skeleton first, then event.
 */
#include "ara/com/internal/skeleton/service_skeleton.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <sstream>

#include "ara/com/runtime.h"

namespace ara::com::internal::skeleton {
namespace {

ComErrc FromTransport(transport::TransportErrc error) {
  switch (error) {
    case transport::TransportErrc::kOk:
      return ComErrc::kOk;
    case transport::TransportErrc::kUnavailable:
      return ComErrc::kMiddlewareUnavailable;
    case transport::TransportErrc::kRefused:
    case transport::TransportErrc::kTimeout:
      return ComErrc::kCommunicationFailure;
  }
  // Reached for a value outside the enumerators; without a default label the compiler can point
  // out a new enumerator left unhandled.
  return ComErrc::kCommunicationFailure;
}

}  // namespace

SkeletonEventBase::SkeletonEventBase(ServiceSkeleton& owner, const EventDescription& description)
    : owner_(owner), description_(description) {
  // The owner keeps this raw pointer until the destructor unregisters it.
  owner_.Register(this);
}

SkeletonEventBase::~SkeletonEventBase() {
  // The generated skeleton's events go before its base: withdraw while every event still has its writer.
  owner_.StopOfferService();
  owner_.Unregister(this);
  std::unique_lock<std::shared_mutex> lock(writer_mutex_);
  writer_.reset();
}

std::size_t SkeletonEventBase::MatchedReaders() {
  std::shared_lock<std::shared_mutex> lock(writer_mutex_);
  return writer_ ? writer_->MatchedReaders() : 0;
}

// Returns the number of samples still unacknowledged, 0 when nothing is left or there is no
// writer. The deadline is shared: what one event's wait uses up is gone for the next.
std::size_t SkeletonEventBase::WaitForAcknowledgments(std::chrono::steady_clock::time_point deadline) {
  std::shared_lock<std::shared_mutex> lock(writer_mutex_);
  if (!writer_ || writer_->UnacknowledgedSamples() == 0) return 0;
  // Rounded up, so 0.3 ms left still waits 1 ms; a deadline already past gives 0 ms instead of a
  // negative timeout.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const int timeout_ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
  if (writer_->WaitForAcknowledgments(timeout_ms) == transport::TransportErrc::kOk) return 0;
  return writer_->UnacknowledgedSamples();
}

void SkeletonEventBase::AnnounceLastSample() {
  std::shared_lock<std::shared_mutex> lock(writer_mutex_);
  if (writer_) writer_->AnnounceLastSample();
}

std::vector<std::string> SkeletonEventBase::MatchedReaderIds() {
  std::shared_lock<std::shared_mutex> lock(writer_mutex_);
  return writer_ ? writer_->MatchedReaderIds() : std::vector<std::string>{};
}

ComErrc SkeletonEventBase::WriteBytes(const std::uint8_t* data, std::size_t size) {
  return Send([&](transport::EventWriter& writer) { return writer.Write(data, size); });
}

ComErrc SkeletonEventBase::WriteSerialized(std::size_t size, const std::function<void(std::uint8_t* out)>& fill) {
  return Send([&](transport::EventWriter& writer) { return writer.WriteInPlace(size, fill); });
}

// Both write functions end here. The shared lock is held through the write, so sends can run side
// by side while Close waits until the writer is no longer in use.
ComErrc SkeletonEventBase::Send(const std::function<transport::TransportErrc(transport::EventWriter&)>& write) {
  std::shared_lock<std::shared_mutex> lock(writer_mutex_);
  if (!writer_) {
    failed_sends_.fetch_add(1, std::memory_order_relaxed);
    // Logged once per period without an offer: exchange lets one thread through, and Open sets the
    // flag back.
    if (!not_offered_logged_.exchange(true)) {
      Runtime::Instance().Log().LogError()
          << "Send on event " << description_.name << " of " << owner_.Description().name << " ("
          << owner_.Port().ToString() << ") while the service is not offered; sample dropped";
    }
    return ComErrc::kServiceNotOffered;
  }
  const transport::TransportErrc result = write(*writer_);
  if (result != transport::TransportErrc::kOk) {
    failed_sends_.fetch_add(1, std::memory_order_relaxed);
  } else {
    sent_.fetch_add(1, std::memory_order_relaxed);
  }
  return FromTransport(result);
}

ComErrc SkeletonEventBase::Open(const std::string& service_id, const std::string& instance_id) {
  transport::EventEndpoint endpoint{service_id, instance_id, description_.id, transport::kProviderWriterDepth};
  // Created before the lock is taken; on failure writer_ stays as it was.
  auto created = Runtime::Instance().Transport().CreateWriter(endpoint);
  if (!created.value) return FromTransport(created.error);
  std::unique_lock<std::shared_mutex> lock(writer_mutex_);
  writer_ = std::move(created.value);
  not_offered_logged_.store(false);
  return ComErrc::kOk;
}

void SkeletonEventBase::Close() {
  std::unique_lock<std::shared_mutex> lock(writer_mutex_);
  writer_.reset();
}

// The initialiser of instance_ reads port_ because port has been moved from by then, so port_ has
// to stay declared before instance_ in the class.
ServiceSkeleton::ServiceSkeleton(const ServiceDescription& description, ara::core::InstanceSpecifier port,
                                 MethodCallProcessingMode mode)
    : description_(description),
      port_(std::move(port)),
      mode_(mode),
      instance_(Runtime::Instance().ProvidedInstance(port_, description.name)) {}

// Finds nothing left to do if an event was destroyed before, as its destructor already withdrew
// the offer.
ServiceSkeleton::~ServiceSkeleton() { StopOfferService(); }

void ServiceSkeleton::Register(SkeletonEventBase* event) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(event);
}

void ServiceSkeleton::Unregister(SkeletonEventBase* event) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.erase(std::remove(events_.begin(), events_.end(), event), events_.end());
}

ComErrc ServiceSkeleton::OfferService() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second call while offered succeeds without opening the writers again.
  if (offer_) return ComErrc::kOk;
  const std::string service_id = description_.ServiceId();
  const std::string instance(instance_.ToString());
  // Writers first, so that a consumer who sees the offer finds the events.
  for (std::size_t i = 0; i < events_.size(); ++i) {
    const ComErrc result = events_[i]->Open(service_id, instance);
    if (result != ComErrc::kOk) {
      // The failing event got no writer from this attempt, so only those before it are closed: if
      // the third fails, i is 2 and events 0 and 1 are undone.
      for (std::size_t j = 0; j < i; ++j) events_[j]->Close();
      Runtime::Instance().Log().LogError() << "OfferService of " << description_.name << " instance " << instance
                                           << " (" << port_.ToString() << ") failed: " << ToString(result);
      return result;
    }
  }
  auto created = Runtime::Instance().Transport().Offer(service_id, instance);
  if (!created.value) {
    for (auto* event : events_) event->Close();
    Runtime::Instance().Log().LogError() << "OfferService of " << description_.name << " instance " << instance << " ("
                                         << port_.ToString() << ") failed: " << ToString(created.error);
    return FromTransport(created.error);
  }
  offer_ = std::move(created.value);
  Runtime::Instance().Log().LogInfo() << "offering " << description_.name << " instance " << instance << " ("
                                      << port_.ToString() << ")";
  return ComErrc::kOk;
}

// Can block for about kAcknowledgmentWait with mutex_ held, so IsOffered and OfferService wait as
// well. Sends take only the event's own lock and can go on until Close.
void ServiceSkeleton::StopOfferService() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!offer_) return;
  // Readers still matched get what was sent before the writers go; the offer stays up meanwhile. Each writer
  // first announces its last sample, so that a reader that never gets the tail counts it.
  std::vector<std::vector<std::string>> waited_for;
  for (auto* event : events_) {
    event->AnnounceLastSample();
    // The entry at i belongs to events_[i]; mutex_ keeps the list from changing until the loop
    // below has used it.
    waited_for.push_back(event->MatchedReaderIds());
  }
  const auto deadline = std::chrono::steady_clock::now() + kAcknowledgmentWait;
  std::ostringstream left;
  for (std::size_t i = 0; i < events_.size(); ++i) {
    SkeletonEventBase* event = events_[i];
    const std::size_t count = event->WaitForAcknowledgments(deadline);
    event->unacknowledged_at_withdrawal_.store(count, std::memory_order_relaxed);
    // A reader whose lease ended during the wait is no longer waited for; it is named with the others.
    const std::vector<std::string> still = event->MatchedReaderIds();
    std::vector<std::string> ended;
    for (const std::string& reader : waited_for[i]) {
      // With A and B matched at the start and only A now, B has ended; that is reported even when
      // count is 0.
      if (std::find(still.begin(), still.end(), reader) == still.end()) ended.push_back(reader);
    }
    if (count == 0 && ended.empty()) continue;
    auto list = [](const std::vector<std::string>& readers) {
      std::string text;
      for (const std::string& reader : readers) text += (text.empty() ? "" : " ") + reader;
      return text.empty() ? std::string("none") : text;
    };
    left << (left.tellp() > 0 ? "; " : "") << event->Description().name << ": up to " << count
         << " samples unacknowledged, readers waited for: " << list(waited_for[i]);
    if (count > 0) left << ", not acknowledged by: " << list(still);
    if (!ended.empty()) left << ", lease ended (or left) during the wait: " << list(ended);
  }
  if (left.tellp() > 0) {
    Runtime::Instance().Log().LogWarn() << "StopOfferService of " << description_.name << " instance "
                                        << instance_.ToString() << " (" << port_.ToString()
                                        << "): readers did not acknowledge everything within "
                                        << kAcknowledgmentWait.count() << " ms; " << left.str();
  }
  // Withdrawn before the writers close, the reverse of OfferService, so that the offer is not up
  // without its events.
  offer_.reset();
  for (auto* event : events_) event->Close();
  Runtime::Instance().Log().LogInfo() << "stopped offering " << description_.name << " instance "
                                      << instance_.ToString();
}

bool ServiceSkeleton::IsOffered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return offer_ != nullptr;
}

}  // namespace ara::com::internal::skeleton
