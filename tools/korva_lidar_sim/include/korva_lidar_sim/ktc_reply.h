// The KTC server's replies, one scenario per connection, built apart from any socket. The framing is written
// here on its own (not with the library's builders), so the emulator checks the library rather than mirroring it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korva_sim {

enum class KtcScenario {
  kGood,             // header and the payload
  kGarbage,          // 3 bytes ('G' 0 'G') before a good reply
  kReturnCode1,      // return code 1, with the payload
  kEmpty,            // payload length 0
  kLarge,            // a 20000-byte payload (the payload repeated)
  kSplitHeader,      // the header in three writes ('G' | 't' command rc | length), then the payload
  kCloseMidPayload,  // the header, half the payload, then the connection closes
  kSilent,           // reads the request and never answers
  kReset,            // half-closes, then resets (SO_LINGER 0) before the request arrives
  kOversize,         // a header announcing kOversizeLength bytes, then nothing
  kKtc2,             // a good reply in KTC 2.0 framing
};

constexpr std::size_t kLargePayloadSize = 20000;
constexpr std::uint32_t kOversizeLength = 4 * 1024 * 1024 + 1;

// Names as on the command line ("good", "garbage", "rc1", "empty", "large", "split-header", "close-mid-payload",
// "silent", "reset", "oversize", "ktc2").
const char* KtcScenarioName(KtcScenario scenario);
bool ParseKtcScenario(const std::string& name, KtcScenario* scenario);
// All names, comma-separated.
std::string KtcScenarioNames();

// What the server writes after the request. Each write goes out on its own (with a short pause between), so a
// client reading at once sees the pieces apart.
struct KtcReplyPlan {
  std::vector<std::vector<std::uint8_t>> writes;
  bool close_after = true;  // false: keep the connection until the client closes it
};

// The plan for `scenario` answering `command` with `payload` (kReset has none: it acts before the request).
KtcReplyPlan PlanKtcReply(KtcScenario scenario, std::uint8_t command, const std::vector<std::uint8_t>& payload);

// Headers as a LiDAR writes them (lengths big-endian).
std::vector<std::uint8_t> Ktc1ReplyHeader(std::uint8_t command, std::uint8_t return_code, std::uint32_t length);
std::vector<std::uint8_t> Ktc2ReplyHeader(std::uint8_t command, std::uint8_t return_code, std::uint32_t length);

}  // namespace korva_sim
