/*
 * Turns the JSON configuration file into the driver's settings in three steps. CheckConfig reads
 * the file and lists what is wrong with it, LoadConfig reads it again into a LidarConfig, and
 * MakeDriverSettings copies that into the library's structure. Only CheckConfig reports errors:
 * LoadConfig silently replaces a bad value by a default, so it has to run after a check that found
 * nothing. The key names are shared constants, which keeps the check and the load on the same
 * spelling.
 */
#include "korva_server/server_config.h"

#include <json/value.h>

#include "config_check/config_check.h"
#include "file_utils/file_utils.h"

namespace korva_server {
namespace {

constexpr const char* kCorrectionFilePath = "correction_file_path";
constexpr const char* kDeviceIpAddress = "device_ip_address";
constexpr const char* kHostIpAddress = "host_ip_address";
constexpr const char* kMulticastIpAddress = "multicast_ip_address";
constexpr const char* kKtcPort = "ktc_port";
constexpr const char* kUdpPort = "udp_port";
constexpr const char* kAcceptAnySender = "accept_any_sender";  // optional
constexpr const char* kThreadNum = "thread_num";                // optional
constexpr const char* kSubscriberWaitMs = "subscriber_wait_ms";  // optional

// The type is tested first because asString would also convert a number or a boolean to text.
bool IsAddressValue(const Json::Value& value, bool empty_allowed) {
  if (!value.isString()) return false;
  const std::string text = value.asString();
  return (empty_allowed && text.empty()) || common::IsValidIPv4(text);
}

bool IsThreadCount(const Json::Value& value) {
  return value.isIntegral() && value.asLargestInt() >= 1 && value.asLargestInt() <= 64;
}

// Value checks of the keys that are present (missing ones were reported by RequireKey).
void CheckValues(const Json::Value& root, std::vector<std::string>& errors) {
  if (!common::IsKeyMissing(root, kCorrectionFilePath)) {
    const Json::Value& path = root[kCorrectionFilePath];
    if (!path.isString()) {
      errors.emplace_back(std::string(kCorrectionFilePath) + ": Isn't string.");
    } else if (common::HasControlCharacter(path.asString())) {
      // The library would open the path up to a NUL: another file than the one named.
      errors.emplace_back(std::string(kCorrectionFilePath) + ": holds a control character");
    }
  }
  for (const char* key : {kHostIpAddress, kMulticastIpAddress, kDeviceIpAddress}) {
    // Compared as std::string: two const char* would compare addresses, not the text of the keys.
    const bool empty_allowed = std::string(key) == kMulticastIpAddress;  // empty: no multicast group
    if (!common::IsKeyMissing(root, key) && !IsAddressValue(root[key], empty_allowed)) {
      errors.emplace_back(std::string(key) + ": Failed to parse IP address");
    }
  }
  if (!common::IsKeyMissing(root, kKtcPort) && !common::IsValidPortValue(root[kKtcPort])) {
    errors.emplace_back(std::string(kKtcPort) + ": Failed to parse Ktc port");
  }
  if (!common::IsKeyMissing(root, kUdpPort) && !common::IsValidPortValue(root[kUdpPort])) {
    errors.emplace_back(std::string(kUdpPort) + ": Failed to parse UPD port");
  }
  // The optional keys are tested with isMember, so leaving one out is no error, but a key written
  // with the value null is present and fails the type test.
  if (root.isMember(kAcceptAnySender) && !root[kAcceptAnySender].isBool()) {
    errors.emplace_back(std::string(kAcceptAnySender) + ": Isn't bool.");
  }
  if (root.isMember(kThreadNum) && !IsThreadCount(root[kThreadNum])) {
    errors.emplace_back(std::string(kThreadNum) + ": Isn't an integer from 1 to 64.");
  }
  if (root.isMember(kSubscriberWaitMs)) {
    const Json::Value& wait = root[kSubscriberWaitMs];
    // isInt also tests the range of a 32-bit int, so asInt below cannot throw: 3000000000 is
    // reported here as not an int.
    if (!wait.isInt()) {
      errors.emplace_back(std::string(kSubscriberWaitMs) + ": Isn't int.");
    } else if (wait.asInt() < 0) {
      errors.emplace_back(std::string(kSubscriberWaitMs) + ": Is negative.");
    }
  }
}

std::string TextOf(const Json::Value& value) { return value.isString() ? value.asString() : std::string(); }
std::int32_t PortOf(const Json::Value& value) { return common::IsValidPortValue(value) ? value.asInt() : 0; }

}  // namespace

// Returns std::nullopt when the configuration can be used, else the errors. The warnings are
// optional and do not affect the result; when the file cannot be read as an object, the caller's
// vector is left untouched.
std::optional<std::vector<std::string>> CheckConfig(const std::string& path, std::vector<std::string>* warnings) {
  std::vector<std::string> errors;
  const std::optional<Json::Value> read = common::ReadConfigObject(path, errors);
  if (!read) return errors;
  const Json::Value& root = *read;
  if (warnings != nullptr) {
    *warnings = common::UnknownKeyWarnings(root, {kCorrectionFilePath, kDeviceIpAddress, kHostIpAddress,
                                                  kMulticastIpAddress, kKtcPort, kUdpPort, kAcceptAnySender,
                                                  kThreadNum, kSubscriberWaitMs});
  }
  // An absent multicast address is an error although an empty one is accepted: running without a
  // group has to be written down as "".
  for (const char* key :
       {kCorrectionFilePath, kDeviceIpAddress, kKtcPort, kUdpPort, kHostIpAddress, kMulticastIpAddress}) {
    common::RequireKey(errors, root, key);
  }
  // Runs after the key checks, so the list names missing keys first and bad values second.
  CheckValues(root, errors);
  if (errors.empty()) return std::nullopt;
  return errors;
}

// Each value is tested again because this is a second read of the file. What fails the test
// becomes an empty text, port 0 or false, or keeps the default of LidarConfig.
LidarConfig LoadConfig(const std::string& path) {
  const Json::Value root = common::ReadJsonFile(path);
  LidarConfig config;
  if (!root.isObject()) return config;
  config.correction_file_path = TextOf(root[kCorrectionFilePath]);
  config.device_ip_address = TextOf(root[kDeviceIpAddress]);
  config.host_ip_address = TextOf(root[kHostIpAddress]);
  config.multicast_ip_address = TextOf(root[kMulticastIpAddress]);
  config.ktc_port = PortOf(root[kKtcPort]);
  config.udp_port = PortOf(root[kUdpPort]);
  // On a const Json::Value, operator[] gives a null value for an absent key and inserts nothing;
  // null is not a bool, so an absent key means false.
  const Json::Value& any_sender = root[kAcceptAnySender];
  config.accept_any_sender = any_sender.isBool() && any_sender.asBool();
  if (IsThreadCount(root[kThreadNum])) config.thread_num = root[kThreadNum].asInt();
  const Json::Value& wait = root[kSubscriberWaitMs];
  if (wait.isInt() && wait.asInt() >= 0) config.subscriber_wait_ms = wait.asInt();
  return config;
}

korva::lidar::DriverSettings MakeDriverSettings(const LidarConfig& config) {
  korva::lidar::DriverSettings settings;
  korva::lidar::InputSettings& input = settings.input_settings;
  input.source_type = korva::lidar::kSourceLive;
  input.pcap_path = "Your pcap file path";  // not used by a live source
  input.correction_file_path = config.correction_file_path;
  input.device_ip_address = config.device_ip_address;
  input.host_ip_address = config.host_ip_address;
  input.multicast_ip_address = config.multicast_ip_address;
  // Both were checked to lie in 0..65535.
  input.ktc_port = static_cast<std::uint16_t>(config.ktc_port);
  input.udp_port = static_cast<std::uint16_t>(config.udp_port);
  // The sense is inverted: without accept_any_sender in the file, the flag is false and the sender
  // check is on.
  input.check_sender = !config.accept_any_sender;
  // A data port that cannot be bound is a start-up error: the source's line, then exit status 1.
  input.source_must_open = true;
  // Points without their angle correction would be published as if they had it: a start-up error instead.
  input.correction_required = true;
  settings.decoder_settings.thread_num = config.thread_num;
  return settings;
}

}  // namespace korva_server
