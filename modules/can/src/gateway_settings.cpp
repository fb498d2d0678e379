/*
 * Turns the command line into GatewaySettings. ParseGatewaySettings checks the number of
 * arguments, lets Pick choose the text of each optional setting from argument, environment or
 * default, and then parses the addresses and after them the ports. The first bad value ends it
 * with an error code and a detail that quotes the text and its origin. Results collect in a local
 * object, so the caller's settings change only when everything parsed.
 */
#include "can/gateway_settings.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace can {
namespace {

constexpr int kRequiredArguments = 3;
constexpr int kMaxArguments = 7;

// Zero is accepted only for the local send port; the receive and peer ports must be real ones.
enum class PortRange { kNonZero, kAnyIncludingZero };

// Takes decimal digits only, so a sign or a space is refused. Five characters keep the value at
// 99999 or less, far from overflow, before the range check: "65536" is refused, "00080" gives 80.
std::optional<std::uint16_t> ParsePort(std::string_view text, PortRange range) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535 || (value == 0 && range == PortRange::kNonZero)) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// inet_pton takes only the four-part dotted form and gives the address in network byte order, as
// the socket calls expect it.
std::optional<in_addr> ParseAddress(const char* text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text, &address) != 1) return std::nullopt;
  return address;
}

// One setting: argument `index` if given, else the environment variable, else the default.
struct Source {
  const char* text;
  std::string origin;  // "argument 4", "TARNIS_SEND_ADDRESS", "default"
};

// Presence decides, not content: an empty argument or a variable set to an empty string is still
// picked and then fails to parse, instead of falling back to the default. An empty lookup function
// skips the environment.
Source Pick(int argc, const char* const* argv, int index, const EnvironmentLookup& env, const char* variable,
            const char* fallback) {
  if (index < argc) return {argv[index], "argument " + std::to_string(index)};
  if (const char* value = env ? env(variable) : nullptr; value != nullptr) return {value, variable};
  return {fallback, "default"};
}

std::string Quoted(const Source& source) { return std::string("\"") + source.text + "\" (" + source.origin + ")"; }

}  // namespace

const char* ToString(SettingsError error) {
  switch (error) {
    case SettingsError::kOk:
      return "ok";
    case SettingsError::kTooFewArguments:
      return "too few arguments";
    case SettingsError::kTooManyArguments:
      return "too many arguments";
    case SettingsError::kBadAddress:
      return "invalid IPv4 address";
    case SettingsError::kBadPort:
      return "invalid port";
  }
  return "unknown settings error";
}

EnvironmentLookup ProcessEnvironment() {
  return [](const char* name) -> const char* { return std::getenv(name); };
}

SettingsResult ParseGatewaySettings(int argc, const char* const* argv, const EnvironmentLookup& env,
                                    GatewaySettings& out) {
  // argc counts the program name too, so three arguments make it 4. Passing this check is what
  // allows argv[1] to argv[3] to be read below.
  if (argc < kRequiredArguments + 1) {
    return {SettingsError::kTooFewArguments, std::to_string(argc - 1) + ", expected at least 3"};
  }
  if (argc > kMaxArguments + 1) {
    return {SettingsError::kTooManyArguments, std::to_string(argc - 1) + ", expected at most 7"};
  }

  // Source keeps only a pointer to its text, so these strings must live until the ports are parsed
  // and any error is quoted.
  const std::string default_send_port = std::to_string(kDefaultSendPort);
  const std::string default_peer_port = std::to_string(kDefaultPeerPort);
  struct AddressSetting {
    Source source;
    in_addr* target;
    std::string* text;
  };
  struct PortSetting {
    Source source;
    PortRange range;
    std::uint16_t* target;
  };

  GatewaySettings settings;
  const AddressSetting addresses[] = {
      {{argv[1], "argument 1"}, &settings.receive.address, &settings.receive.text},
      {{argv[3], "argument 3"}, &settings.group, &settings.group_text},
      {Pick(argc, argv, 4, env, "TARNIS_SEND_ADDRESS", kDefaultSendAddress), &settings.send_local.address,
       &settings.send_local.text},
      {Pick(argc, argv, 6, env, "TARNIS_PEER_ADDRESS", kDefaultPeerAddress), &settings.peer.address,
       &settings.peer.text},
  };
  const PortSetting ports[] = {
      {{argv[2], "argument 2"}, PortRange::kNonZero, &settings.receive.port},
      {Pick(argc, argv, 5, env, "TARNIS_SEND_PORT", default_send_port.c_str()), PortRange::kAnyIncludingZero,
       &settings.send_local.port},
      {Pick(argc, argv, 7, env, "TARNIS_PEER_PORT", default_peer_port.c_str()), PortRange::kNonZero,
       &settings.peer.port},
  };

  // Addresses go first: with both argument 2 and argument 6 bad, the error names argument 6.
  for (const AddressSetting& setting : addresses) {
    const std::optional<in_addr> address = ParseAddress(setting.source.text);
    if (!address) return {SettingsError::kBadAddress, Quoted(setting.source)};
    *setting.target = *address;
    *setting.text = setting.source.text;
  }
  for (const PortSetting& setting : ports) {
    const std::optional<std::uint16_t> port = ParsePort(setting.source.text, setting.range);
    if (!port) {
      const char* expected = setting.range == PortRange::kNonZero ? ", expected 1..65535" : ", expected 0..65535";
      return {SettingsError::kBadPort, Quoted(setting.source) + expected};
    }
    *setting.target = *port;
  }
  out = std::move(settings);
  return {};
}

// A null or empty program name is replaced by "tarnis".
std::string UsageLine(const char* program) {
  return std::string("usage: ") + (program != nullptr && *program != '\0' ? program : "tarnis") +
         " <interface address> <port> <multicast group>"
         " [<send address> [<send port> [<peer address> [<peer port>]]]]";
}

}  // namespace can
