// Seeds of the http_reply target: the LiDAR emulator's replies, one per fault it can inject, with and without the
// body checksum, after the option bytes (a 4 KiB buffer; one write, or pieces of 7 bytes).
#include <cstdint>
#include <string>

#include "fuzz_support/seed_files.h"
#include "zelv_lidar_sim/http_command_server.h"

int main(int argc, char** argv) {
  const std::string dir = fuzz_support::SeedDirectory(argc, argv);
  if (dir.empty()) return 2;
  fuzz_support::SeedWriter seeds(dir);
  const std::string large_buffer("\x80", 1);  // 2 + 32 x 128 bytes
  for (const std::string& name : zelv_sim::reply_fault_names()) {
    const auto fault = zelv_sim::parse_reply_fault(name);
    if (!fault) continue;
    for (const bool checksum : {true, false}) {
      const std::string reply = zelv_sim::build_http_reply(200, "ZV00000001", checksum, *fault);
      const std::string suffix = checksum ? "_crc" : "";
      seeds.Write(name + suffix, large_buffer + std::string(1, '\0') + reply);
      seeds.Write(name + suffix + "_pieces", large_buffer + std::string(1, '\x07') + reply);
    }
  }
  seeds.Write("empty_body", large_buffer + std::string(1, '\0') +
                                zelv_sim::build_http_reply(404, "", true, zelv_sim::ReplyFault::kNone));
  return seeds.Finish();
}
