// The 13 command values that the gateway encodes into CAN frame 0xA1 every send cycle, and the encoding itself.
//
// Command value i is the i-th signal of COMMAND_FRAME in can_messages.def (its bits and scaling come from there);
// a scaled signal (4, 6, 7, 9) carries a float command, the others a uint8 command.
//
// A uint8 command takes the sample's value when it fits the signal (0..1 for a 1-bit signal, 0..3 for a 2-bit one);
// a larger value is refused and the previous value kept. Command 3, the rolling counter, is the exception: it takes
// the low 8 bits and the codec masks them to its 4 bits, so a counter simply wraps. A float command takes the
// sample's 64 bits as an IEEE-754 double, rounded to the nearest float; a value that is not finite, or that lies
// outside its signal's physical range (the values of raw 0 and of the largest raw value the signal carries, e.g.
// -700 to 700 for the steering), is refused and the previous value kept. The range is checked on the value as sent,
// before EncodeSignal cuts it to the signal's step: 700.1 is refused, not sent as 700. A clamped or wrapped actuator
// command would be a different, valid-looking command: "2" to an on/off command would switch it off.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "can/codec.h"
#include "can/episode_counter.h"

namespace can {

inline constexpr std::size_t kCommandCount = 13;

enum class CommandType { kUint8, kFloat };

// The type of command `index` (< kCommandCount, checked).
[[nodiscard]] CommandType CommandTypeOf(std::size_t index);

// The 13 values; uint8 commands hold their value 0..255 exactly. All 0 at start.
struct CommandValues {
  std::array<float, kCommandCount> value{};
};

enum class CommandUpdate {
  kSet,           // the value was stored
  kUnknownIndex,  // index above 12: nothing changed
  kNotFinite,     // float command, NaN or infinite: refused, previous value kept
  kOutOfRange,    // outside the signal's raw range (a uint8 command that does not fit its bits): refused, previous
                  // value kept
};

// The command whose value wraps in its signal instead of being refused: the 4-bit rolling counter.
inline constexpr std::size_t kCounterCommand = 3;

[[nodiscard]] const char* ToString(CommandUpdate update);

// Sets value `index` of `values` from a sample's 64-bit value (see above). Not locked: for CanCommand and tests.
CommandUpdate SetCommandField(std::uint8_t index, std::uint64_t value, CommandValues& values);

// The inclusive raw range a command accepts: [0, this], from the signal's raw maximum and its bit length (for a
// uint8 command the value itself is the raw value).
[[nodiscard]] std::uint32_t CommandRawLimit(std::size_t index);

// The physical range [lowest, highest] a float command accepts (`index` < kCommandCount, checked).
struct CommandRange {
  double lowest;
  double highest;
};
[[nodiscard]] CommandRange FloatCommandRange(std::size_t index);

struct AppliedCommand {
  CommandUpdate update = CommandUpdate::kUnknownIndex;
  float value = 0.0f;  // the command's value after the update (the previous one when refused); 0 for kUnknownIndex
  // A refusal: the refusals of this index to report now, this one included, or 0 when no line is due (one line per
  // episode, can/episode_counter.h).
  std::uint64_t refusals_to_report = 0;
};

// The gateway's command values, shared by the SWC2CAN receive handlers (writers) and the send thread (reader).
class CanCommand {
 public:
  CanCommand() = default;
  CanCommand(const CanCommand&) = delete;
  CanCommand& operator=(const CanCommand&) = delete;

  // SetCommandField under the mutex; also returns the value now held, read under the same lock, and whether a
  // refusal is to be reported (the refusals of each index counted at `now`). Any thread.
  AppliedCommand Apply(std::uint8_t index, std::uint64_t value, LoopTimePoint now = SteadyNow());

  // A copy of all 13 values, taken under the mutex. Any thread.
  [[nodiscard]] CommandValues Snapshot() const;

 private:
  mutable std::mutex mutex_;  // guards values_, refusals_
  CommandValues values_;
  std::array<EpisodeCounter, kCommandCount> refusals_;
};

// Encodes the values into the 8 data bytes of frame 0xA1: ClearFrame, EncodeSignal of each command value (taken as
// a double), PackFrame. Returns 0, or the codec's kNoFrame when the raw structure cannot be set up.
[[nodiscard]] int EncodeCommandValues(const CommandValues& values, std::array<std::uint8_t, kFrameSize>& data);

// The send cycle's encoding: a snapshot of `command` under its mutex, then EncodeCommandValues.
[[nodiscard]] int EncodeCommandFrame(const CanCommand& command, std::array<std::uint8_t, kFrameSize>& data);

}  // namespace can
