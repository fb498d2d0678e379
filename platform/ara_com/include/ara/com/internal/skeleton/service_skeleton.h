// Provider side: the untyped base of every generated skeleton and of its events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ara/com/internal/service_description.h"
#include "ara/com/transport/transport.h"
#include "ara/com/types.h"
#include "ara/core/instance_specifier.h"

namespace ara::com::internal::skeleton {

class ServiceSkeleton;

// The untyped part of a skeleton event: the transport writer that exists while the service is
// offered. Thread contract: WriteBytes and the counters may be used on several threads at once;
// Open, Close and the acknowledgment wait are called by the owning skeleton under its own lock.
class SkeletonEventBase {
 public:
  SkeletonEventBase(ServiceSkeleton& owner, const EventDescription& description);
  SkeletonEventBase(const SkeletonEventBase&) = delete;
  SkeletonEventBase& operator=(const SkeletonEventBase&) = delete;
  // The first event of a skeleton to go withdraws the offer (StopOfferService, with its wait for
  // acknowledgments), so no writer is deleted under an offer.
  virtual ~SkeletonEventBase();

  const EventDescription& Description() const noexcept { return description_; }
  // Samples the transport accepted since construction.
  std::uint64_t SentCount() const noexcept { return sent_.load(std::memory_order_relaxed); }
  // Samples refused since construction (service not offered or transport failure).
  std::uint64_t FailedSendCount() const noexcept { return failed_sends_.load(std::memory_order_relaxed); }
  // Readers matched with this event now (0 while the service is not offered).
  std::size_t MatchedReaders();
  // Samples that were still not acknowledged by every reader when the offer was last withdrawn (an upper
  // bound; 0 when all were). 0 before any withdrawal.
  std::uint64_t UnacknowledgedAtWithdrawal() const noexcept {
    return unacknowledged_at_withdrawal_.load(std::memory_order_relaxed);
  }

 protected:
  ComErrc WriteBytes(const std::uint8_t* data, std::size_t size);
  // Sends a sample of size bytes that `fill` serializes straight into the transport's buffer.
  ComErrc WriteSerialized(std::size_t size, const std::function<void(std::uint8_t* out)>& fill);

 private:
  friend class ServiceSkeleton;
  ComErrc Open(const std::string& service_id, const std::string& instance_id);
  void Close();
  // Waits until every matched reader has acknowledged every sample or the deadline passes; the samples left
  // unacknowledged (0 when none).
  std::size_t WaitForAcknowledgments(std::chrono::steady_clock::time_point deadline);
  // Announces the last sample sent to the readers (see EventWriter::AnnounceLastSample).
  void AnnounceLastSample();
  // The readers matched now (their ids; empty while not offered).
  std::vector<std::string> MatchedReaderIds();

  // The send of WriteBytes and WriteSerialized, counted and logged.
  ComErrc Send(const std::function<transport::TransportErrc(transport::EventWriter&)>& write);

  ServiceSkeleton& owner_;
  const EventDescription description_;
  std::shared_mutex writer_mutex_;  // guards writer_ (shared while writing, exclusive to open/close)
  std::unique_ptr<transport::EventWriter> writer_;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> failed_sends_{0};
  std::atomic<std::uint64_t> unacknowledged_at_withdrawal_{0};
  std::atomic<bool> not_offered_logged_{false};
};

// Base of the generated skeletons (vexa::ap::<service>::skeleton::<Service>Skeleton).
// Construction resolves the port's instance id through the deployment table; OfferService
// creates one writer per event and announces the instance; StopOfferService withdraws both.
// OfferService, StopOfferService and the destructor may be called from any thread; they
// serialise among themselves.
class ServiceSkeleton {
 public:
  // Longest wait of StopOfferService for the readers' acknowledgments, all events together. A reader on a loaded
  // machine can take seconds to acknowledge a 33.6 MB point cloud; one that never does holds the stop this long.
  static constexpr std::chrono::milliseconds kAcknowledgmentWait{10000};

  ServiceSkeleton(const ServiceDescription& description, ara::core::InstanceSpecifier port,
                  MethodCallProcessingMode mode);
  ServiceSkeleton(const ServiceSkeleton&) = delete;
  ServiceSkeleton& operator=(const ServiceSkeleton&) = delete;
  virtual ~ServiceSkeleton();

  // Offers the service; a second call while offered does nothing. On failure nothing is offered
  // (and the failure is logged).
  [[nodiscard]] ComErrc OfferService();
  // Withdraws the offer; consumers see the instance disappear. Does nothing when not offered.
  // First it waits, at most kAcknowledgmentWait, until every matched reader has acknowledged
  // every sample sent; a time-out is logged in one line with the samples left unacknowledged.
  void StopOfferService();
  bool IsOffered() const;

  const InstanceIdentifier& GetInstanceId() const noexcept { return instance_; }
  const ara::core::InstanceSpecifier& Port() const noexcept { return port_; }
  const ServiceDescription& Description() const noexcept { return description_; }
  MethodCallProcessingMode ProcessingMode() const noexcept { return mode_; }

 private:
  friend class SkeletonEventBase;
  void Register(SkeletonEventBase* event);
  void Unregister(SkeletonEventBase* event);

  const ServiceDescription& description_;
  const ara::core::InstanceSpecifier port_;
  const MethodCallProcessingMode mode_;
  const InstanceIdentifier instance_;
  mutable std::mutex mutex_;  // guards events_, offer_
  std::vector<SkeletonEventBase*> events_;
  std::unique_ptr<transport::OfferToken> offer_;
};

}  // namespace ara::com::internal::skeleton
