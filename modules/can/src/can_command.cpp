#include "can/can_command.h"

#include <cassert>
#include <cmath>
#include <cstring>
#include <iterator>

#include "fe_check/check.h"

namespace can {
namespace {

static_assert(std::size(command_frame::kSignals) == kCommandCount, "one 0xA1 signal per command value");

// The command types follow from frame 0xA1 in can_messages.def: a scaled signal carries a float command, an
// unscaled one a uint8 command.
constexpr std::array<CommandType, kCommandCount> TypesOfTheCommandFrame() {
  std::array<CommandType, kCommandCount> types{};
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const SignalDef& def = command_frame::kSignals[i];
    types[i] = def.factor != 1.0 || def.offset != 0.0 ? CommandType::kFloat : CommandType::kUint8;
  }
  return types;
}
constexpr std::array<CommandType, kCommandCount> kCommandTypes = TypesOfTheCommandFrame();
static_assert(kCommandTypes[4] == CommandType::kFloat && kCommandTypes[6] == CommandType::kFloat &&
                  kCommandTypes[7] == CommandType::kFloat && kCommandTypes[9] == CommandType::kFloat &&
                  kCommandTypes[0] == CommandType::kUint8 && kCommandTypes[12] == CommandType::kUint8,
              "commands 4, 6, 7 and 9 are the float ones (SWC2CAN senders rely on it)");
static_assert(kCommandTypes[kCounterCommand] == CommandType::kUint8 &&
                  command_frame::kSignals[kCounterCommand].length == 4,
              "the rolling counter is the 4-bit uint8 command");

const SignalDef& SignalOf(std::size_t index) {
  FE_CHECK(index < kCommandCount, "command index out of range");
  return command_frame::kSignals[index];
}

}  // namespace

CommandType CommandTypeOf(std::size_t index) {
  FE_CHECK(index < kCommandCount, "command index out of range");
  return kCommandTypes[index];
}

const char* ToString(CommandUpdate update) {
  switch (update) {
    case CommandUpdate::kSet:
      return "set";
    case CommandUpdate::kUnknownIndex:
      return "unknown command index";
    case CommandUpdate::kNotFinite:
      return "value is not finite";
    case CommandUpdate::kOutOfRange:
      return "value out of range";
  }
  return "unknown command update";
}

std::uint32_t CommandRawLimit(std::size_t index) {
  const SignalDef& def = SignalOf(index);
  const std::uint64_t by_length = (std::uint64_t{1} << def.length) - 1;
  // "Any raw value" still means any value the signal's bits can carry: more would wrap in PackFrame.
  const std::uint64_t limit = def.raw_max < by_length ? def.raw_max : by_length;
  return static_cast<std::uint32_t>(limit);
}

CommandRange FloatCommandRange(std::size_t index) {
  const SignalDef& def = SignalOf(index);
  return {PhysicalValue(def, 0), PhysicalValue(def, CommandRawLimit(index))};
}

CommandUpdate SetCommandField(std::uint8_t index, std::uint64_t value, CommandValues& values) {
  if (index >= kCommandCount) return CommandUpdate::kUnknownIndex;
  float& target = values.value[index];
  if (CommandTypeOf(index) == CommandType::kUint8) {
    if (index != kCounterCommand && value > CommandRawLimit(index)) return CommandUpdate::kOutOfRange;
    target = static_cast<float>(static_cast<std::uint8_t>(value & 0xFF));
    return CommandUpdate::kSet;
  }
  double physical = 0.0;
  static_assert(sizeof physical == sizeof value, "the value carries the bits of a double");
  std::memcpy(&physical, &value, sizeof physical);
  if (!std::isfinite(physical)) return CommandUpdate::kNotFinite;
  // The value as sent, before the float and EncodeSignal's truncation cut it to the signal's step.
  const CommandRange range = FloatCommandRange(index);
  if (!(physical >= range.lowest && physical <= range.highest)) return CommandUpdate::kOutOfRange;
  const auto rounded = static_cast<float>(physical);
  // The float may round past an end by less than a step; what EncodeSignal makes of it must still fit the signal.
  const double raw = ScaledRaw(SignalOf(index), static_cast<double>(rounded));
  if (!(raw > -1.0) || raw >= static_cast<double>(CommandRawLimit(index)) + 1.0) return CommandUpdate::kOutOfRange;
  target = rounded;
  return CommandUpdate::kSet;
}

AppliedCommand CanCommand::Apply(std::uint8_t index, std::uint64_t value, LoopTimePoint now) {
  std::lock_guard<std::mutex> lock(mutex_);
  AppliedCommand applied;
  applied.update = SetCommandField(index, value, values_);
  if (index >= kCommandCount) return applied;
  applied.value = values_.value[index];
  if (applied.update == CommandUpdate::kNotFinite || applied.update == CommandUpdate::kOutOfRange) {
    applied.refusals_to_report = refusals_[index].Add(1, now);
  }
  return applied;
}

CommandValues CanCommand::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_;
}

int EncodeCommandValues(const CommandValues& values, std::array<std::uint8_t, kFrameSize>& data) {
  command_frame_t raw;
  if (const int cleared = ClearFrame(&raw); cleared != 0) return cleared;
  namespace cf = command_frame;
  // float -> double is exact for both kinds of value.
  const auto v = [&values](std::size_t index) { return static_cast<double>(values.value[index]); };
  // Command value i goes to the i-th signal of the frame, in table order.
  std::size_t index = 0;
#define CAN_ENCODE_COMMAND_(signal, ...) raw.signal = cf::signal::EncodeSignal(v(index++));
  CAN_SIGNALS_COMMAND_FRAME(CAN_ENCODE_COMMAND_, CAN_ENCODE_COMMAND_)
#undef CAN_ENCODE_COMMAND_
  const int packed = PackFrame(data.data(), raw, data.size());
  assert(packed == static_cast<int>(kFrameSize));  // an 8-byte destination cannot fail
  static_cast<void>(packed);
  return 0;
}

int EncodeCommandFrame(const CanCommand& command, std::array<std::uint8_t, kFrameSize>& data) {
  return EncodeCommandValues(command.Snapshot(), data);
}

}  // namespace can
