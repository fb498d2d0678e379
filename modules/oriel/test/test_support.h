// Helpers of the server's tests: log captures for the platform logger and the library logger, and converted
// packets built from real bytes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "console_lines/line_queue.h"
#include "oriel/converted_packet.h"
#include "test_support/log_capture.h"
#include "zelv_test_packets/packet_builder.h"
#include "zelvar/zelv_lidar_api.h"
#include "zelvar/zelv_log.h"

namespace oriel_test {

using zelvar::test_packets::Bytes;

// Every platform log line while it exists.
using PlatformLog = test_support::LogCapture;

// The library logger's standard output and error, both into one pipe, at a chosen level; restored afterwards.
class LibraryLog {
 public:
  explicit LibraryLog(int level = zelvar::kDefaultLogLevel) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_fd_ = fds[0];
      write_fd_ = fds[1];
      fcntl(write_fd_, F_SETPIPE_SZ, 1 << 20);
    }
    saved_level_ = zelvar::get_log_level();
    zelvar::set_log_level(level);
    zelvar::zelv_lidar_set_logs(write_fd_, write_fd_, nullptr, 0, 0, nullptr, nullptr, nullptr, 0, 0, false);
  }
  ~LibraryLog() {
    zelvar::zelv_lidar_set_logs(1, 2, nullptr, 0, 0, nullptr, nullptr, nullptr, 0, 0, false);
    zelvar::set_log_level(saved_level_);
    close(read_fd_);
    close(write_fd_);
  }
  LibraryLog(const LibraryLog&) = delete;
  LibraryLog& operator=(const LibraryLog&) = delete;

  // Everything written since the last call (once the descriptor's line queue has written it).
  std::string Drain() {
    static_cast<void>(console::QueueFor(write_fd_).Flush(std::chrono::seconds(20)));
    char buffer[4096];
    ssize_t n;
    while ((n = read(read_fd_, buffer, sizeof(buffer))) > 0) text_.append(buffer, static_cast<size_t>(n));
    std::string out;
    out.swap(text_);
    return out;
  }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  int saved_level_ = zelvar::kDefaultLogLevel;
  std::string text_;
};

// A converted packet in a malloc'ed buffer, as the library's conversion hands it over; its scan is the packet's
// frame index (0 when the bytes do not reach it).
inline oriel::ConvertedPacket ToConverted(const Bytes& bytes, bool ring_ids_valid = false) {
  void* block = std::malloc(bytes.empty() ? 1 : bytes.size());
  if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
  std::uint64_t scan = 0;
  if (bytes.size() >= offsetof(zelvar::ZelvDataPacket, idx) + sizeof(scan)) {
    std::memcpy(&scan, bytes.data() + offsetof(zelvar::ZelvDataPacket, idx), sizeof(scan));
  }
  return oriel::ConvertedPacket{oriel::PacketBuffer(static_cast<zelvar::ZelvDataPacket*>(block)), bytes.size(),
                                ring_ids_valid, 0, scan};
}

// A type-6 packet of frame idx with `count` points: x = base + i, y = -x, z = 2x, intensity 100 + i, ring_id
// 300 + i.
inline Bytes EnXyzPacket(std::uint64_t idx, std::uint32_t count, float base = 0.0F, std::uint32_t type = 6) {
  std::vector<zelvar::test_packets::XyzSpec> points(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const float x = base + static_cast<float>(i);
    points[i].x = x;
    points[i].y = -x;
    points[i].z = 2 * x;
    points[i].intensity = static_cast<std::uint16_t>(100 + i);
    points[i].ring_id = static_cast<std::uint16_t>(300 + i);
  }
  zelvar::test_packets::HeaderSpec header;
  header.idx = idx;
  return zelvar::test_packets::make_xyz_packet(type, points, header);
}

}  // namespace oriel_test
