#include "can/service_ports.h"

#include <cstring>
#include <sstream>
#include <string>

namespace can {
namespace {

// A float in the stream's default format, as the console lines show it.
std::string FormatValue(float value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// The sample's value as its command reads it: an integer, or the bits of a double.
std::string FormatSampleValue(std::uint8_t index, std::uint64_t bits) {
  if (CommandTypeOf(index) == CommandType::kUint8) return std::to_string(bits);
  double value = 0.0;
  static_assert(sizeof value == sizeof bits);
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
  CanCommand* command = target_.load(std::memory_order_acquire);
  if (command == nullptr) return;  // before Run handed the command over: kept, not applied
  const AppliedCommand applied = command->Apply(last_sample_.command_index, last_sample_.command_value);
  switch (applied.update) {
    case CommandUpdate::kSet:
      if (last_sample_.command_index == kTorqueIndex) {
        console_->Print("+++++OP torque in float: " + FormatValue(applied.value) + "\n");
      }
      break;
    case CommandUpdate::kNotFinite:
    case CommandUpdate::kOutOfRange:
      console_->Print("Refused command " + std::to_string(last_sample_.command_index) + ": " +
                      FormatSampleValue(last_sample_.command_index, last_sample_.command_value) + " (" +
                      ToString(applied.update) + "), keeping " + FormatValue(applied.value) + "\n");
      break;
    case CommandUpdate::kUnknownIndex:
      break;  // ignored without a message
  }
}

ServicePorts::ServicePorts(ara::log::Logger& logger, Console& console)
    : provide_(kCan2SwcPort, &logger),
      lateral_(kLat2CanPort, &logger, kLat2CanInstance, kCommandCacheSize, console),
      longitudinal_(kLong2CanPort, &logger, kLong2CanInstance, kCommandCacheSize, console) {
  provide_.Init(false);
  lateral_.Init();
  longitudinal_.Init();
}

ServicePorts::~ServicePorts() {
  lateral_.Destroy();
  longitudinal_.Destroy();
}

void ServicePorts::SetCommandTarget(CanCommand* command) noexcept {
  lateral_.Data().SetTarget(command);
  longitudinal_.Data().SetTarget(command);
}

}  // namespace can
