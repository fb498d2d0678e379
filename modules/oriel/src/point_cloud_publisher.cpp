#include "oriel/point_cloud_publisher.h"

#include <thread>
#include <utility>

#include "fe_check/check.h"

namespace oriel {

PointCloudPublisher::PointCloudPublisher(ara::log::Logger* logger, std::unique_ptr<PointCloudPort> port)
    : port_(std::move(port)), logger_(logger) {
  FE_CHECK(logger_ != nullptr && port_ != nullptr, "PointCloudPublisher needs a logger and a port");
}

void PointCloudPublisher::AddPacket(ConvertedPacket packet) {
  DataWrapper& data = port_->Data();
  if (data.Push(std::move(packet)) != PushResult::kUnreadable) {
    return;
  }
  const std::uint64_t count = unreadable_.fetch_add(1, std::memory_order_relaxed);
  if (count % 1000 == 0) {
    logger_->LogWarn() << "Skipped a converted packet: " << ToString(data.LastPushError()) << " ("
                       << (count + 1) << " skipped so far) @ " << port_->PortName();
  }
}

bool PointCloudPublisher::Start() {
  port_->Init(true);
  PrepareNextSample();
  return true;
}

void PointCloudPublisher::PrepareNextSample() {
  std::int32_t slot = port_->FindFreeSample();
  if (slot < 0) {
    slot_waits_.fetch_add(1, std::memory_order_relaxed);
    logger_->LogWarn() << "No free sample in the pool, waiting for the refill @ " << port_->PortName();
    const auto started = std::chrono::steady_clock::now();
    while (slot < 0 && !StopRequested()) {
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
  current_slot_ = slot;  // -1 only when a stop request ended the wait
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
  port_->PublishRaw(current_slot_);
  published_.fetch_add(1, std::memory_order_relaxed);
  PrepareNextSample();
}

void PointCloudPublisher::Run() {
  DataWrapper& data = port_->Data();
  while (current_slot_ >= 0) {
    if (data.HasData()) {
      ProcessPacket();
      PublishIfComplete();
      continue;
    }
    if (StopRequested()) {
      return;
    }
    std::this_thread::sleep_for(kIdleStep);
  }
}

void RunPublisher(PointCloudPublisher* publisher) {
  FE_CHECK(publisher != nullptr, "no publisher");
  publisher->Start();
  publisher->Run();
}

}  // namespace oriel
