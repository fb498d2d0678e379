// The Zelvar server's JSON configuration: its check and its parsed form.
//
// The file is one JSON object with five required keys:
//   "input_filename" (string, at most 255 characters: the capture file replayed when use_pcap is set),
//   "lidar_ip" (IPv4 text), neither holding a control character (a NUL included), "lidar_port" and
//   "lidar_udp_port" (0..65535), "use_pcap" (integer or boolean).
// Optional keys:
//   "play_rate" (integer, at least 0; default 0), the pace of a capture replay as the library reads it: 0 as fast
//   as possible, 1 to 100 MB/s, above 100 a multiple of real time times 10000 (10000 is real time);
//   "subscriber_wait_ms" (integer, at least 0; default 3000), how long a replay waits before its first scan for a
//   reader of the point-cloud event (0: no wait). Live input never waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace oriel {

// Longest capture file name the library's open record holds (its field has room for a terminator too).
inline constexpr std::size_t kMaxInputFilenameLength = 255;
inline constexpr std::int32_t kDefaultSubscriberWaitMs = 3000;

struct LidarServerConfig {
  std::string input_filename;
  std::string lidar_ip;
  std::uint16_t lidar_port = 0;
  std::uint16_t lidar_udp_port = 0;
  std::int32_t use_pcap = 0;
  std::int32_t play_rate = 0;  // optional
  std::int32_t subscriber_wait_ms = kDefaultSubscriberWaitMs;  // optional
};

// Every error of the file at path, in the order found; std::nullopt when the file is good. The file is read
// with common::ReadJsonFile, which logs why a file cannot be read or parsed. With `warnings`, a key the server
// does not know (a misspelt optional key would leave its default in force) is named there, once each; it is no
// error.
std::optional<std::vector<std::string>> ValidateConfig(const std::string& path,
                                                       std::vector<std::string>* warnings = nullptr);

// The configuration at path. Meant for a file that passed ValidateConfig; never throws: a value of the wrong
// type gives the member's default.
LidarServerConfig ParseConfig(const std::string& path);

}  // namespace oriel
