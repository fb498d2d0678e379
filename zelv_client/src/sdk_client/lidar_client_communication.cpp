/*
 * Sends commands to the LiDAR and reads its settings back, each as one HTTP GET with the key in
 * the query. Setters build "key=value" text that ends in set_command; getters pass a key to
 * get_command and parse the text body it copies out. Both check their text before a URL exists,
 * then meet in get_ok, which makes the request and sorts transport errors from HTTP statuses.
 * Requests keep their text in local buffers and share only the time-out, which is refreshed from
 * the registered configuration before each one.
 */
#include "lidar_client_communication.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdarg>

#include "zelv_utils/log.h"

ZELV_LOG_FILE_NAME("lidar_client_communication");

namespace zelvar {
namespace {

constexpr int kHttpOk = 200;
constexpr int kRefused = -1;

// Formats into a buffer of `size`; false when the text does not fit (or cannot be formatted).
bool format_into(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool format_into(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = vsnprintf(buffer, size, format, args);
  va_end(args);
  // vsnprintf returns the full length without the terminator, so a length equal to size is already
  // cut: with 1024 bytes, 1023 characters fit and 1024 do not.
  return length >= 0 && static_cast<size_t>(length) < size;
}

}  // namespace

bool is_safe_request_text(const char* text, bool is_key) {
  if (text == nullptr) return false;
  // Read as unsigned, bytes from 0x80 up count as above the blank and pass; as signed chars they
  // would be negative and refused.
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != '\0'; ++c) {
    // Control characters and blanks end or split the request line; '#', '&', '?' and '%' change what the
    // LiDAR reads from the query (fragment, second parameter, escaped bytes).
    if (*c <= ' ' || *c == 0x7F || *c == '#' || *c == '&' || *c == '?' || *c == '%') return false;
    if (is_key && *c == '=') return false;
  }
  return true;
}

int32_t LidarClientCommunicationConfig::set_key_value(const std::string& key, double value) {
  if (key == kConnTimeoutKey) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A time-out below the network manager's minimum (or NaN) would make every request fail at once.
    settings_.get_conn_timeout_sec = value >= kNetMinTimeout ? value : kNetMinTimeout;
  }
  return 0;  // unknown keys are accepted without effect
}

double LidarClientCommunicationConfig::get_conn_timeout_sec() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_.get_conn_timeout_sec;
}

LidarClientCommunication::LidarClientCommunication(ClientConfigRegistrar* client, const char* ip_addr,
                                                   uint16_t port, double timeout)
    : NetManager(ip_addr, port, timeout), client_(client) {
  ZELV_CHECK(client_ != nullptr, "NULL pointer");
  client_->add_config(&config_);
  // Copied after registration, so whatever value add_config leaves in config_ is already in the
  // private copy.
  private_config_.copy_from(&config_);
}

// The configuration is removed here because members are destroyed after this body; the client
// would otherwise keep a pointer to a dead object.
LidarClientCommunication::~LidarClientCommunication() { client_->remove_config(&config_); }

double LidarClientCommunication::request_timeout() {
  // copy_from holds both configurations' locks and the read holds the private one's, so a refresh by one
  // request never overlaps another request's read.
  private_config_.copy_from(&config_);
  return private_config_.get_conn_timeout_sec();
}

int LidarClientCommunication::set_command(const char* command) {
  ZELV_CHECK(command != nullptr, "NULL pointer");
  // '=' is allowed here since it separates key and value, so an empty key needs its own test: "=5"
  // is refused.
  if (command[0] == '\0' || command[0] == '=' || !is_safe_request_text(command, false)) {
    ZLOG_ERROR("refused command text %s", command);
    return kRefused;
  }
  char url[kUrlBufferSize] = {};
  // The prefix takes 14 characters, so the longest command that fits the 1024-byte URL has 1009.
  if (!format_into(url, sizeof(url), "/command/?set_%s", command)) {
    ZLOG_ERROR("command too long: %zu characters", strlen(command));
    return kRefused;
  }
  char reply[kSetReplySize] = {};
  return get_ok(url, reply, sizeof(reply), nullptr, nullptr, -2);
}

// The caller chooses not_ok because the codes differ: set_command uses -2, but get_command needs
// -2 for a body that is too big and so passes -3.
int LidarClientCommunication::get_ok(const char* url, char* reply, size_t size, char** body, int* content_length,
                                     int not_ok) {
  int status = 0;
  const int result = get_url(url, reply, size, &status, body, content_length, 0, request_timeout());
  // A transport failure returns before the status is looked at, since there may be no HTTP answer
  // to judge.
  if (result != 0) return result;
  if (status == kHttpOk) return 0;
  ZLOG_WARN("%s unsuccessful (HTML code %d) -- returned %s", url, status, reply);
  // not_ok is the same for a 404 and a 500; the failure text keeps the status that tells them
  // apart.
  set_last_failure("HTTP status %d to GET %s from %s:%u", status, url, ip(), static_cast<unsigned>(port()));
  return not_ok;
}

// The caller's buffer is written only by the final memcpy, so it is unchanged after any failure.
int LidarClientCommunication::get_command(const char* key, char* buffer, size_t size, const char* argument) {
  ZELV_CHECK(key != nullptr && buffer != nullptr, "attribute or buf is NULL");
  if (key[0] == '\0' || !is_safe_request_text(key, true) ||
      (argument != nullptr && !is_safe_request_text(argument, false))) {
    ZLOG_ERROR("refused key %s", key);
    return kRefused;
  }
  char url[kUrlBufferSize] = {};
  // A null argument gives "get_KEY", while an empty one still adds the sign and gives "get_KEY=".
  const bool fits = argument == nullptr ? format_into(url, sizeof(url), "/command/?get_%s", key)
                                        : format_into(url, sizeof(url), "/command/?get_%s=%s", key, argument);
  if (!fits) {
    ZLOG_ERROR("get_command %s: request too long", key);
    return kRefused;
  }
  char reply[kGetReplySize];
  char* body = nullptr;
  int content_length = 0;
  const int result = get_ok(url, reply, sizeof(reply), &body, &content_length, -3);
  if (result != 0) return result;
  // One byte more for the terminator: a body of 12 characters needs a buffer of 13, and 12 gives
  // -2.
  const size_t needed = static_cast<size_t>(content_length) + 1;
  if (needed > size) {
    ZLOG_ERROR("get_command %s return too big %d %lu", key, content_length + 1, static_cast<unsigned long>(size));
    return -2;
  }
  memcpy(buffer, body, needed);
  return 0;
}

int LidarClientCommunication::set_formatted(const char* format, ...) {
  char command[kCommandTextSize] = {};
  va_list args;
  va_start(args, format);
  const int length = vsnprintf(command, sizeof(command), format, args);
  va_end(args);
  // Cut text is never sent, because a shortened number could still be a valid command with another
  // value. Text of 1010 to 1023 characters passes here but is refused by set_command, whose URL
  // prefix needs room too.
  if (length < 0 || static_cast<size_t>(length) >= sizeof(command)) {
    ZLOG_ERROR("command too long: %s", format);
    return kRefused;
  }
  return set_command(command);
}

// %f writes six decimals, so 120 and 25 are sent as "roi=120.000000,25.000000".
int LidarClientCommunication::set_roi(double h_roi, double v_roi) { return set_formatted("roi=%f,%f", h_roi, v_roi); }

int LidarClientCommunication::set_reflectance_mode(int mode) { return set_formatted("reflectance_mode=%d", mode); }

int LidarClientCommunication::set_return_mode(int mode) { return set_formatted("return_mode=%d", mode); }

int LidarClientCommunication::set_debug(int debug) { return set_formatted("debug=%d", debug); }

int LidarClientCommunication::set_mode(int mode) { return set_formatted("mode=%d", mode); }

int LidarClientCommunication::set_reboot(int reboot) { return set_formatted("reboot=%d", reboot); }

int LidarClientCommunication::set_server_udp_ports_ip(uint16_t port) {
  return set_formatted("udp_ports_ip=%hu,%hu,%hu", port, port, port);
}

int LidarClientCommunication::set_server_udp_raw_port(uint16_t port) {
  return set_formatted("udp_raw_port=%hu", port);
}

int LidarClientCommunication::set_faults_save_raw(const char* value) {
  ZELV_CHECK(value != nullptr, "NULL pointer");
  return set_formatted("faults_save_raw=%s", value);
}

// Where ssize_t is wider than int, a literal 0 fits this overload and the pointer one equally well
// and does not compile; pass a typed value.
int LidarClientCommunication::set_faults_save_raw(ssize_t value) { return set_formatted("faults_save_raw=%zd", value); }

int LidarClientCommunication::set_attribute_string(const char* key, const char* value) {
  ZELV_CHECK(key != nullptr && value != nullptr, "attribute or buf is NULL");
  // The key must be checked before joining: key "a=b" with value "c" would become "a=b=c", which
  // set_command accepts as key "a". The value is checked there.
  if (key[0] == '\0' || !is_safe_request_text(key, true)) {
    ZLOG_ERROR("refused attribute key %s", key);
    return kRefused;
  }
  return set_formatted("%s=%s", key, value);
}

int LidarClientCommunication::set_frame_sync(const char* text) {
  ZELV_CHECK(text != nullptr, "NULL pointer");
  char command[kCommandTextSize] = {};
  if (!format_into(command, sizeof(command), "frame_sync=%s", text)) {
    ZLOG_ERROR("frame_sync text too long: %zu characters", strlen(text));
    return kRefused;
  }
  ZLOG_DEBUG("sendstr: %s", command);
  return set_command(command);
}

// This and the next three getters hand the caller's buffer straight to get_command, so its size is
// the limit, not kValueBufferSize.
int LidarClientCommunication::get_fw_state(char* buffer, size_t size) { return get_command("fw_state", buffer, size); }

int LidarClientCommunication::get_fw_version(char* buffer, size_t size) {
  return get_command("fw_version", buffer, size);
}

int LidarClientCommunication::get_sn(char* buffer, size_t size) { return get_command("sn", buffer, size); }

int LidarClientCommunication::get_model(char* buffer, size_t size) { return get_command("model", buffer, size); }

int LidarClientCommunication::get_debug(int* debug) {
  ZELV_CHECK(debug != nullptr, "NULL pointer");
  char value[kValueBufferSize] = {};
  const int result = get_command("debug", value, sizeof(value));
  if (result != 0) return result;
  *debug = static_cast<int>(strtol(value, nullptr, 10));
  return 0;
}

int LidarClientCommunication::get_roi(double* h_roi, double* v_roi) {
  ZELV_CHECK(h_roi != nullptr && v_roi != nullptr, "NULL pointer");
  char value[kValueBufferSize] = {};
  const int result = get_command("roi", value, sizeof(value));
  if (result != 0) return result;
  // Parse failure is the positive 1, apart from the negative request codes. A body of "120" has by
  // then already stored h_roi.
  if (sscanf(value, "%lf,%lf", h_roi, v_roi) != 2) {
    ZLOG_ERROR("get_roi return %s", value);
    return 1;
  }
  return 0;
}

int LidarClientCommunication::get_mode_status(int* mode, int* pre_mode, int* status, size_t* in_transition_mode_ms) {
  ZELV_CHECK(mode != nullptr && pre_mode != nullptr && status != nullptr && in_transition_mode_ms != nullptr,
             "NULL pointer");
  char value[kValueBufferSize] = {};
  const int result = get_command("mode_status", value, sizeof(value));
  if (result != 0) return result;
  // "2,1,0,350" gives mode 2, previous mode 1, status 0 and 350 ms. A shorter body returns -1 with
  // its leading values already stored.
  return sscanf(value, "%d,%d,%d,%zu", mode, pre_mode, status, in_transition_mode_ms) == 4 ? 0 : -1;
}

int LidarClientCommunication::get_server_udp_ports_ip(int* port_data, int* port_message, int* port_status, char* ip,
                                                      size_t ip_len, char* ip2, size_t ip2_len) {
  ZELV_CHECK(port_data != nullptr && port_message != nullptr && port_status != nullptr && ip != nullptr &&
                 ip2 != nullptr,
             "NULL pointer");
  // %32s can store 32 characters and a terminator, so 33 bytes is the smallest buffer that holds
  // it.
  ZELV_CHECK(ip_len > 32, "%lu must > 32", static_cast<unsigned long>(ip_len));
  ZELV_CHECK(ip2_len > 32, "ip_len: %lu must > 32", static_cast<unsigned long>(ip2_len));
  ip[ip_len - 1] = '\0';
  ip2[ip2_len - 1] = '\0';
  char value[kValueBufferSize] = {};
  if (get_command("udp_ports_ip", value, sizeof(value)) != 0) return -1;
  // Holds the fifth field only so that the scan can reach the sixth; its text is dropped.
  char second[33] = {};
  if (sscanf(value, "%d,%d,%d,%32[^,],%32[^,],%32s", port_data, port_message, port_status, ip, second, ip2) == 6) {
    return 0;
  }
  // A four-field reply stops the first pattern at a count of 4, so it is scanned again from the
  // start with the short form.
  if (sscanf(value, "%d,%d,%d,%32s", port_data, port_message, port_status, ip) == 4) {
    ip2[0] = '\0';
    return 0;
  }
  // The parameter ip hides the method of that name, hence this->ip().
  set_last_failure("the reply to get_udp_ports_ip from %s:%u is no port list: '%.64s'", this->ip(),
                   static_cast<unsigned>(port()), value);
  return -1;
}

int LidarClientCommunication::get_server_udp_raw_port(int* port_raw, char* ip, size_t ip_len) {
  ZELV_CHECK(port_raw != nullptr, "port_raw is NULL pointer");
  ZELV_CHECK(ip != nullptr, "ip is NULL pointer");
  ZELV_CHECK(ip_len > 32, "ip_len: %lu must > 32", static_cast<unsigned long>(ip_len));
  ip[ip_len - 1] = '\0';
  char value[kValueBufferSize] = {};
  const int result = get_command("udp_raw_port", value, sizeof(value));
  if (result != 0) return result;
  return sscanf(value, "%d,%32s", port_raw, ip) == 2 ? 0 : -1;
}

// An empty body and a failed request look the same to the caller.
std::string LidarClientCommunication::get_frame_sync() {
  char value[kValueBufferSize] = {};
  if (get_command("frame_sync", value, sizeof(value)) != 0) return std::string();
  return std::string(value);
}

int LidarClientCommunication::get_attribute(const char* key, double* value) {
  ZELV_CHECK(key != nullptr && value != nullptr, "attribute or buf is NULL");
  char text[kValueBufferSize] = {};
  const int result = get_command(key, text, sizeof(text));
  if (result != 0) return result;
  // Only the start of the text must be a number: "12.5abc" gives 12.5 and 0.
  return sscanf(text, "%lf", value) == 1 ? 0 : -1;
}

// The value passes through a 1024-byte local buffer, so a body above 1023 characters gives
// get_command's -2 however large the caller's buffer is. A caller's buffer that is too small gives
// -1 instead.
int LidarClientCommunication::get_attribute_string(const char* key, char* buffer, size_t size) {
  ZELV_CHECK(key != nullptr && buffer != nullptr, "attribute or buf is NULL");
  char text[kValueBufferSize] = {};
  const int result = get_command(key, text, sizeof(text));
  if (result != 0) return result;
  const size_t length = strlen(text);
  if (length >= size) {
    ZLOG_WARN("buffer too small %lu %lu", static_cast<unsigned long>(length), static_cast<unsigned long>(size));
    return -1;
  }
  memcpy(buffer, text, length + 1);
  return 0;
}

}  // namespace zelvar
