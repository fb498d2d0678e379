// oriel, oriel2, oriel3, oriel4: the Zelvar LiDAR server, one program built once per LiDAR. ORIEL_SERVICE names
// the build's description in oriel/service_variants.h.
#include <string>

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
  // Apart from InputLedger and InputError, the overrides forward their arguments to one library
  // call and hand back its result unchanged, so interpreting the return codes is left to the
  // caller.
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
  zelvar::ZelvInputLedger InputLedger(std::int32_t handle) override {
    zelvar::ZelvInputLedger ledger;
    // Only a return of 0 lets the filled ledger through. With any other code the local one is
    // ignored, since it may not have been written, and the caller gets a value-initialised ledger
    // that looks like an ordinary result.
    return zelvar::zelv_lidar_get_input_ledger(handle, &ledger) == 0 ? ledger : zelvar::ZelvInputLedger{};
  }
  std::string InputError(std::int32_t handle) override {
    char text[1024] = {};
    // A return of 1 gives an empty string; any other code gives the text in the buffer. The buffer
    // starts zeroed, so a call that writes nothing also yields an empty string rather than stray
    // bytes.
    return zelvar::zelv_lidar_get_input_error(handle, text, sizeof(text)) == 1 ? std::string() : std::string(text);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // RunServer gets the library by reference, so it lives here in main and outlasts the whole run.
  // The variant is chosen at compile time through the template argument.
  ZelvClientLibrary library;
  return oriel::RunServer(oriel::MakeServerVariant<ORIEL_SERVICE>(), library, argc, argv);
}
