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

bool SdkFront::HasSource() {
  Sdk* s = sdk();
  korva::lidar::Lidar<korva::lidar::LidarPointXYZIRT>* lidar = s != nullptr ? s->lidar_ptr() : nullptr;
  return lidar != nullptr && lidar->HasSource();
}

int SdkFront::SetReceiveBufferSize(std::uint32_t size) {
  Sdk* s = sdk();
  korva::lidar::Lidar<korva::lidar::LidarPointXYZIRT>* lidar = s != nullptr ? s->lidar_ptr() : nullptr;
  return lidar != nullptr ? lidar->SetReceiveBufferSize(size) : -1;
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
