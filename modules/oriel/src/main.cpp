// oriel, oriel2, oriel3, oriel4: the Zelvar LiDAR server, one program built once per LiDAR. ORIEL_SERVICE names
// the build's description in oriel/service_variants.h.
#include "oriel/lidar_library.h"
#include "oriel/server_main.h"
#include "oriel/service_variants.h"
#include "zelvar/zelv_lidar_api.h"

#ifndef ORIEL_SERVICE
#error "ORIEL_SERVICE must name the build, e.g. oriel::OrielService"
#endif

namespace {

// The server's calls, bound to the client library's public API.
class ZelvClientLibrary final : public oriel::LidarLibrary {
 public:
  const char* ApiVersion() override { return zelvar::zelv_api_version(); }
  const char* ApiBuildTag() override { return zelvar::zelv_api_build_tag(); }
  const char* ApiBuildTime() override { return zelvar::zelv_api_build_time(); }
  void SetLogLevel(std::int32_t level) override { zelvar::zelv_lidar_set_log_level(level); }
  std::int32_t OpenLive(const char* name, const char* lidar_ip, std::uint16_t port, std::int32_t protocol,
                        std::uint16_t udp_port) override {
    return zelvar::zelv_lidar_open_live(name, lidar_ip, port, protocol, udp_port);
  }
  std::int32_t OpenPcap(const char* name, const zelvar::ZelvInputParam* param) override {
    return zelvar::zelv_lidar_open_pcap(name, param);
  }
  std::int32_t SetCallbacks(std::int32_t handle, zelvar::ZelvMessageCallback message,
                            zelvar::ZelvDataPacketCallback data, zelvar::ZelvStatusPacketCallback status,
                            zelvar::ZelvHostTimeCallback host_time, void* context) override {
    return zelvar::zelv_lidar_set_callbacks(handle, message, data, status, host_time, context);
  }
  std::int32_t Start(std::int32_t handle) override { return zelvar::zelv_lidar_start(handle); }
  std::int32_t Stop(std::int32_t handle) override { return zelvar::zelv_lidar_stop(handle); }
  std::int32_t Close(std::int32_t handle) override { return zelvar::zelv_lidar_close(handle); }
  std::uint64_t DroppedPackets(std::int32_t handle) override {
    std::uint64_t dropped = 0;
    return zelvar::zelv_lidar_get_dropped_packets(handle, &dropped) == 0 ? dropped : 0;
  }
  std::uint64_t SkippedDatagrams(std::int32_t handle) override {
    std::uint64_t skipped = 0;
    return zelvar::zelv_lidar_get_skipped_datagrams(handle, &skipped) == 0 ? skipped : 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  ZelvClientLibrary library;
  return oriel::RunServer(oriel::MakeServerVariant<ORIEL_SERVICE>(), library, argc, argv);
}
