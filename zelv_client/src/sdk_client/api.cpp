// The API's open functions: each validates its source, creates a client and registers it under its handle.
#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "handle_registry.h"
#include "zelv_lidar_client.h"
#include "zelv_utils/log.h"
#include "zelv_utils/net_manager.h"
#include "zelv_utils/utils.h"
#include "zelvar/zelv_lidar_api.h"

ZELV_LOG_FILE_NAME("api");

namespace zelvar {

namespace {

// A bare dotted IPv4 address of at most 15 characters ("ip:port" and host names are refused).
bool is_bare_ipv4(const char* text) {
  if (std::strlen(text) > ZelvInputParam::kLidarIpSize - 1) return false;
  uint32_t address = 0;
  return zelv_inet_pton(text, &address) == 1;
}

int register_client(std::shared_ptr<ZelvLidarClient> client) {
  return HandleRegistry::instance().add_lidar(std::move(client));
}

}  // namespace

int zelv_lidar_open_live(const char* name, const char* lidar_ip, uint16_t port, int32_t protocol,
                         uint16_t udp_port) {
  ZELV_CHECK(name, "NULL pointer");
  ZELV_CHECK(lidar_ip, "NULL pointer");
  bool use_tcp = false;
  switch (protocol) {
    case kZelvProtocolRawTcp:
      ZLOG_INFO("raw_tcp not supported, force to use pcs_tcp");
      use_tcp = true;
      break;
    case kZelvProtocolRawUdp:
      ZLOG_FATAL("NOT IMPLEMENTED%s", "");
      std::abort();
    case kZelvProtocolPcsTcp:
      use_tcp = true;
      break;
    case kZelvProtocolPcsUdp:
      use_tcp = false;
      break;
    default:
      ZLOG_FATAL("invalid protocol %d", protocol);
      std::abort();
  }
  // Checked here, before any thread uses the address: a bad one would otherwise end the process in a
  // receive thread.
  if (!is_bare_ipv4(lidar_ip)) {
    ZLOG_ERROR("%s invalid lidar address %s", name, lidar_ip);
    return -1;
  }
  return register_client(std::make_shared<ZelvLidarClient>(name, lidar_ip, port, use_tcp, udp_port));
}

int zelv_lidar_open_file(const char* name, const char* filename, bool raw_format, int32_t play_rate,
                         int32_t play_round, uint64_t skip) {
  ZELV_CHECK(name, "NULL pointer");
  ZELV_CHECK(filename, "NULL pointer");
  if (std::strlen(filename) > ZelvInputParam::kFileNameSize - 1) {
    ZLOG_ERROR("%s file name too long: %s", name, filename);
    return -1;
  }
  const int fd = open_file(filename, O_RDONLY, 0);
  if (fd < 0) return -1;  // open_file has logged why
  close_fd(fd);
  if (raw_format) ZLOG_WARN("zelv_raw file not supported, force to use zelv_pc file");
  return register_client(std::make_shared<ZelvLidarClient>(name, filename, play_rate, play_round, skip));
}

int zelv_lidar_open_pcap(const char* name, const ZelvInputParam* param) {
  ZELV_CHECK(name, "NULL pointer");
  ZELV_CHECK(param, "NULL pointer");
  const ZelvInputParam record = *param;  // the copy terminates both texts
  switch (record.source) {
    case kZelvSourcePcap:
      // The capture filter is built from this address.
      if (!is_bare_ipv4(record.lidar_ip)) {
        ZLOG_ERROR("%s invalid lidar address %s", name, record.lidar_ip);
        return -1;
      }
      break;
    case kZelvSourceFile:
      break;
    case kZelvSourceTcp:
    case kZelvSourceUdp:
      ZLOG_ERROR("%s source %u is a live lidar: open it with zelv_lidar_open_live", name, record.source);
      return -1;
    default:
      ZLOG_ERROR("%s invalid source %u", name, record.source);
      return -1;
  }
  return register_client(std::make_shared<ZelvLidarClient>(name, record));
}

}  // namespace zelvar
