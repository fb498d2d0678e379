// The Korva server's JSON configuration: the check that lists every error, the reader, and the library settings
// made from it. Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korva/lidar/driver_settings.h"

namespace korva_server {

// Long enough for a consumer already running to match, so the first frame reaches it.
inline constexpr std::int32_t kDefaultSubscriberWaitMs = 3000;

struct LidarConfig {
  std::string correction_file_path;
  std::string device_ip_address;
  std::string host_ip_address;
  std::string multicast_ip_address;  // empty: no multicast group
  std::int32_t ktc_port = 0;
  std::int32_t udp_port = 0;  // 0: an ephemeral port (the library prints which)
  // Optional: take data datagrams from any sender, not only from device_ip_address.
  bool accept_any_sender = false;
  // Optional: threads computing the points (the library keeps at least 2 processors for its other threads).
  // 1 computes them on the library's parser thread.
  std::int32_t thread_num = 1;
  // Optional: how long the server waits, after its offer and before its first frame, for a reader of the
  // point-cloud event; 0 does not wait.
  std::int32_t subscriber_wait_ms = kDefaultSubscriberWaitMs;
};

// Every error of the file, in order, or none: "Couldn't read the file, check logs" for a file that is missing,
// unreadable, not JSON, or an empty object or array; "Json isn't an Object" for another non-object; otherwise
// "Couldn't find: <key>" for each missing required key, then the value errors of the keys present.
// With `warnings`, a key the server does not know (a misspelt optional key would leave its default in force) is
// named there, once each; it is no error.
std::optional<std::vector<std::string>> CheckConfig(const std::string& path,
                                                    std::vector<std::string>* warnings = nullptr);

// The keys' values; run after CheckConfig passed (a value of the wrong type reads as empty or 0).
LidarConfig LoadConfig(const std::string& path);

// A live source on the configuration; everything else keeps the library's defaults.
korva::lidar::DriverSettings MakeDriverSettings(const LidarConfig& config);

}  // namespace korva_server
