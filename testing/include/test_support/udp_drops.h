// Datagrams the kernel dropped for the UDP sockets of this network namespace bound to a local port (their receive
// buffer was full), from /proc/net/udp and /proc/net/udp6: the kernel's own count, to check a program's against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace test_support {

// The sum of the "drops" column of the sockets bound to `port`; 0 when none is bound.
inline std::uint64_t UdpReceiveDrops(std::uint16_t port) {
  std::uint64_t drops = 0;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:tm retrnsmt uid timeout inode ref pointer drops
      std::istringstream fields(line);
      std::string slot, local, column;
      if (!(fields >> slot >> local)) continue;
      const std::size_t colon = local.rfind(':');
      if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      for (int i = 0; i < 10 && fields >> column; ++i) {
      }
      std::uint64_t dropped = 0;
      if (fields >> dropped) drops += dropped;
    }
  }
  return drops;
}

// The bytes waiting in the receive queues of the UDP sockets bound to `port` (the "rx_queue" column): 0 once their
// reader has taken every datagram sent to it. A sender can pace itself on it instead of on time.
inline std::uint64_t UdpReceiveQueued(std::uint16_t port) {
  std::uint64_t queued = 0;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue ...
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
      const std::size_t colon = local.rfind(':');
      const std::size_t split = queues.find(':');
      if (colon == std::string::npos || split == std::string::npos ||
          std::stoul(local.substr(colon + 1), nullptr, 16) != port) {
        continue;
      }
      queued += std::stoull(queues.substr(split + 1), nullptr, 16);
    }
  }
  return queued;
}

}  // namespace test_support
