// Fuzz target korva_pcap_source: a capture file's content, replayed through korva::lidar::PcapSource until its end.
// Every datagram handed on must lie inside its own record, at one of the four UDP payload offsets.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support/check.h"
#include "korva/lidar/pcap_source.h"

namespace {

std::string capture_path;

std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool WriteCapture(const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(capture_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == size;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/korva_pcap_fuzz_XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) std::abort();
  ::close(fd);
  capture_path = pattern;
  std::atexit([] { ::unlink(capture_path.c_str()); });
  // The source's lines (unknown EtherTypes, close) go to standard output: keep the fuzzer's output readable.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (capture_path.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
  if (!WriteCapture(data, size)) return 0;
  korva::lidar::PcapSource source(capture_path);
  if (!source.Open()) {
    FUZZ_CHECK(!source.IsOpened());
    return 0;
  }
  FUZZ_CHECK(size >= 24 && Le32(data) == 0xa1b2c3d4);

  // Records follow one another from byte 24; each Receive reads at most one.
  std::size_t position = 24;
  const std::size_t max_calls = size / 16 + 2;
  std::size_t calls = 0;
  for (; calls < max_calls; ++calls) {
    korva::lidar::UdpPacket packet;
    const int result = source.Receive(packet, 1500, 0, 0);
    if (result == korva::lidar::kReceiveNothing) break;
    FUZZ_CHECK(position + 16 <= size);
    const std::uint32_t captured = Le32(data + position + 8);
    FUZZ_CHECK(source.last_record_header().captured_length == captured);
    const std::size_t frame = position + 16;
    FUZZ_CHECK(captured <= size - frame);
    position = frame + captured;
    if (result == korva::lidar::kReceiveSkipped) continue;
    FUZZ_CHECK(result > 0 && result <= 1500 && packet.packet_len == result);
    bool inside = false;
    for (const std::size_t offset : {42u, 46u, 62u, 66u}) {
      if (offset + static_cast<std::size_t>(result) <= captured &&
          std::memcmp(packet.buffer, data + frame + offset, static_cast<std::size_t>(result)) == 0) {
        inside = true;
      }
    }
    FUZZ_CHECK(inside);
  }
  FUZZ_CHECK(calls < max_calls);
  // The end (or a truncated record) is the end for ever.
  korva::lidar::UdpPacket packet;
  FUZZ_CHECK(source.Receive(packet, 1500, 0, 0) == korva::lidar::kReceiveNothing);
  return 0;
}
