/*
 * Reads the server's JSON configuration, once to judge it and once to use it. ValidateConfig
 * collects messages about missing keys and bad values, while ParseConfig reads the file again and
 * quietly replaces what it cannot use with a default. The caller therefore validates first,
 * because a substitute such as port 0 or an empty address looks like any other value afterwards.
 * Both go through the same small predicates, which keeps them agreed on what is acceptable.
 */
#include "oriel/server_config.h"

#include <json/value.h>

#include "config_check/config_check.h"
#include "file_utils/file_utils.h"

namespace oriel {
namespace {

constexpr const char* kInputFilename = "input_filename";
constexpr const char* kLidarIp = "lidar_ip";
constexpr const char* kLidarPort = "lidar_port";
constexpr const char* kLidarUdpPort = "lidar_udp_port";
constexpr const char* kUsePcap = "use_pcap";
constexpr const char* kPlayRate = "play_rate";  // optional
constexpr const char* kSubscriberWaitMs = "subscriber_wait_ms";  // optional

// JsonCpp's isInt is false for a number outside the int range, so asInt cannot throw once this
// holds. Integers other than 0 and 1 pass too and count as true.
bool IsUsePcapValue(const Json::Value& value) { return value.isBool() || value.isInt(); }
bool IsPlayRateValue(const Json::Value& value) { return value.isInt() && value.asInt() >= 0; }

// A replay of the capture is asked for.
bool UsesPcap(const Json::Value& root) {
  // On a const value, operator[] gives a null value for an absent key and adds nothing. Null is
  // neither boolean nor integer, so a missing use_pcap means no replay.
  const Json::Value& use_pcap = root[kUsePcap];
  return IsUsePcapValue(use_pcap) && use_pcap.asInt() != 0;
}

// Value checks of the keys that are present, in key order (missing keys were reported by RequireKey). The
// capture's name is looked at only when it is to be replayed: a live configuration may keep any text there.
void CheckValues(const Json::Value& root, std::vector<std::string>& errors) {
  if (!common::IsKeyMissing(root, kInputFilename) && UsesPcap(root)) {
    const Json::Value& name = root[kInputFilename];
    if (!name.isString()) {
      errors.emplace_back("Failed to parse input_filename");
    } else {
      // Two independent checks: a name can earn both messages. The length is counted in bytes, not
      // characters.
      if (common::HasControlCharacter(name.asString())) {
        errors.emplace_back("input_filename holds a control character");
      }
      if (name.asString().size() > kMaxInputFilenameLength) {
        errors.emplace_back("input_filename too long");
      }
    }
  }
  if (!common::IsKeyMissing(root, kLidarIp)) {
    const Json::Value& ip = root[kLidarIp];
    // Tested ahead of the address format, so that such text gets the more exact message and not
    // both.
    if (ip.isString() && common::HasControlCharacter(ip.asString())) {
      errors.emplace_back("lidar_ip holds a control character");
    } else if (!ip.isString() || !common::IsValidIPv4(ip.asString())) {
      errors.emplace_back("Failed to parse IP address");
    }
  }
  if (!common::IsKeyMissing(root, kLidarPort) && !common::IsValidPortValue(root[kLidarPort])) {
    errors.emplace_back("Failed to parse lidar port");
  }
  if (!common::IsKeyMissing(root, kLidarUdpPort) && !common::IsValidPortValue(root[kLidarUdpPort])) {
    errors.emplace_back("Failed to parse UDP lidar port");
  }
  if (!common::IsKeyMissing(root, kUsePcap) && !IsUsePcapValue(root[kUsePcap])) {
    errors.emplace_back("Failed to parse use_pcap");
  }
  // Optional keys may be absent, but a key that is present with null is an error, since null is
  // not an integer.
  if (root.isMember(kPlayRate) && !IsPlayRateValue(root[kPlayRate])) {
    errors.emplace_back("Failed to parse play_rate");
  }
  if (root.isMember(kSubscriberWaitMs)) {
    const Json::Value& wait = root[kSubscriberWaitMs];
    if (!wait.isInt()) {
      errors.emplace_back("subscriber_wait_ms: Isn't int.");
    } else if (wait.asInt() < 0) {
      errors.emplace_back("subscriber_wait_ms: Is negative.");
    }
  }
}

// Gives 0 for a value that is no valid port, so the conversion to 16 bits never cuts a number
// short.
std::uint16_t PortOf(const Json::Value& value) {
  return common::IsValidPortValue(value) ? static_cast<std::uint16_t>(value.asInt()) : 0;
}

}  // namespace

std::optional<std::vector<std::string>> ValidateConfig(const std::string& path, std::vector<std::string>* warnings) {
  std::vector<std::string> errors;
  const std::optional<Json::Value> read = common::ReadConfigObject(path, errors);
  // An engaged result means failure, and std::nullopt means a valid file. On this early return
  // *warnings is left as it was.
  if (!read) {
    return errors;
  }
  const Json::Value& root = *read;
  if (warnings != nullptr) {
    *warnings = common::UnknownKeyWarnings(
        root, {kInputFilename, kLidarIp, kLidarPort, kLidarUdpPort, kUsePcap, kPlayRate, kSubscriberWaitMs});
  }
  // Missing keys are reported before any value is looked at, so they head the list of errors.
  for (const char* key : {kInputFilename, kLidarIp, kLidarPort, kLidarUdpPort, kUsePcap}) {
    common::RequireKey(errors, root, key);
  }
  CheckValues(root, errors);
  if (errors.empty()) {
    return std::nullopt;
  }
  return errors;
}

LidarServerConfig ParseConfig(const std::string& path) {
  const Json::Value root = common::ReadJsonFile(path);
  LidarServerConfig config;
  // Looking up a key in an array or a plain value is an error in JsonCpp, so anything but an
  // object ends here with the default configuration.
  if (!root.isObject()) {
    return config;
  }
  const Json::Value& name = root[kInputFilename];
  const Json::Value& ip = root[kLidarIp];
  const Json::Value& use_pcap = root[kUsePcap];
  config.input_filename = name.isString() ? name.asString() : std::string();
  config.lidar_ip = ip.isString() ? ip.asString() : std::string();
  config.lidar_port = PortOf(root[kLidarPort]);
  config.lidar_udp_port = PortOf(root[kLidarUdpPort]);
  // asInt of a boolean is 0 or 1.
  config.use_pcap = IsUsePcapValue(use_pcap) ? use_pcap.asInt() : 0;
  const Json::Value& play_rate = root[kPlayRate];
  config.play_rate = IsPlayRateValue(play_rate) ? play_rate.asInt() : 0;
  const Json::Value& wait = root[kSubscriberWaitMs];
  // 0 is a value of its own and is kept. A missing, negative or non-integer entry gives the
  // default: -5 does, 0 does not.
  config.subscriber_wait_ms = wait.isInt() && wait.asInt() >= 0 ? wait.asInt() : kDefaultSubscriberWaitMs;
  return config;
}

}  // namespace oriel
