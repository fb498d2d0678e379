/*
 * Moves queued packets into pooled samples and publishes each complete scan through a port.
 * AddPacket feeds the port's DataWrapper, while Run, after Start has found a first sample,
 * alternates ProcessPacket and PublishIfComplete. current_slot_ names the sample being filled and
 * is negative only when there is none. RequestStop lets Run finish the queued packets first;
 * RequestStopNow discards them.
 */
#include "oriel/point_cloud_publisher.h"

#include <thread>
#include <utility>

#include "fe_check/check.h"

namespace oriel {

PointCloudPublisher::PointCloudPublisher(ara::log::Logger* logger, std::unique_ptr<PointCloudPort> port)
    : port_(std::move(port)), logger_(logger) {
  FE_CHECK(logger_ != nullptr && port_ != nullptr, "PointCloudPublisher needs a logger and a port");
  port_->Data().SetName(port_->PortName());
}

void PointCloudPublisher::AddPacket(ConvertedPacket packet) {
  DataWrapper& data = port_->Data();
  const PushResult result = data.Push(std::move(packet));
  if (result != PushResult::kUnreadable) {
    return;  // queued, released at the stop or as null, or dropped and counted with its cut scan
  }
  const std::uint64_t count = unreadable_.fetch_add(1, std::memory_order_relaxed);
  // The counter's old value is tested, so the 1st, 1001st and 2001st skipped packets are logged
  // and a steady fault does not flood the log.
  if (count % 1000 == 0) {
    logger_->LogWarn() << "Skipped a converted packet: " << ToString(data.LastPushError()) << " ("
                       << (count + 1) << " skipped so far) @ " << port_->PortName();
  }
}

bool PointCloudPublisher::Start() {
  if (!port_->Init(true)) {
    return false;
  }
  PrepareNextSample();
  return true;
}

SubscriberWait PointCloudPublisher::WaitForSubscriber(std::chrono::milliseconds limit, const common::StopSignal& stop,
                                                      std::chrono::milliseconds* waited) {
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  };
  SubscriberWait result = SubscriberWait::kNoWait;
  if (limit.count() > 0) {
    for (;;) {
      // Readers are checked before the time, so one that matches during the last sleep still
      // counts as matched. A limit of zero or less skips the loop and gives kNoWait, even if a
      // reader is there.
      if (port_->MatchedReaders() > 0) {
        result = SubscriberWait::kMatched;
        break;
      }
      if (elapsed() >= limit) {
        result = SubscriberWait::kTimedOut;
        break;
      }
      if (!stop.SleepFor(kSubscriberWaitStep)) {
        result = SubscriberWait::kStopped;
        break;
      }
    }
  }
  if (waited != nullptr) *waited = elapsed();
  return result;
}

void PointCloudPublisher::RequestStop() {
  // Set before Wake, so that the publisher, once woken, finds the request instead of going back to
  // waiting.
  stop_requested_.store(true, std::memory_order_release);
  port_->Data().Wake();
}

void PointCloudPublisher::RequestStopNow() {
  stop_now_requested_.store(true, std::memory_order_release);
  RequestStop();
  // Closing comes first: Push then refuses packets, so nothing can refill the queue after Clear.
  port_->Data().Close();
  port_->Data().Clear();
}

void PointCloudPublisher::StopOffer() { port_->StopOffer(); }

void PointCloudPublisher::PrepareNextSample() {
  std::int32_t slot = port_->FindFreeSample();
  if (slot < 0) {
    slot_waits_.fetch_add(1, std::memory_order_relaxed);
    logger_->LogWarn() << "No free sample in the pool, waiting for the refill @ " << port_->PortName();
    const auto started = std::chrono::steady_clock::now();
    // Only RequestStopNow ends the wait: after RequestStop the queued scans are still to be sent, and the
    // refill frees a slot once the last send is done.
    while (slot < 0 && !StopNowRequested()) {
      std::this_thread::sleep_for(kSlotWaitStep);
      slot = port_->FindFreeSample();
    }
    if (slot >= 0) {
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      logger_->LogInfo() << "Sample slot " << slot << " free after " << waited.count() << " ms @ "
                         << port_->PortName();
    }
  }
  current_slot_ = slot;  // -1 only when RequestStopNow ended the wait
  port_->Data().Reset();
}

void PointCloudPublisher::ProcessPacket() {
  FE_CHECK(current_slot_ >= 0, "ProcessPacket without a sample");
  port_->Data().Process(port_->GetSample(current_slot_));
}

void PointCloudPublisher::PublishIfComplete() {
  if (!port_->Data().IsFrameComplete()) {
    return;
  }
  if (port_->Data().IsFrameTruncated()) {
    // Part of the scan was dropped by the full queue (all of it is counted there): the slot is reused for the next.
    truncated_.fetch_add(1, std::memory_order_relaxed);
    // AppendPoints adds to what the sample holds, so the points of the cut scan must go before the
    // slot is used again.
    port_->GetSample(current_slot_)->points.clear();
    port_->Data().Reset();
    return;
  }
  // Read before PrepareNextSample, whose Reset sets the count back to 0. It is added to the total
  // only if the port accepts the sample.
  const std::uint64_t missing = port_->Data().CompleteScanMissing();
  if (port_->PublishRaw(current_slot_)) {
    published_.fetch_add(1, std::memory_order_relaxed);
    missing_.fetch_add(missing, std::memory_order_relaxed);
  } else {
    refused_.fetch_add(1, std::memory_order_relaxed);
  }
  PrepareNextSample();
}

void PointCloudPublisher::Run() {
  DataWrapper& data = port_->Data();
  while (current_slot_ >= 0 && !StopNowRequested()) {
    // Data is checked before the stop request, which is why a plain RequestStop still lets queued
    // packets through. Process may only complete a frame and leave its packet queued; the next
    // round then takes that packet into the new sample.
    if (data.HasData()) {
      ProcessPacket();
      PublishIfComplete();
      continue;
    }
    if (StopRequested()) {
      return;
    }
    data.WaitForData(kIdleWait);
  }
}

void RunPublisher(PointCloudPublisher* publisher) {
  FE_CHECK(publisher != nullptr, "no publisher");
  publisher->Run();
}

}  // namespace oriel
