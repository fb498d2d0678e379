// A stand-in for the Zelvar client library in tests: records how the server opens the LiDAR and, once started,
// plays packets from the test packet builder through the registered callbacks on its own thread, then reports
// the end of the input. Settings come from environment variables (so a child process can be steered):
//   ORIEL_DOUBLE_FRAMES   counted frames after the joined one (default 3)
//   ORIEL_DOUBLE_PACKETS  packets per counted frame (default 3)
//   ORIEL_DOUBLE_BLOCKS   blocks per packet, 4 points each (default 5)
//   ORIEL_DOUBLE_WAIT_GO  1: play one-block warm-up frames every 20 ms until a line arrives on standard input
//   ORIEL_DOUBLE_END      "end" (level 6, code 7; default), "fail" (level 1, code 3) or "none"
//   ORIEL_DOUBLE_OPEN     the handle that open returns (default 1)
//   ORIEL_DOUBLE_LEDGER   the input's ledger the library gives: "delivered,cut_short,bad_header,bad_checksum,
//                         incomplete_fragments,not_for_us,kernel_drops,queue_full,late,duplicate" (default: all 0)
//   ORIEL_DOUBLE_ERROR    the library's reason for an input that cannot be read (default: none)
// The joined frame (index 1) has two blocks per packet, so its points never match a published sample.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "oriel/lidar_library.h"

namespace oriel_test {

struct ScriptSettings {
  std::uint32_t frames = 3;
  std::uint32_t packets = 3;
  std::uint32_t blocks = 5;
  bool wait_go = false;
  std::string end = "end";
  std::int32_t open_result = 1;
  zelvar::ZelvInputLedger ledger;
  std::string error;

  static ScriptSettings FromEnvironment();
};

class ScriptedLidarLibrary final : public oriel::LidarLibrary {
 public:
  explicit ScriptedLidarLibrary(ScriptSettings settings) : settings_(std::move(settings)) {}
  ~ScriptedLidarLibrary() override;

  const char* ApiVersion() override { return "scripted-version"; }
  const char* ApiBuildTag() override { return "scripted-tag"; }
  const char* ApiBuildTime() override { return "scripted-time"; }
  void SetLogLevel(std::int32_t level) override;
  std::int32_t OpenLive(const char* name, const char* lidar_ip, std::uint16_t port, std::int32_t protocol,
                        std::uint16_t udp_port) override;
  std::int32_t OpenPcap(const char* name, const zelvar::ZelvInputParam* param) override;
  std::int32_t SetCallbacks(std::int32_t handle, zelvar::ZelvMessageCallback message,
                            zelvar::ZelvDataPacketCallback data, zelvar::ZelvStatusPacketCallback status,
                            zelvar::ZelvHostTimeCallback host_time, void* context) override;
  std::int32_t Start(std::int32_t handle) override;
  std::int32_t Stop(std::int32_t handle) override;
  std::int32_t Close(std::int32_t handle) override;
  zelvar::ZelvInputLedger InputLedger(std::int32_t) override { return settings_.ledger; }
  std::string InputError(std::int32_t) override { return settings_.error; }

 private:
  void Play();
  void PlayFrame(std::uint64_t idx, std::uint32_t packets, std::uint32_t blocks);

  const ScriptSettings settings_;
  zelvar::ZelvMessageCallback message_ = nullptr;
  zelvar::ZelvDataPacketCallback data_ = nullptr;
  zelvar::ZelvStatusPacketCallback status_ = nullptr;
  void* context_ = nullptr;
  std::int32_t handle_ = 0;
  std::atomic<bool> stop_{false};
  std::thread player_;
};

}  // namespace oriel_test
