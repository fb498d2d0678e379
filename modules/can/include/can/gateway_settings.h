// Settings of the gateway, from the command line and the environment:
//
//   tarnis <interface address> <port> <multicast group> [<send address> [<send port> [<peer address> [<peer port>]]]]
//
//   1  local interface address on which the multicast group is joined (dotted IPv4)
//   2  UDP port on which datagrams are received (1..65535)
//   3  multicast group address (dotted IPv4)
//   4  local address the command datagrams are sent from    env TARNIS_SEND_ADDRESS   default 192.168.10.6
//   5  local port the command datagrams are sent from       env TARNIS_SEND_PORT      default 56145 (0: any)
//   6  address the command datagrams are sent to           env TARNIS_PEER_ADDRESS   default 192.168.10.32
//   7  port the command datagrams are sent to               env TARNIS_PEER_PORT      default 56145
//
// A command-line argument wins over its environment variable, which wins over the default.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>

namespace can {

struct Ipv4Endpoint {
  std::string text;  // dotted address as given, for messages
  in_addr address{};
  std::uint16_t port = 0;  // host order
};

struct GatewaySettings {
  Ipv4Endpoint receive;  // interface address (argument 1) and receive port (argument 2)
  in_addr group{};       // argument 3
  std::string group_text;
  Ipv4Endpoint send_local;  // arguments 4 and 5
  Ipv4Endpoint peer;        // arguments 6 and 7
};

inline constexpr const char* kDefaultSendAddress = "192.168.10.6";
inline constexpr const char* kDefaultPeerAddress = "192.168.10.32";
inline constexpr std::uint16_t kDefaultSendPort = 56145;
inline constexpr std::uint16_t kDefaultPeerPort = 56145;

enum class SettingsError {
  kOk,
  kTooFewArguments,
  kTooManyArguments,
  kBadAddress,  // not dotted IPv4 text (inet_pton)
  kBadPort,     // not decimal digits, or outside its range
};

[[nodiscard]] const char* ToString(SettingsError error);

struct SettingsResult {
  SettingsError error = SettingsError::kOk;
  std::string detail;  // what was refused, e.g. "\"0\" (argument 2), expected 1..65535"
};

// Looks up an environment variable; nullptr when unset.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// The process environment (getenv).
EnvironmentLookup ProcessEnvironment();

// Parses argv[1..argc) and the environment into `out` (left unchanged on error).
[[nodiscard]] SettingsResult ParseGatewaySettings(int argc, const char* const* argv, const EnvironmentLookup& env,
                                                  GatewaySettings& out);

// "usage: <program> <interface address> <port> <multicast group> [...]", without a line end.
[[nodiscard]] std::string UsageLine(const char* program);

}  // namespace can
