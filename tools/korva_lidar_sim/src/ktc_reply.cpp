/*
 * Turns a scenario into the bytes of one reply to a KTC command, and maps scenarios to their
 * command-line names. PlanKtcReply does no I/O: it fills a plan whose writes are separate pieces
 * to be sent in order, and whose close_after tells whether the sender closes afterwards or leaves
 * that to the client. One table serves the name lookups in both directions and the list of names
 * for messages.
 */
#include "korva_lidar_sim/ktc_reply.h"

#include <array>
#include <utility>

namespace korva_sim {

namespace {

struct Named {
  KtcScenario scenario;
  const char* name;
};

// The size must match the rows: a spare entry would have a null name, which KtcScenarioNames would
// make a string of.
constexpr std::array<Named, 11> kScenarios = {{
    {KtcScenario::kGood, "good"},
    {KtcScenario::kGarbage, "garbage"},
    {KtcScenario::kReturnCode1, "rc1"},
    {KtcScenario::kEmpty, "empty"},
    {KtcScenario::kLarge, "large"},
    {KtcScenario::kSplitHeader, "split-header"},
    {KtcScenario::kCloseMidPayload, "close-mid-payload"},
    {KtcScenario::kSilent, "silent"},
    {KtcScenario::kReset, "reset"},
    {KtcScenario::kOversize, "oversize"},
    {KtcScenario::kKtc2, "ktc2"},
}};

void PutLength(std::uint32_t length, std::vector<std::uint8_t>* header) {
  // Most significant byte first: 1024 gives 00 00 04 00. The shift is signed so that it can pass
  // below 0 and end the loop.
  for (int shift = 24; shift >= 0; shift -= 8) header->push_back(static_cast<std::uint8_t>(length >> shift));
}

std::vector<std::uint8_t> Concat(std::vector<std::uint8_t> head, const std::vector<std::uint8_t>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

std::uint32_t SizeOf(const std::vector<std::uint8_t>& payload) { return static_cast<std::uint32_t>(payload.size()); }

}  // namespace

const char* KtcScenarioName(KtcScenario scenario) {
  for (const Named& named : kScenarios) {
    if (named.scenario == scenario) return named.name;
  }
  return "?";
}

bool ParseKtcScenario(const std::string& name, KtcScenario* scenario) {
  for (const Named& named : kScenarios) {
    if (name == named.name) {
      *scenario = named.scenario;
      return true;
    }
  }
  return false;
}

std::string KtcScenarioNames() {
  std::string names;
  for (const Named& named : kScenarios) names += (names.empty() ? "" : ", ") + std::string(named.name);
  return names;
}

std::vector<std::uint8_t> Ktc1ReplyHeader(std::uint8_t command, std::uint8_t return_code, std::uint32_t length) {
  std::vector<std::uint8_t> header = {'G', 't', command, return_code};
  PutLength(length, &header);
  return header;
}

std::vector<std::uint8_t> Ktc2ReplyHeader(std::uint8_t command, std::uint8_t return_code, std::uint32_t length) {
  // Twelve bytes against the eight of the 1.0 header: the command sits one place later, and the
  // length is again last.
  std::vector<std::uint8_t> header = {'W', 'u', 1, command, return_code, 0, 0, 0};
  PutLength(length, &header);
  return header;
}

KtcReplyPlan PlanKtcReply(KtcScenario scenario, std::uint8_t command, const std::vector<std::uint8_t>& payload) {
  KtcReplyPlan plan;
  const auto good = [&] { return Concat(Ktc1ReplyHeader(command, 0, SizeOf(payload)), payload); };
  switch (scenario) {
    case KtcScenario::kGood:
      plan.writes = {good()};
      break;
    case KtcScenario::kGarbage:
      // A search for "Gt" meets two false starts, G 0 and G G, before the real header.
      plan.writes = {Concat({'G', 0, 'G'}, good())};
      break;
    case KtcScenario::kReturnCode1:
      plan.writes = {Concat(Ktc1ReplyHeader(command, 1, SizeOf(payload)), payload)};
      break;
    case KtcScenario::kEmpty:
      plan.writes = {Ktc1ReplyHeader(command, 0, 0)};
      break;
    case KtcScenario::kLarge: {
      std::vector<std::uint8_t> large(kLargePayloadSize);
      for (std::size_t i = 0; i < large.size(); ++i) {
        // Repeats the payload to fill the size; the test for empty keeps the modulo from dividing
        // by zero.
        large[i] = payload.empty() ? static_cast<std::uint8_t>(i % 251) : payload[i % payload.size()];
      }
      plan.writes = {Concat(Ktc1ReplyHeader(command, 0, SizeOf(large)), large)};
      break;
    }
    case KtcScenario::kSplitHeader: {
      const std::vector<std::uint8_t> header = Ktc1ReplyHeader(command, 0, SizeOf(payload));
      // Pieces of 1, 3 and 4 bytes cut the header inside its first two bytes and before the
      // length.
      plan.writes = {{header.begin(), header.begin() + 1},
                     {header.begin() + 1, header.begin() + 4},
                     {header.begin() + 4, header.end()},
                     payload};
      break;
    }
    case KtcScenario::kCloseMidPayload:
      // The header announces the whole payload but half of it follows: 512 of 1024 bytes.
      plan.writes = {Concat(Ktc1ReplyHeader(command, 0, SizeOf(payload)),
                            {payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(payload.size() / 2)})};
      break;
    case KtcScenario::kSilent:
      plan.close_after = false;
      break;
    case KtcScenario::kReset:
      break;
    case KtcScenario::kOversize:
      // A header alone, announcing kOversizeLength bytes that do not come.
      plan.writes = {Ktc1ReplyHeader(command, 0, kOversizeLength)};
      plan.close_after = false;
      break;
    case KtcScenario::kKtc2:
      // The 2.0 framing is used here whatever framing the request had.
      plan.writes = {Concat(Ktc2ReplyHeader(command, 0, SizeOf(payload)), payload)};
      break;
  }
  return plan;
}

}  // namespace korva_sim
