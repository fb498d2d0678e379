// Command channel to a Zelvar LiDAR: every read is one "GET /command/?get_KEY" and every change one
// "GET /command/?set_KEY=VALUE" on a fresh connection to the LiDAR's HTTP command port, with the time-out of
// the module configuration "LidarClient_Communication".
//
// Thread contract: any operation may run on several threads at once (the application's calls and the reading
// stage); each request has its own connection and buffers.
// Results: 0 success; a get_url or get_connection code (negative) passes through unchanged; -1 for a key,
// value or argument that would change the request line (control characters, blanks, '#', '&', '?', '%', and
// '=' in a key) or that makes the request longer than 1023 characters: nothing is sent then.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "client_config_registrar.h"
#include "zelv_utils/config.h"
#include "zelv_utils/net_manager.h"

namespace zelvar {

// Settings of the command channel, module "LidarClient_Communication".
class LidarClientCommunicationConfig : public Config {
 public:
  static constexpr const char* kModuleName = "LidarClient_Communication";
  static constexpr const char* kConnTimeoutKey = "get_conn_timeout_sec";
  static constexpr double kDefaultConnTimeoutSec = 0.5;

  struct Settings {
    double get_conn_timeout_sec;  // seconds: connect wait and receive time-out of every request
  };

  LidarClientCommunicationConfig() : settings_{kDefaultConnTimeoutSec} {}

  const char* get_type() const override { return kModuleName; }
  using Config::set_key_value;
  // Stores get_conn_timeout_sec (at least 0.001); every key, known or not, is answered with 0.
  int32_t set_key_value(const std::string& key, double value) override;
  void* get_data() override { return &settings_; }
  size_t get_data_size() const override { return sizeof(settings_); }

  double get_conn_timeout_sec() const;

 private:
  Settings settings_;  // guarded by mutex_
};

class LidarClientCommunication : public NetManager {
 public:
  static constexpr size_t kUrlBufferSize = 1024;
  static constexpr size_t kCommandTextSize = 1024;
  static constexpr size_t kSetReplySize = 1024;
  static constexpr size_t kGetReplySize = 4096;
  static constexpr size_t kValueBufferSize = 1024;

  // client registers the configuration and must outlive the channel; ip_addr as for NetManager.
  LidarClientCommunication(ClientConfigRegistrar* client, const char* ip_addr, uint16_t port, double timeout);
  ~LidarClientCommunication();
  LidarClientCommunication(const LidarClientCommunication&) = delete;
  LidarClientCommunication& operator=(const LidarClientCommunication&) = delete;

  // "key=value": 0; -2 for an HTTP status other than 200; -1 refused text; else get_url's result.
  int set_command(const char* command);
  // 0 with the body and its terminator in buffer; -2 body does not fit; -3 HTTP status not 200; -1 refused
  // key or argument; else get_url's result. With an argument the request is "get_KEY=ARG".
  int get_command(const char* key, char* buffer, size_t size, const char* argument = nullptr);

  int set_roi(double h_roi, double v_roi);
  int set_reflectance_mode(int mode);
  int set_return_mode(int mode);
  int set_debug(int debug);
  int set_mode(int mode);
  int set_reboot(int reboot);
  // The one port is sent as data, message and status port.
  int set_server_udp_ports_ip(uint16_t port);
  // 65535 stops the LiDAR's raw-data sender.
  int set_server_udp_raw_port(uint16_t port);
  int set_faults_save_raw(const char* value);
  int set_faults_save_raw(ssize_t value);
  int set_attribute_string(const char* key, const char* value);
  int set_frame_sync(const char* text);

  int get_fw_state(char* buffer, size_t size);
  int get_fw_version(char* buffer, size_t size);
  int get_sn(char* buffer, size_t size);
  int get_model(char* buffer, size_t size);
  // 0 with the body's leading decimal number (0 when it holds none); else get_command's result.
  int get_debug(int* debug);
  // 0; 1 when the body is not two comma-separated numbers; else get_command's result.
  int get_roi(double* h_roi, double* v_roi);
  // 0 when all four are read, -1 when not; else get_command's result.
  int get_mode_status(int* mode, int* pre_mode, int* status, size_t* in_transition_mode_ms);
  // "data,message,status,ip,second,ip2" or "data,message,status,ip" (ip2 then empty); ip_len and ip2_len
  // above 32. 0 when either form is read; -1 otherwise, including every failure of the request.
  int get_server_udp_ports_ip(int* port_data, int* port_message, int* port_status, char* ip, size_t ip_len,
                              char* ip2, size_t ip2_len);
  // "port,ip"; ip_len above 32. 0 when both are read, -1 when not; else get_command's result.
  int get_server_udp_raw_port(int* port_raw, char* ip, size_t ip_len);
  // The body, or an empty text on any failure.
  std::string get_frame_sync();
  // The time-out the next request uses (the configuration refreshed first), seconds.
  double request_timeout();
  // 0 when the body reads as a number; -1 when not; else get_command's result.
  int get_attribute(const char* key, double* value);
  // 0 with the text copied; -1 when it does not fit; else get_command's result.
  int get_attribute_string(const char* key, char* buffer, size_t size);

 private:
  int set_formatted(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // GET of `url` with request_timeout(), the reply in reply[0, size). 0 for HTTP status 200 (*body and
  // *content_length, which may be null, as get_url gives them); `not_ok` for another status (logged); else
  // get_url's result.
  int get_ok(const char* url, char* reply, size_t size, char** body, int* content_length, int not_ok);

  LidarClientCommunicationConfig config_;          // registered with the client
  LidarClientCommunicationConfig private_config_;  // the copy requests read
  ClientConfigRegistrar* client_;                  // not owned
};

// True when `text` may stand in a request line: no control characters, blanks, '#', '&', '?' or '%' (and no
// '=' when it is a key).
bool is_safe_request_text(const char* text, bool is_key);

}  // namespace zelvar
