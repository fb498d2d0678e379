// Provider side of one service event: owns the generated skeleton, offers the service and sends samples.
//
// A program derives one class per provided port, implements GetEvent (the skeleton's event to publish
// on, reached through GetSkeleton) and keeps its PubDataWrapper as a member after this base:
//
//   class CAN2SWC_Provide : public ap::cm::PubWrapper<CANServiceSkeleton, EventAdapter<CAN2SWC>, CAN2SWC> {
//    public:
//     CAN2SWC_Provide(std::string port, ara::log::Logger* logger) : PubWrapper(&data_, std::move(port), logger) {}
//     EventAdapter<CAN2SWC>& GetEvent() override { return GetSkeleton().CAN2SWC; }
//    private:
//     CAN2SWC_PubDataWrapper data_;
//   };
//
// Two modes:
// - Plain (Init(false)): every Publish allocates a sample, lets the data wrapper fill it and sends it.
// - Pool (Init(true)): kPoolSize samples are allocated in advance; the caller takes a slot with
//   FindFreeSample, fills GetSample(slot) itself and sends it with PublishRaw(slot); a refill thread, woken by
//   each send, replaces every sent sample off the publishing thread, and prepares it with
//   RefillPreparation<T> (the user of a data type that needs preparation specialises it).
//
// Threads: construction and Init on one thread before any other call. In pool mode FindFreeSample,
// GetSample and PublishRaw belong to one publishing thread; the refill thread meets it only through
// the slot states. Publish may be called from any thread but not concurrently with destruction.
// The counters may be read from any thread. StopOffer, after the last send, on the owner's thread.
// The destructor stops and joins the refill thread before anything is released.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ap-cm-wrapper/ComTypes.h"
#include "ap-cm-wrapper/pub/PubDataWrapper.h"
#include "ap-cm-wrapper/pub/RefillPreparation.h"
#include "ap-cm-wrapper/pub/SlotTable.h"
#include "ap-cm-wrapper/pub/UnmatchedSends.h"
#include "ara/core/instance_specifier.h"
#include "ara/log/logger.h"
#include "fe_check/check.h"

namespace ap::cm {

// What became of a plain-mode publication (PubWrapper::PublishChecked).
enum class PublishResult {
  kNotInitialized,  // before Init: nothing filled or sent
  kSent,            // the event accepted the sample
  kRefused,         // the event took the sample but refused to send it (counted in FailedSends)
};

template <typename Skeleton, typename Event, typename T>
class PubWrapper {
 public:
  using Sample = EventSample<T>;
  using PublishResult = ap::cm::PublishResult;

  static constexpr std::int32_t kPoolSize = 10;
  static constexpr std::chrono::milliseconds kRefillPeriod{10};

  // The data wrapper (used by Publish) and the logger are not owned and must outlive the wrapper.
  PubWrapper(PubDataWrapper<T>* data_wrapper, std::string port_name, ara::log::Logger* logger)
      : port_name_(std::move(port_name)), data_wrapper_(data_wrapper), logger_(logger), pool_size_(kPoolSize) {
    FE_CHECK(logger_ != nullptr, "PubWrapper needs a logger");
    logger_->LogInfo() << "Skeleton for: " << port_name_ << " created";
  }

  // The skeleton's event that this wrapper publishes on. Called once, by Init, after the skeleton exists.
  virtual Event& GetEvent() = 0;

  virtual ~PubWrapper() {
    StopRefillThread();
    // The pooled samples go before the skeleton whose events allocated them.
    samples_.clear();
  }

  PubWrapper(const PubWrapper&) = delete;
  PubWrapper& operator=(const PubWrapper&) = delete;

  // Creates the skeleton from the port name, offers the service and, with_pool, fills the pool and
  // starts the refill thread. A port name the platform rejects throws (not caught). A second call is
  // refused with an error line. A deployment that maps the port to another service and an offer that
  // fails are logged as an error and leave the wrapper not initialized (IsInitialized tells the
  // caller, InitError why), without a pool.
  void Init(bool with_pool) {
    if (initialized_.load(std::memory_order_acquire) || skeleton_ != nullptr) {
      logger_->LogError() << "Skeleton already initialized, Init ignored @ " << port_name_;
      return;
    }
    logger_->LogInfo() << "Initializing skeleton for: " << port_name_;
    const ara::core::InstanceSpecifier specifier(port_name_);
    try {
      skeleton_ = std::make_shared<Skeleton>(specifier, ara::com::MethodCallProcessingMode::kEvent);
    } catch (const std::invalid_argument& error) {
      // The deployment table, a file, maps the port to another service: the program's start-up error.
      init_error_ = error.what();
      logger_->LogError() << "Creating the skeleton failed (" << init_error_ << "), skeleton not initialized @ "
                          << port_name_;
      return;
    }
    // Cached: the refill thread must never make a virtual call (it may run while *this is destroyed).
    event_ = &GetEvent();
    const ara::com::ComErrc offered = skeleton_->OfferService();
    if (offered != ara::com::ComErrc::kOk) {
      init_error_ = DescribeError(offered);
      logger_->LogError() << "Offering the service failed (" << ara::com::ToString(offered)
                          << "), skeleton not initialized @ " << port_name_;
      return;
    }
    if (with_pool) {
      samples_.reserve(static_cast<std::size_t>(pool_size_));
      for (std::int32_t i = 0; i < pool_size_; ++i) {
        samples_.push_back(AllocateSample());
      }
      slots_.Reset(pool_size_);
      refill_thread_ = std::thread(&PubWrapper::RefillSamples, this);
    }
    initialized_.store(true, std::memory_order_release);
    logger_->LogInfo() << "Skeleton for: " << port_name_ << " initialized";
  }

  // Plain mode: allocates a sample, lets the data wrapper fill it and sends it. True when the filled sample
  // reached the event's Send, whatever Send returned (a refused sample is counted in FailedSends): the event
  // then owns the sample and what it carries, raw-data buffers included, which it hands over even when it
  // refuses. False before Init (error line, nothing filled or sent): what the caller meant to send is still its
  // own. Callers that hand nothing over may ignore the result.
  bool Publish() { return PublishSample() != PublishResult::kNotInitialized; }

  // Publish, telling an accepted sample from a refused one; ownership as for Publish (the event owns the sample
  // unless the result is kNotInitialized).
  PublishResult PublishChecked() { return PublishSample(); }

  // Lowest free slot, or -1 when every slot is in use or sent (and before a pool exists).
  // -1 is not a slot: never pass it to GetSample or PublishRaw.
  std::int32_t FindFreeSample() const noexcept { return slots_.FindFree(); }

  // Marks the slot in use and returns its sample for the caller to fill. The slot must be one of the
  // pool and not sent (checked in every build: both are the caller's bug).
  Sample& GetSample(std::int32_t slot) {
    FE_CHECK(slots_.Contains(slot), "GetSample: slot outside the pool");
    FE_CHECK(slots_.Get(slot) != SlotState::kSent, "GetSample: slot was sent and is not refilled yet");
    slots_.Set(slot, SlotState::kInUse);
    return samples_[static_cast<std::size_t>(slot)];
  }

  // Sends the slot's sample (filled by the caller through GetSample) and marks the slot sent; true
  // when the event accepted it (a refused sample is counted in FailedSends; the slot is sent either
  // way). Before Init, for a slot outside the pool, or for a slot already sent: error line, nothing
  // sent.
  bool PublishRaw(std::int32_t slot) {
    if (!initialized_.load(std::memory_order_acquire)) {
      LogNotInitialized();
      return false;
    }
    if (!slots_.Contains(slot)) {
      logger_->LogError() << "Invalid sample slot " << slot << ", nothing sent @ " << port_name_;
      return false;
    }
    if (slots_.Get(slot) == SlotState::kSent) {
      logger_->LogError() << "Sample slot " << slot << " already sent, nothing sent @ " << port_name_;
      return false;
    }
    const bool accepted = SendSample(std::move(samples_[static_cast<std::size_t>(slot)]));
    slots_.Set(slot, SlotState::kSent);
    {
      std::lock_guard<std::mutex> lock(stop_mutex_);
      refill_requested_ = true;
    }
    stop_cv_.notify_one();
    return accepted;
  }

  // Withdraws the offer once the last sample is sent: the skeleton first waits (bounded) for every
  // reader's acknowledgment. Does nothing before Init. Later sends are refused.
  void StopOffer() {
    if (skeleton_ != nullptr) skeleton_->StopOfferService();
  }
  // Samples still not acknowledged by every reader when StopOffer withdrew the offer (an upper bound).
  std::uint64_t UnacknowledgedAtStop() const noexcept {
    return event_ != nullptr ? event_->UnacknowledgedAtWithdrawal() : 0;
  }

  // A new value-initialised sample from the event. Only after Init has created the skeleton.
  Sample AllocateSample() {
    FE_CHECK(event_ != nullptr, "AllocateSample before Init");
    return event_->Allocate();
  }

  // Body of the refill thread: after every send, replaces and prepares the sample of every sent slot and
  // frees the slot; it sleeps until the next send, or for kRefillPeriod while a slot could not be refilled.
  // Returns once the destructor asks it to stop.
  void RefillSamples() {
    std::unique_lock<std::mutex> lock(stop_mutex_);
    while (!stop_requested_) {
      refill_requested_ = false;
      lock.unlock();
      const bool all_refilled = RefillSentSlots();
      lock.lock();
      const auto woken = [this] { return stop_requested_ || refill_requested_; };
      if (all_refilled) {
        stop_cv_.wait(lock, woken);
      } else {
        stop_cv_.wait_for(lock, kRefillPeriod, woken);
      }
    }
  }

  bool IsInitialized() const noexcept { return initialized_.load(std::memory_order_acquire); }
  // Why Init left the wrapper not initialized, for the program's start-up error: the deployment's complaint, or
  // the offer's error ("middleware unavailable: <the middleware's reason>", see DescribeError). Empty before Init
  // and after an Init that succeeded. Init's thread.
  const std::string& InitError() const noexcept { return init_error_; }
  // Samples the event accepted, and samples it refused (not offered, transport failure or time-out).
  std::uint64_t SentSamples() const noexcept { return sent_.load(std::memory_order_relaxed); }
  std::uint64_t FailedSends() const noexcept { return failed_sends_.load(std::memory_order_relaxed); }
  // Accepted samples sent while the event had no matched reader (they reached nobody), and the same for a
  // program's last line ("" when none).
  std::uint64_t SentWithoutReader() const noexcept { return unmatched_.Count(); }
  std::string DescribeSentWithoutReader() const { return unmatched_.Describe(); }
  // Readers matched with the event now; 0 before Init.
  std::size_t MatchedReaders() const { return event_ != nullptr ? event_->MatchedReaders() : 0; }
  const std::string& GetPortName() const noexcept { return port_name_; }
  // Number of pool slots: kPoolSize in pool mode after Init, 0 otherwise.
  std::int32_t GetSlotCount() const noexcept { return slots_.Size(); }
  // The slot must be one of the pool (checked).
  SlotState GetSlotState(std::int32_t slot) const noexcept { return slots_.Get(slot); }

 protected:
  // The skeleton, for GetEvent; exists from Init on (checked).
  Skeleton& GetSkeleton() const noexcept {
    FE_CHECK(skeleton_ != nullptr, "skeleton used before Init");
    return *skeleton_;
  }

 private:
  // Logs on behalf of the calling operation, so that the line carries the caller's function name.
  void LogNotInitialized(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                         int line = __builtin_LINE()) const {
    logger_->LogError(file, function, line) << "Skeleton must be initialized before it is used @ " << port_name_;
  }

  // Plain mode's publication; the error line carries the public caller's function name.
  PublishResult PublishSample(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                              int line = __builtin_LINE()) {
    if (!initialized_.load(std::memory_order_acquire)) {
      LogNotInitialized(file, function, line);
      return PublishResult::kNotInitialized;
    }
    FE_CHECK(data_wrapper_ != nullptr, "Publish needs a data wrapper");
    Sample sample = AllocateSample();
    data_wrapper_->FillSample(sample);
    return SendSample(std::move(sample)) ? PublishResult::kSent : PublishResult::kRefused;
  }

  // The platform logs each run of failed writes, with its count, when it starts and ends; the wrapper counts every
  // failed send.
  bool SendSample(Sample sample) {
    const bool accepted = unmatched_.Send(*event_, std::move(sample)) == ara::com::ComErrc::kOk;
    (accepted ? sent_ : failed_sends_).fetch_add(1, std::memory_order_relaxed);
    return accepted;
  }

  // False when a sent slot could not be refilled now.
  bool RefillSentSlots() {
    bool all_refilled = true;
    for (std::int32_t slot = 0; slot < slots_.Size(); ++slot) {
      if (slots_.Get(slot) != SlotState::kSent) {
        continue;
      }
      Sample fresh = AllocateSample();
      if (!fresh) {
        all_refilled = false;  // the platform could not allocate now; the slot stays sent and is tried again
        continue;
      }
      RefillPreparation<T>::Prepare(*fresh);
      samples_[static_cast<std::size_t>(slot)] = std::move(fresh);
      slots_.Set(slot, SlotState::kFree);
    }
    return all_refilled;
  }

  void StopRefillThread() {
    {
      std::lock_guard<std::mutex> lock(stop_mutex_);
      stop_requested_ = true;
    }
    stop_cv_.notify_all();
    if (refill_thread_.joinable()) {
      refill_thread_.join();
    }
  }

  std::string port_name_;
  PubDataWrapper<T>* data_wrapper_;  // not owned
  ara::log::Logger* logger_;         // not owned
  std::atomic<bool> initialized_{false};
  std::string init_error_;  // set by a failed Init
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> failed_sends_{0};
  UnmatchedSends unmatched_;
  // Pool samples, one per slot. The vector itself does not change after Init; each element belongs to
  // whichever thread the slot's state names (SlotTable).
  std::vector<Sample> samples_;
  std::int32_t pool_size_;
  std::mutex stop_mutex_;  // guards stop_requested_ and refill_requested_
  std::condition_variable stop_cv_;  // wakes the refill thread: a stop, or a slot sent
  bool stop_requested_ = false;
  bool refill_requested_ = false;
  std::thread refill_thread_;
  SlotTable slots_;                     // atomic states; sized by Init before other threads start
  Event* event_ = nullptr;              // GetEvent's result, set by Init before other threads start
  std::shared_ptr<Skeleton> skeleton_;  // set by Init
};

}  // namespace ap::cm
