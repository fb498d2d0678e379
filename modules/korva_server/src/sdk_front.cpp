#include "korva_server/lidar_front.h"

namespace korva_server {

SdkFront::Sdk* SdkFront::sdk() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sdk_.get();
}

bool SdkFront::Init(const korva::lidar::DriverSettings& settings) {
  Sdk* sdk = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ || sdk_) return false;
    sdk_ = std::make_unique<Sdk>();
    sdk = sdk_.get();
  }
  return sdk->Init(settings);  // a Stop meanwhile ends it
}

// Through the SDK, which holds its Lidar while the call runs: a stop on the stopper thread may delete it at once.
bool SdkFront::HasSource() {
  Sdk* s = sdk();
  return s != nullptr && s->HasSource();
}

int SdkFront::SetReceiveBufferSize(std::uint32_t size) {
  Sdk* s = sdk();
  return s != nullptr ? s->SetReceiveBufferSize(size) : -1;
}

void SdkFront::SetPointCloudCallback(FrameCallback callback) {
  if (Sdk* s = sdk()) s->SetPointCloudCallback(std::move(callback));
}

bool SdkFront::Start() {
  Sdk* s = sdk();
  return s != nullptr && s->Start();
}

void SdkFront::Stop() {
  Sdk* s = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    s = sdk_.get();
  }
  if (s != nullptr) s->Stop();
}

korva::lidar::DatagramLedger SdkFront::Ledger() {
  Sdk* s = sdk();
  return s != nullptr ? s->Ledger() : korva::lidar::DatagramLedger{};
}

}  // namespace korva_server
