// The stand-in's call record and forced failures, shared by the runtime and the media calls.
#pragma once

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>

namespace plat_media {

// The "key=value" words of one call's arguments.
class Args {
 public:
  template <typename T>
  Args& Add(const std::string& key, T value) {
    std::ostringstream out;
    if constexpr (std::is_pointer_v<T>) {
      out << "0x" << std::hex << reinterpret_cast<std::uintptr_t>(value);
    } else if constexpr (std::is_same_v<T, bool>) {
      out << (value ? 1 : 0);
    } else if constexpr (std::is_integral_v<T> && sizeof(T) == 1) {
      out << static_cast<int>(value);
    } else {
      out << value;
    }
    return AddText(key, out.str());
  }
  Args& AddText(const std::string& key, const std::string& value) {
    if (!text_.empty()) text_ += ' ';
    text_ += key + "=" + value;
    return *this;
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// The code of a failure forced on `call` for this call, or nothing; consumes it.
std::optional<std::int32_t> TakeForcedFailure(const char* call);
void Record(const char* call, const Args& args, std::int32_t result);

// Runs one call: a forced failure returns its code (negated for a call that returns descriptors) without running
// `body`; `body(args)` may add its outputs to args. Either way the call is recorded with its result.
enum class ForcedCode { kAsIs, kNegated };
template <typename Body>
std::int32_t RunCall(const char* call, Args args, Body body, ForcedCode forced_code = ForcedCode::kAsIs) {
  if (const auto forced = TakeForcedFailure(call)) {
    const std::int32_t result = forced_code == ForcedCode::kNegated ? -*forced : *forced;
    Record(call, args, result);
    return result;
  }
  const std::int32_t result = body(args);
  Record(call, args, result);
  return result;
}

// Whether every stream's packs report pts 0 instead of their frame's (SetZeroStreamPts, PLAT_MEDIA_VENC_PTS).
bool ZeroStreamPts();

// Clears the hooks' own state (records, forced failures) and re-reads the environment at the next call.
void ResetHooks();

}  // namespace plat_media
