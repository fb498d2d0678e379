// The raw-data recorder fed with the LiDAR's raw-data datagrams as its receive loop hands them on: recordings
// per message id, chunk order and gaps, serial-number and cause texts that become file names, the bounds on what
// a sender can make it hold. Checked: whatever the texts, every file lands in the save directory itself, and
// the directory stays within its quota.
//
// Input: datagrams, each a little-endian u16 length followed by that many bytes (the last one may be cut).
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "client_services_stub.h"
#include "fuzz_support/check.h"
#include "fuzz_support/zelv_log.h"
#include "raw_recorder.h"
#include "test_support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the recorder asks of its client: the LiDAR's address and the application's message callback.
class RecorderClient final : public zelvar::ClientServicesStub {
 public:
  void add_config(zelvar::Config*) override {}
  void remove_config(zelvar::Config*) override {}
  const char* get_name() const override { return "fuzz_lidar"; }
  int32_t get_handle() const override { return 1; }
  void* alloc_buffer(size_t) override { return nullptr; }
  void free_buffer(void*) override {}
  void add_deliver_job(zelvar::ZelvCommonHeader*) override {}
  void add_deliver2_job(zelvar::ZelvCommonHeader*) override {}
  void print_worker_pool_stats(zelvar::WorkerPoolId) override {}
  void update_client_stats(uint32_t, uint64_t, uint64_t) override {}
  void print_stats() override {}
  void* callback_context() const override { return nullptr; }
  zelvar::ZelvMessageCallback message_callback() const override { return &OnMessage; }
  zelvar::ZelvDataPacketCallback data_packet_callback() const override { return nullptr; }
  zelvar::ZelvStatusPacketCallback status_packet_callback() const override { return nullptr; }
  uint32_t lidar_ip_address() override { return 0x0100007F; }

 private:
  static void OnMessage(int32_t, void*, uint32_t, int32_t, int32_t, const char* text) { FUZZ_CHECK(text != nullptr); }
};

struct Directories {
  test_support::ScratchDir scratch{"fuzz_raw_recorder"};
  std::string outer = scratch.File("a");
  std::string inner = outer + "/b";
  std::string save = inner + "/save";  // recordings escaping it would land in b or a
};

Directories* dirs = nullptr;
RecorderClient* client = nullptr;

zelvar::RawRecorderLimits Limits() {
  zelvar::RawRecorderLimits limits;
  limits.max_savers = 4;
  limits.max_stopped_savers = 4;
  limits.max_cached_chunks = 16;
  limits.max_cached_bytes = 64 * 1024;
  limits.max_recording_bytes = 256 * 1024;
  limits.directory_quota_bytes = 512 * 1024;
  return limits;
}

zelvar::RawRecorderTimings Timings() {
  zelvar::RawRecorderTimings timings;
  timings.inactivity = 10s;  // never within one input
  timings.destroy_after = 10s;
  timings.missing_chunk_wait = 1ms;
  timings.receive_timeout = 20ms;
  return timings;
}

// Only regular files directly inside the save directory; nothing beside it. Removes them for the next input.
void CheckAndEmptyDirectories() {
  std::error_code error;
  for (const std::string& parent : {dirs->outer, dirs->inner}) {
    for (const fs::directory_entry& entry : fs::directory_iterator(parent, error)) {
      FUZZ_CHECK(entry.path().filename() == (parent == dirs->outer ? "b" : "save"));
    }
  }
  std::uintmax_t total = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(dirs->save, error)) {
    FUZZ_CHECK(entry.is_regular_file(error));
    const std::string name = entry.path().filename().string();
    FUZZ_CHECK(name.size() <= zelvar::kRawMaxNameComponent);
    total += entry.file_size(error);
    fs::remove(entry.path(), error);
  }
  FUZZ_CHECK(total <= Limits().directory_quota_bytes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::QuietZelvLog();
  dirs = new Directories();
  std::error_code error;
  fs::create_directories(dirs->save, error);
  FUZZ_CHECK(!error);
  client = new RecorderClient();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    zelvar::RawReceiver receiver(client, 0, dirs->save, Timings(), Limits());
    for (std::size_t at = 0; at + 2 <= size;) {
      std::size_t length = data[at] | static_cast<std::size_t>(data[at + 1]) << 8;
      at += 2;
      if (length > size - at) length = size - at;
      receiver.handle_datagram(data + at, static_cast<std::uint32_t>(length));
      at += length;
    }
  }  // every recording is finished and its saver ended here
  CheckAndEmptyDirectories();
  return 0;
}
