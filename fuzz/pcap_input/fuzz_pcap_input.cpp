// A pcap capture replayed by PcapInput: libpcap reads the file, the LiDAR's UDP datagrams to the configured ports
// are kept and IPv4 fragments reassembled, and the stream loop cuts the payloads into checked packets (protocol 1
// adapted). Checked: every packet handed on passes the packet checks, and every pool unit is back afterwards.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "client_services_stub.h"
#include "fuzz_support/check.h"
#include "fuzz_support/memory_file.h"
#include "fuzz_support/zelv_log.h"
#include "pcap_input.h"
#include "zelv_utils/mem_pool_manager.h"
#include "zelvar/zelv_packet_utils.h"

namespace {

using zelvar::ZelvCommonHeader;
using zelvar::ZelvDataPacketUtils;

constexpr std::uint32_t kUnits = 8;
constexpr std::uint16_t kPort = 8010;  // data, message and status (the emulator's capture default)

// The client side of the input: a real pool of packet units; a packet handed on is checked and its unit freed.
class CheckingClient final : public zelvar::ClientServicesStub {
 public:
  CheckingClient() : pool_("fuzz_packet_pool", zelvar::kMaxPacketSize, kUnits, 32, true) {}
  std::uint32_t free_units() { return pool_.get_manager().get_free_count(); }

  void attach(zelvar::BaseInput& input) {
    input.packet_callback = [this](ZelvCommonHeader* packet) { take(packet); };
    input.data_packet_callback = [this](zelvar::ZelvDataPacket* packet) { take(&packet->common); };
    input.failure_callback = [] {};
  }

  void add_config(zelvar::Config*) override {}
  void remove_config(zelvar::Config*) override {}
  const char* get_name() const override { return "fuzz_lidar"; }
  int32_t get_handle() const override { return 1; }
  void* alloc_buffer(size_t) override { return pool_.alloc(); }
  void free_buffer(void* buffer) override { pool_.free(buffer); }
  void add_deliver_job(ZelvCommonHeader* packet) override { take(packet); }
  void add_deliver2_job(ZelvCommonHeader* packet) override { take(packet); }
  void print_worker_pool_stats(zelvar::WorkerPoolId) override {}
  void update_client_stats(uint32_t, uint64_t, uint64_t) override {}
  void print_stats() override {}
  void* callback_context() const override { return nullptr; }
  zelvar::ZelvMessageCallback message_callback() const override { return nullptr; }
  zelvar::ZelvDataPacketCallback data_packet_callback() const override { return nullptr; }
  zelvar::ZelvStatusPacketCallback status_packet_callback() const override { return nullptr; }
  uint32_t lidar_ip_address() override { return 0x0100007F; }  // 127.0.0.1 in network order

 private:
  void take(ZelvCommonHeader* packet) {
    if (packet->magic == zelvar::kZelvStatusMagic) {
      FUZZ_CHECK(ZelvDataPacketUtils::check_status_packet(reinterpret_cast<zelvar::ZelvStatusPacket*>(packet),
                                                          zelvar::kMaxPacketSize));
    } else {
      FUZZ_CHECK(ZelvDataPacketUtils::check_data_packet(reinterpret_cast<zelvar::ZelvDataPacket*>(packet),
                                                        zelvar::kMaxPacketSize));
    }
    free_buffer(packet);  // the pool accepts only unit starts
  }

  zelvar::MemPool pool_;
};

fuzz_support::MemoryFile* capture = nullptr;
CheckingClient* client = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::QuietZelvLog();
  capture = new fuzz_support::MemoryFile("capture.pcap");
  FUZZ_CHECK(!capture->path().empty());
  client = new CheckingClient();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FUZZ_CHECK(capture->Write(data, size));
  zelvar::ZelvInputParam param;
  param.source = zelvar::kZelvSourcePcap;
  FUZZ_CHECK(param.set_lidar_ip("127.0.0.1") && param.set_file_name(capture->path()));
  param.play_round = 0;
  param.data_port = kPort;
  param.message_port = kPort;
  param.status_port = kPort;
  auto input = std::make_unique<zelvar::PcapInput>(client, param);
  client->attach(*input);
  input->set_running();
  const int result = input->read();
  FUZZ_CHECK(result == zelvar::kInputOk || result == zelvar::kInputFailed || result == zelvar::kInputCannotOpen ||
             result == zelvar::kInputRefused);
  input.reset();
  FUZZ_CHECK(client->free_units() == kUnits);
  return 0;
}
