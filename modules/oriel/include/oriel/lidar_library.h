// The Zelvar client library's public functions that the server calls, as an interface: the program binds it
// to the library (main.cpp); tests bind it to a stand-in that plays packets through the callbacks.
#pragma once

#include <cstdint>
#include <string>

#include "zelvar/zelv_client_types.h"

namespace oriel {

class LidarLibrary {
 public:
  virtual ~LidarLibrary() = default;

  virtual const char* ApiVersion() = 0;
  virtual const char* ApiBuildTag() = 0;
  virtual const char* ApiBuildTime() = 0;
  virtual void SetLogLevel(std::int32_t level) = 0;

  // A handle above 0, or a value below 1 when the LiDAR cannot be opened.
  virtual std::int32_t OpenLive(const char* name, const char* lidar_ip, std::uint16_t port, std::int32_t protocol,
                                std::uint16_t udp_port) = 0;
  virtual std::int32_t OpenPcap(const char* name, const zelvar::ZelvInputParam* param) = 0;

  // 0 on success.
  virtual std::int32_t SetCallbacks(std::int32_t handle, zelvar::ZelvMessageCallback message,
                                    zelvar::ZelvDataPacketCallback data, zelvar::ZelvStatusPacketCallback status,
                                    zelvar::ZelvHostTimeCallback host_time, void* context) = 0;
  virtual std::int32_t Start(std::int32_t handle) = 0;
  virtual std::int32_t Stop(std::int32_t handle) = 0;
  // What became of every datagram (packet of a stream) the input read since the open: delivered, or why not
  // (all zero when the handle is unknown).
  virtual zelvar::ZelvInputLedger InputLedger(std::int32_t handle) = 0;
  // Why the input could not be read, or why a replay stopped before the end of its file: the library's reason with
  // the file or the address and port ("" when there is none or the handle is unknown).
  virtual std::string InputError(std::int32_t handle) = 0;
  virtual std::int32_t Close(std::int32_t handle) = 0;
};

// Protocol argument of OpenLive for UDP packets.
inline constexpr std::int32_t kLiveProtocolUdp = 4;

}  // namespace oriel
