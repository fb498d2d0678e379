// The gateway's three service ports, on the common publish and subscribe wrappers:
//
//   CAN2SWC_Provide     "tarnis/tarnis/CAN2SWCPPort"   CANService       offers CAN2SWC (plain mode)
//   Lat2CAN_Required    "tarnis/tarnis/Lat2CANRPort"   QSVLLatService   SWC2CAN of instance "13", cache 10
//   Long2CAN_Required   "tarnis/tarnis/Long2CANRPort"  QSVLLongService  SWC2CAN of instance "14", cache 10
//
// The provided port's instance id ("3") comes from the deployment (tarnis.deployment.json).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "ap-cm-wrapper/pub/PubDataWrapper.h"
#include "ap-cm-wrapper/pub/PubWrapper.h"
#include "ap-cm-wrapper/sub/SubDataWrapper.h"
#include "ap-cm-wrapper/sub/SubWrapper.h"
#include "ara/log/logger.h"
#include "can/can_command.h"
#include "can/command_sources.h"
#include "can/console.h"
#include "can/episode_counter.h"
#include "types/can2swc.h"
#include "types/swc2can.h"
#include "vexa/ap/canservice/canservice_skeleton.h"
#include "vexa/ap/qsvllatservice/qsvllatservice_proxy.h"
#include "vexa/ap/qsvllongservice/qsvllongservice_proxy.h"

namespace can {

inline constexpr const char* kCan2SwcPort = "tarnis/tarnis/CAN2SWCPPort";
inline constexpr const char* kLat2CanPort = "tarnis/tarnis/Lat2CANRPort";
inline constexpr const char* kLong2CanPort = "tarnis/tarnis/Long2CANRPort";
inline constexpr const char* kLat2CanInstance = "13";
inline constexpr const char* kLong2CanInstance = "14";
inline constexpr std::int32_t kCommandCacheSize = 10;

// Fills each published CAN2SWC sample from its own buffer. Both operations belong to the publish thread.
class CAN2SWC_PubDataWrapper final : public ap::cm::PubDataWrapper<CAN2SWC> {
 public:
  void SetData(const CAN2SWC& data) { buffer_ = data; }
  void FillSample(Sample& sample) override { *sample = buffer_; }

 private:
  CAN2SWC buffer_{};
};

using CAN2SWC_PubWrapper = ap::cm::PubWrapper<vexa::ap::canservice::skeleton::CANServiceSkeleton,
                                              vexa::ap::canservice::skeleton::events::CAN2SWC, CAN2SWC>;

class CAN2SWC_Provide final : public CAN2SWC_PubWrapper {
 public:
  CAN2SWC_Provide(const char* port, ara::log::Logger* logger) : CAN2SWC_PubWrapper(&data_, port, logger) {}
  vexa::ap::canservice::skeleton::events::CAN2SWC& GetEvent() override { return GetSkeleton().CAN2SWC; }
  CAN2SWC_PubDataWrapper& Data() noexcept { return data_; }

 private:
  CAN2SWC_PubDataWrapper data_;
};

// What became of the SWC2CAN samples of one subscription. Every sample counts once, under `received` and under
// `applied` or one reason.
struct CommandCounts {
  std::uint64_t received = 0;
  std::uint64_t applied = 0;
  std::uint64_t not_running = 0;    // arrived while the gateway did not run (before Run, or after): not applied
  std::uint64_t unknown_index = 0;  // index above 12
  std::uint64_t not_finite = 0;     // refused: a float command that is NaN or infinite
  std::uint64_t out_of_range = 0;   // refused: outside its signal's range
  std::uint64_t missed = 0;         // sent by a provider, never received (SubWrapper::MissedSamples); not in received
  std::uint64_t foreign = 0;        // refused as foreign by the middleware (SubWrapper::ForeignSamples)
};

// "Commands @ <port>: N received, A applied", the samples missed and refused as foreign when there were any
// (", M missed, F foreign" after the received) and the counts of each reason that are not 0 ("; not applied: 2 out of
// range, ...").
[[nodiscard]] std::string Describe(const CommandCounts& counts, const char* port);

// Turns each received SWC2CAN sample into one command value of the gateway's CanCommand:
//   - before SetTarget the sample is only kept;
//   - index 9 accepted: "+++++OP torque in float: <value>\n";
//   - a command refused (can/can_command.h), once per command index and episode (can/episode_counter.h):
//     "Refused command <i>: <value> (<reason>), keeping <old> (<n> since the last such line)\n", the value as an
//     integer for a uint8 command, as a double for a float one, n the refusals of that index since its last line;
//   - index above 12: ignored without a message.
// Every sample is counted (Counts). OnData runs on the middleware's receive-handler thread; SetTarget and Counts on
// any thread.
class SWC2CAN_CommandDataWrapper : public ap::cm::SubDataWrapper<SWC2CAN> {
 public:
  explicit SWC2CAN_CommandDataWrapper(Console& console, ReportClock clock = &SteadyNow)
      : console_(&console), clock_(clock) {}

  // The command that samples land in (not owned; must outlive the subscription's delivery), or nullptr.
  void SetTarget(CanCommand* command) noexcept { target_.store(command, std::memory_order_release); }

  void OnData(Sample sample) override;

  [[nodiscard]] CommandCounts Counts() const;

 private:
  std::atomic<CanCommand*> target_{nullptr};
  Console* console_;  // not owned
  const ReportClock clock_;
  SWC2CAN last_sample_{};            // touched only by OnData
  mutable std::mutex counts_mutex_;  // guards counts_
  CommandCounts counts_;
};

class Lat2CAN_SubDataWrapper final : public SWC2CAN_CommandDataWrapper {
 public:
  using SWC2CAN_CommandDataWrapper::SWC2CAN_CommandDataWrapper;
};

class Long2CAN_SubDataWrapper final : public SWC2CAN_CommandDataWrapper {
 public:
  using SWC2CAN_CommandDataWrapper::SWC2CAN_CommandDataWrapper;
};

class Lat2CAN_Required final : public ap::cm::SubWrapper<vexa::ap::qsvllatservice::proxy::QSVLLatServiceProxy,
                                                         vexa::ap::qsvllatservice::proxy::events::SWC2CAN, SWC2CAN> {
 public:
  Lat2CAN_Required(const char* port, ara::log::Logger* logger, const char* instance_id, std::int32_t cache_size,
                   Console& console)
      : SubWrapper(&data_, port, logger, instance_id, cache_size), data_(console) {}
  ~Lat2CAN_Required() override { Destroy(); }  // no sample may reach data_ after it is gone
  vexa::ap::qsvllatservice::proxy::events::SWC2CAN& GetEvent() override { return GetProxy().SWC2CAN; }
  Lat2CAN_SubDataWrapper& Data() noexcept { return data_; }

 private:
  Lat2CAN_SubDataWrapper data_;
};

class Long2CAN_Required final : public ap::cm::SubWrapper<vexa::ap::qsvllongservice::proxy::QSVLLongServiceProxy,
                                                          vexa::ap::qsvllongservice::proxy::events::SWC2CAN, SWC2CAN> {
 public:
  Long2CAN_Required(const char* port, ara::log::Logger* logger, const char* instance_id, std::int32_t cache_size,
                    Console& console)
      : SubWrapper(&data_, port, logger, instance_id, cache_size), data_(console) {}
  ~Long2CAN_Required() override { Destroy(); }
  vexa::ap::qsvllongservice::proxy::events::SWC2CAN& GetEvent() override { return GetProxy().SWC2CAN; }
  Long2CAN_SubDataWrapper& Data() noexcept { return data_; }

 private:
  Long2CAN_SubDataWrapper data_;
};

// The three ports. The constructor builds them, offers CAN2SWC (plain mode) and starts both service searches, in
// that order; the first port that cannot be set up ends the set-up (SetUpError), the later ones are not started.
// The destructor destroys the lateral, then the longitudinal subscription, then the ports. One owner thread.
class ServicePorts {
 public:
  explicit ServicePorts(ara::log::Logger& logger, Console& console = StandardOutput());
  ~ServicePorts();
  ServicePorts(const ServicePorts&) = delete;
  ServicePorts& operator=(const ServicePorts&) = delete;

  CAN2SWC_Provide& Provide() noexcept { return provide_; }
  Lat2CAN_Required& Lateral() noexcept { return lateral_; }
  Long2CAN_Required& Longitudinal() noexcept { return longitudinal_; }

  // Hands the command to both SWC2CAN data wrappers (nullptr detaches it).
  void SetCommandTarget(CanCommand* command) noexcept;

  // After each send cycle, on the send thread: the lines about both subscriptions' providers to `console`
  // (can/command_sources.h).
  void WatchCommandSources(Console& console);
  const CommandSourceWatch& LateralSources() const noexcept { return lateral_sources_; }
  const CommandSourceWatch& LongitudinalSources() const noexcept { return longitudinal_sources_; }

  // Empty when every port was set up; else the port that was not, what failed and the middleware's reason:
  // "CAN2SWC offer failed (middleware unavailable: <reason>) @ tarnis/tarnis/CAN2SWCPPort", "SWC2CAN search
  // failed (<reason>) @ tarnis/tarnis/Lat2CANRPort".
  const std::string& SetUpError() const noexcept { return set_up_error_; }

 private:
  std::string set_up_error_;
  CAN2SWC_Provide provide_;
  Lat2CAN_Required lateral_;
  Long2CAN_Required longitudinal_;
  CommandSourceWatch lateral_sources_{kLat2CanPort};       // send thread, but for its count
  CommandSourceWatch longitudinal_sources_{kLong2CanPort};  // send thread, but for its count
};

}  // namespace can
