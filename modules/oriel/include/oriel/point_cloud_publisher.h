// Turns the stream of converted packets into one LidarPointCloudNew sample per scan frame and sends it on the
// point-cloud port.
//
// Threads: AddPacket is called on the library's delivery thread; Start, WaitForSubscriber and StopOffer on the
// main thread (Start before the input starts, StopOffer after Run has returned); Run and the steps below on the
// publisher thread; RequestStop, RequestStopNow and the counters on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "ara/log/logger.h"
#include "oriel/converted_packet.h"
#include "oriel/point_cloud_port.h"
#include "stop_signal/stop_signal.h"

namespace oriel {

// How WaitForSubscriber ended.
enum class SubscriberWait : std::uint8_t {
  kMatched,   // a reader of the point-cloud event matched
  kTimedOut,  // none within the limit
  kNoWait,    // the limit was 0
  kStopped,   // a stop was requested meanwhile
};

class PointCloudPublisher {
 public:
  // Waiting step while every pool slot is in use or sent.
  static constexpr std::chrono::milliseconds kSlotWaitStep{1};
  // Step of WaitForSubscriber's look at the matched readers.
  static constexpr std::chrono::milliseconds kSubscriberWaitStep{2};
  // Longest wait of the publishing loop on an empty queue before it looks at the stop flags again (a packet or a
  // stop request ends the wait at once).
  static constexpr std::chrono::milliseconds kIdleWait{500};

  // The logger (not owned) outlives the publisher. The port is not used before Start.
  PointCloudPublisher(ara::log::Logger* logger, std::unique_ptr<PointCloudPort> port);

  // A recycled buffer for a converted packet, and its return when unused (DataWrapper::TakeBuffer, GiveBuffer).
  // Delivery thread.
  PacketBuffer TakeBuffer(std::size_t size, std::size_t* capacity) { return port_->Data().TakeBuffer(size, capacity); }
  void GiveBuffer(PacketBuffer buffer, std::size_t capacity) { port_->Data().GiveBuffer(std::move(buffer), capacity); }
  // Hands a converted packet over (DataWrapper::Push). A packet whose records cannot be read inside it is
  // released with a warning (the 1st, 1001st, ... such packet).
  void AddPacket(ConvertedPacket packet);

  // Offers the service with the sample pool, then takes the first sample. False when the offer failed (the
  // wrapper logged it); nothing can be published then.
  bool Start();
  // Waits until a reader of the point-cloud event has matched, at most `limit` (0: no wait), ending early on a
  // stop request. `waited` receives the time spent.
  SubscriberWait WaitForSubscriber(std::chrono::milliseconds limit, const common::StopSignal& stop,
                                   std::chrono::milliseconds* waited);
  // The publishing loop: copies one queued packet per pass, sends a frame once the next one begins, waits for
  // the next packet while the queue is empty. Returns only after a stop request: after RequestStop once the queue is
  // empty (a frame that no later frame has closed is not sent), after RequestStopNow at once.
  void Run();
  void RequestStop();
  // Stops without sending what is queued: the queue is closed (a waiting AddPacket returns) and released.
  void RequestStopNow();
  // After Run has returned: withdraws the service once the readers have acknowledged (bounded wait).
  void StopOffer();

  // Takes the next free pool slot and starts a new frame. While no slot is free it waits in kSlotWaitStep
  // steps (one warning per wait); RequestStopNow ends the wait with no slot, RequestStop does not.
  void PrepareNextSample();
  void ProcessPacket();
  void PublishIfComplete();

  std::int32_t CurrentSlot() const noexcept { return current_slot_; }
  // Samples the event accepted, and those it refused.
  std::uint64_t PublishedSamples() const noexcept { return published_.load(std::memory_order_relaxed); }
  std::uint64_t RefusedSamples() const noexcept { return refused_.load(std::memory_order_relaxed); }
  // Scans not sent because the full queue had dropped part of them.
  std::uint64_t TruncatedScans() const noexcept { return truncated_.load(std::memory_order_relaxed); }
  // Packets the published scans lack, as the callback processor found them missing (DataWrapper::SetScanMissing).
  std::uint64_t MissingPackets() const noexcept { return missing_.load(std::memory_order_relaxed); }
  // The callback processor's count of the packets missing from a scan it closed, before a later scan's packets.
  // Delivery thread.
  void SetScanMissing(std::uint64_t scan, std::uint64_t missing) { port_->Data().SetScanMissing(scan, missing); }
  std::uint64_t UnreadablePackets() const noexcept { return unreadable_.load(std::memory_order_relaxed); }
  std::uint64_t SlotWaits() const noexcept { return slot_waits_.load(std::memory_order_relaxed); }
  PointCloudPort& Port() noexcept { return *port_; }

 private:
  bool StopRequested() const noexcept { return stop_requested_.load(std::memory_order_acquire); }
  bool StopNowRequested() const noexcept { return stop_now_requested_.load(std::memory_order_acquire); }

  std::int32_t current_slot_ = -1;  // publisher thread only
  std::unique_ptr<PointCloudPort> port_;
  ara::log::Logger* logger_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> stop_now_requested_{false};
  std::atomic<std::uint64_t> published_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> truncated_{0};
  std::atomic<std::uint64_t> missing_{0};
  std::atomic<std::uint64_t> unreadable_{0};  // counted by the delivery thread
  std::atomic<std::uint64_t> slot_waits_{0};
};

// Body of the publisher thread: Run. The service was offered by Start before the input started.
void RunPublisher(PointCloudPublisher* publisher);

}  // namespace oriel
