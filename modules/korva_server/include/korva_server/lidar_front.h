// The library calls of the server, behind an interface so the start-up code can be tested with a stand-in.
// SdkFront binds them to the Korva client library's KorvaLidarSdk.
//
// Threads: Stop from any thread (also while Init blocks); the rest from the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "korva/lidar/datagram_ledger.h"
#include "korva/lidar/driver_settings.h"
#include "korva/lidar/korva_lidar_sdk.h"
#include "korva_server/korva_lidar.h"

namespace korva_server {

class LidarFront {
 public:
  using FrameCallback = std::function<void(const LidarFrame&)>;

  virtual ~LidarFront() = default;
  // Blocks until a first LiDAR packet was recognised (true) or Stop (false).
  virtual bool Init(const korva::lidar::DriverSettings& settings) = 0;
  // Whether Init left a packet source.
  virtual bool HasSource() = 0;
  virtual int SetReceiveBufferSize(std::uint32_t size) = 0;
  virtual void SetPointCloudCallback(FrameCallback callback) = 0;
  virtual bool Start() = 0;
  virtual void Stop() = 0;
  // What became of the datagrams the library was sent; final once Stop returned (zeros before Init).
  virtual korva::lidar::DatagramLedger Ledger() = 0;
};

// The SDK is built by the first Init, after the program's first lines, as the start-up order has it.
class SdkFront final : public LidarFront {
 public:
  SdkFront() = default;
  bool Init(const korva::lidar::DriverSettings& settings) override;
  bool HasSource() override;
  int SetReceiveBufferSize(std::uint32_t size) override;
  void SetPointCloudCallback(FrameCallback callback) override;
  bool Start() override;
  void Stop() override;
  korva::lidar::DatagramLedger Ledger() override;

 private:
  using Sdk = korva::lidar::KorvaLidarSdk<korva::lidar::LidarPointXYZIRT>;
  Sdk* sdk();

  std::mutex mutex_;  // guards sdk_ (set once) and stopped_
  std::unique_ptr<Sdk> sdk_;
  bool stopped_ = false;
};

}  // namespace korva_server
