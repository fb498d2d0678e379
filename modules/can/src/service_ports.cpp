/*
 * Connects the gateway to its service ports: CAN2SWC is offered, and commands come in on a lateral
 * and a longitudinal port. The ServicePorts constructor brings the three up in turn and keeps the
 * first failure in set_up_error_. OnData applies a command sample to the CanCommand given through
 * SetCommandTarget, counts the outcome under counts_mutex_ and prints the cases that deserve a
 * line. Until there is a target, samples are counted but not applied.
 */
#include "can/service_ports.h"

#include <cstring>
#include <sstream>
#include <string>

namespace can {
namespace {

// A float in the stream's default format, as the console lines show it.
std::string FormatValue(float value) {
  // A stream prints up to six significant digits without trailing zeros: 0.1 stays "0.1", where
  // std::to_string would give "0.100000".
  std::ostringstream text;
  text << value;
  return text.str();
}

// The sample's value as its command reads it: an integer, or the bits of a double.
std::string FormatSampleValue(std::uint8_t index, std::uint64_t bits) {
  if (CommandTypeOf(index) == CommandType::kUint8) return std::to_string(bits);
  double value = 0.0;
  static_assert(sizeof value == sizeof bits);
  // Copies the bits instead of converting the number: 0x3FF0000000000000 is shown as 1.
  std::memcpy(&value, &bits, sizeof value);
  std::ostringstream text;
  text << value;
  return text.str();
}

constexpr std::uint8_t kTorqueIndex = 9;

}  // namespace

void SWC2CAN_CommandDataWrapper::OnData(Sample sample) {
  if (!sample) return;
  last_sample_ = *sample;
  // Loaded once, so the null check and Apply use the same pointer. Acquire order makes the
  // command's contents visible if the pointer was stored with release order.
  CanCommand* command = target_.load(std::memory_order_acquire);
  if (command == nullptr) {  // before Run handed the command over: kept, not applied
    std::lock_guard<std::mutex> lock(counts_mutex_);
    ++counts_.received;
    ++counts_.not_running;
    return;
  }
  const AppliedCommand applied = command->Apply(last_sample_.command_index, last_sample_.command_value, clock_());
  {
    // Covers the counters only; the console lines below are printed after the lock is released, so
    // Counts does not wait for them.
    std::lock_guard<std::mutex> lock(counts_mutex_);
    ++counts_.received;
    switch (applied.update) {
      case CommandUpdate::kSet:
        ++counts_.applied;
        break;
      case CommandUpdate::kNotFinite:
        ++counts_.not_finite;
        break;
      case CommandUpdate::kOutOfRange:
        ++counts_.out_of_range;
        break;
      case CommandUpdate::kUnknownIndex:
        ++counts_.unknown_index;
        break;
    }
  }
  // A torque command prints a line each time it is set. Refusals print only when Apply reports
  // some as due, and the line then gives their number.
  switch (applied.update) {
    case CommandUpdate::kSet:
      if (last_sample_.command_index == kTorqueIndex) {
        console_->Print("+++++OP torque in float: " + FormatValue(applied.value) + "\n");
      }
      break;
    case CommandUpdate::kNotFinite:
    case CommandUpdate::kOutOfRange:
      if (applied.refusals_to_report == 0) break;  // said in this episode already, and counted
      console_->Print("Refused command " + std::to_string(last_sample_.command_index) + ": " +
                      FormatSampleValue(last_sample_.command_index, last_sample_.command_value) + " (" +
                      ToString(applied.update) + "), keeping " + FormatValue(applied.value) + " (" +
                      std::to_string(applied.refusals_to_report) + " since the last such line)\n");
      break;
    case CommandUpdate::kUnknownIndex:
      break;  // ignored without a message
  }
}

CommandCounts SWC2CAN_CommandDataWrapper::Counts() const {
  std::lock_guard<std::mutex> lock(counts_mutex_);
  return counts_;
}

// The missed and foreign counts appear only when not zero. Five received, four applied and one out
// of range read "5 received, 4 applied; not applied: 1 out of range" after the port.
std::string Describe(const CommandCounts& c, const char* port) {
  std::string text = std::string("Commands @ ") + port + ": " + std::to_string(c.received) + " received, " +
                     (c.missed > 0 ? std::to_string(c.missed) + " missed, " : std::string()) +
                     (c.foreign > 0 ? std::to_string(c.foreign) + " foreign, " : std::string()) +
                     std::to_string(c.applied) + " applied";
  const struct {
    std::uint64_t count;
    const char* what;
  } reasons[] = {
      {c.out_of_range, "out of range"},
      {c.not_finite, "not finite"},
      {c.unknown_index, "of an unknown index"},
      {c.not_running, "while the gateway was not running"},
  };
  bool first = true;
  for (const auto& reason : reasons) {
    if (reason.count == 0) continue;
    text += first ? "; not applied: " : ", ";
    text += std::to_string(reason.count) + " " + reason.what;
    first = false;
  }
  return text;
}

// A failed step leaves the later ports without Init but throws nothing, so the object exists and
// the failure shows only in set_up_error_.
ServicePorts::ServicePorts(ara::log::Logger& logger, Console& console)
    : provide_(kCan2SwcPort, &logger),
      lateral_(kLat2CanPort, &logger, kLat2CanInstance, kCommandCacheSize, console),
      longitudinal_(kLong2CanPort, &logger, kLong2CanInstance, kCommandCacheSize, console) {
  provide_.Init(false);
  if (!provide_.IsInitialized()) {
    set_up_error_ = "CAN2SWC offer failed (" + provide_.InitError() + ") @ " + kCan2SwcPort;
    return;
  }
  lateral_.Init();
  if (!lateral_.IsSearching()) {
    set_up_error_ = "SWC2CAN search failed (" + lateral_.InitError() + ") @ " + kLat2CanPort;
    return;
  }
  longitudinal_.Init();
  if (!longitudinal_.IsSearching()) {
    set_up_error_ = "SWC2CAN search failed (" + longitudinal_.InitError() + ") @ " + kLong2CanPort;
  }
}

// Runs after an incomplete set-up as well, so Destroy must accept a port whose Init was never
// called.
ServicePorts::~ServicePorts() {
  lateral_.Destroy();
  longitudinal_.Destroy();
}

// Both ports are observed before anything is printed, and an empty string means there is nothing
// to say about that port.
void ServicePorts::WatchCommandSources(Console& console) {
  for (const std::string& lines : {lateral_sources_.Observe(lateral_.MatchedProviders()),
                                   longitudinal_sources_.Observe(longitudinal_.MatchedProviders())}) {
    if (!lines.empty()) console.Print(lines);
  }
}

// The ports switch one after the other, so for a moment lateral samples may be applied while
// longitudinal ones still count as not running.
void ServicePorts::SetCommandTarget(CanCommand* command) noexcept {
  lateral_.Data().SetTarget(command);
  longitudinal_.Data().SetTarget(command);
}

}  // namespace can
