// The API's handle registry, version texts, logging functions, handle functions and the log download.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "handle_registry.h"
#include "zelv_lidar_client.h"
#include "zelv_utils/log.h"
#include "zelv_utils/net_manager.h"
#include "zelv_utils/utils.h"
#include "zelvar/zelv_lidar_api.h"

// The handle functions turn an integer into a client: they look it up in the single registry, hold
// a shared reference for the length of the call and pass the arguments on. One mutex guards the
// registry's map and counters, and a lookup releases it before the client is called. A client is
// stopped first and closed afterwards, because closing checks that it is back in STATE_INIT. The
// log download uses no handle: it takes an address, fetches a fixed list of logs over one HTTP
// connection each, writes the bodies to files and ends at the first failure.
ZELV_LOG_FILE_NAME("api_common");

namespace zelvar {

// The callback is passed on without a cast to set_logs and set_log_callback, so a change to its
// parameters stops the build here with a clear message.
static_assert(std::is_same<ZelvLogCallback, void (*)(void*, int32_t, const char*, const char*, const char*)>::value,
              "the public log callback type is the logger's");

// ---- registry ----

HandleRegistry& HandleRegistry::instance() {
  static HandleRegistry* registry = new HandleRegistry();  // lives until exit; never destroyed under a late call
  return *registry;
}

// Neither remove() nor remove_all() lowers the counter, so closing a client does not free its
// number for the next one.
int32_t HandleRegistry::next_handle() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ++last_handle_;
}

// Takes over the caller's reference and files it under the handle the client already carries.
// Handles must be unique: a second client with the same handle would replace the first in the map,
// yet still raise total_added_.
int32_t HandleRegistry::add_lidar(ClientRef client) {
  ZelvLidarBase* l = client.get();
  ZELV_CHECK(l, "lidar cannot be NULL");
  // Read before the lock is taken and before client is moved into the map; after the move, client
  // is empty.
  const int32_t handle = l->get_handle();
  std::lock_guard<std::mutex> lock(mutex_);
  clients_[handle] = std::move(client);
  total_added_ += 1;
  // Logged under the mutex so that both numbers belong to the same moment. If three clients were
  // added and one of them has been removed, the line shows total=3 and total_active=2.
  ZLOG_INFO("add lidar %d (total=%u total_active=%u)", handle, total_added_, static_cast<unsigned>(clients_.size()));
  return handle;
}

HandleRegistry::ClientRef HandleRegistry::find(int32_t handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = clients_.find(handle);
  return it == clients_.end() ? nullptr : it->second;
}

// Moves the reference out before erasing the entry, so a client's destructor cannot run while the
// mutex is held. An unknown handle gives an empty reference, which is how a second close of the
// same handle is noticed.
HandleRegistry::ClientRef HandleRegistry::remove(int32_t handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = clients_.find(handle);
  if (it == clients_.end()) return nullptr;
  ClientRef client = std::move(it->second);
  clients_.erase(it);
  return client;
}

// Copies the entries with their references, so a caller can loop without the mutex and the clients
// stay alive even if they are closed meanwhile. Clients added later are not in the copy.
std::vector<HandleRegistry::Entry> HandleRegistry::snapshot() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<Entry>(clients_.begin(), clients_.end());
}

// The copy and the clear happen under one lock, so a client is handed either to this caller or to
// a concurrent remove(), not to both. The copied references keep the clients alive through
// clear(), so none is destroyed under the mutex.
std::vector<HandleRegistry::Entry> HandleRegistry::remove_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Entry> entries(clients_.begin(), clients_.end());
  clients_.clear();
  return entries;
}

size_t HandleRegistry::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return clients_.size();
}

uint32_t HandleRegistry::total_added() {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_added_;
}

namespace {

// The client of a handle; the reference keeps it alive for the call even if another thread closes it.
HandleRegistry::ClientRef lookup(int32_t handle) { return HandleRegistry::instance().find(handle); }

// Destroys a removed client, which must be stopped.
void destroy_client(int32_t handle, HandleRegistry::ClientRef client) {
  // The state is read once, so the value tested is also the one reported. Both conditions must
  // hold, since a client that is in STATE_INIT but still running is not stopped either.
  const int s = client->get_state();
  if (s != STATE_INIT || client->is_running()) {
    condition_check_failed(kZelvLogFile, __LINE__, "s == STATE_INIT", "%s stop lidar %d bad state = %d",
                           client->get_name(), handle, s);
  }
  ZLOG_INFO("remove lidar %d", handle);
  client.reset();  // destroyed here unless a call on another thread still uses it; then when that call returns
}

}  // namespace

// ---- versions ----

const char* zelv_api_version() { return "3.0.10.20231012115743"; }
const char* zelv_api_build_tag() { return "release-client-sdk-3.0.10-arm"; }
const char* zelv_api_build_time() { return "11:36:50 Mar 10 2024"; }

// ---- logging ----

void zelv_lidar_setup_sig_handler() { ZelvLog::setup_sig_handler(); }

void zelv_lidar_set_logs(int32_t out_fd, int32_t err_fd, const char* first_log_name, uint32_t first_count,
                         uint64_t first_max_size, ZelvLogCallback callback, void* context, const char* second_log_name,
                         uint32_t second_count, uint64_t second_max_size, bool use_async) {
  // The argument order differs from the public function: here the callback and its context come
  // after both logs' settings instead of between them.
  set_logs(out_fd, err_fd, first_log_name, first_count, first_max_size, second_log_name, second_count,
           second_max_size, callback, context, use_async);
  // Written after set_logs so that the version lines go to the outputs just configured.
  ZLOG_ALWAYS(kLogInfo, "LIDAR SDK version is %s", zelv_api_version());
  ZLOG_ALWAYS(kLogInfo, "LIDAR SDK build tag is %s", zelv_api_build_tag());
  ZLOG_ALWAYS(kLogInfo, "LIDAR SDK build time is %s", zelv_api_build_time());
}

void zelv_lidar_set_log_level(int32_t level) {
  // Must come before set_log_level, or both numbers would show the new level.
  ZLOG_ALWAYS(kLogInfo, "log level change from %d to %d", get_log_level(), level);
  set_log_level(level);
}

void zelv_lidar_set_log_callback(ZelvLogCallback callback, void* context) {
  ZelvLog::set_log_callback(callback, context);
}

// ---- handle functions ----

ZelvLidarBase* zelv_lidar_get_lidar(int32_t handle) { return lookup(handle).get(); }

// Sets the pattern for the handle functions that follow: check pointers, look up the handle,
// return 1 if it is unknown, otherwise return the client's own result. The exceptions are
// zelv_lidar_get_value_c and the version, serial number and model getters, which return -1 for an
// unknown handle, and zelv_lidar_get_ring_id, which returns 0.
int zelv_lidar_set_mode(int32_t handle, int32_t mode, int32_t* mode_before_change, int32_t* status_before_change) {
  ZELV_CHECK(mode_before_change, "NULL pointer");
  const auto client = lookup(handle);
  if (!client) return 1;
  return client->set_mode(mode, mode_before_change, status_before_change);
}

int zelv_lidar_get_mode_status(int32_t handle, int32_t* mode, int32_t* pre_mode, int32_t* status,
                               size_t* in_transition_mode_ms) {
  ZELV_CHECK(mode, "NULL pointer");
  ZELV_CHECK(pre_mode, "NULL pointer");
  ZELV_CHECK(status, "NULL pointer");
  ZELV_CHECK(in_transition_mode_ms, "NULL pointer");
  const auto client = lookup(handle);
  if (!client) return 1;
  return client->get_mode_status(mode, pre_mode, status, in_transition_mode_ms);
}

// Tries the attribute as a number first and asks for a text only if the client does not know it as
// one. A number is printed with six decimals, so 2.5 becomes "2.500000".
int zelv_lidar_get_attribute_string(int32_t handle, const char* attribute, char* buf, size_t buf_size) {
  ZELV_CHECK(attribute, "NULL pointer");
  ZELV_CHECK(buf, "NULL pointer");
  ZELV_CHECK(buf_size, "buf_size");
  const auto client = lookup(handle);
  if (!client) return 1;
  double value = 0.0;
  if (client->get_attribute(attribute, &value) != 0) return client->get_attribute_string(attribute, buf, buf_size);
  const int length = std::snprintf(buf, buf_size, "%lf", value);
  // snprintf returns the length it needed without the terminator, so equality already means the
  // text was cut. "2.500000" has 8 characters and needs a buf_size of 9; with 8 the buffer is
  // emptied and -1 returned, so that a shortened number is not taken for a real one.
  if (length >= 0 && static_cast<size_t>(length) < buf_size) return 0;
  ZLOG_ERROR("buffer overflow");
  buf[0] = '\0';
  return -1;
}

int zelv_lidar_set_attribute_string(int32_t handle, const char* attribute, const char* buf) {
  ZELV_CHECK(attribute, "NULL pointer");
  ZELV_CHECK(buf, "NULL pointer");
  const auto client = lookup(handle);
  if (!client) return 1;
  return client->set_attribute_string(attribute, buf);
}

int zelv_lidar_get_value_a(int32_t handle, uint32_t key, uint32_t* value) {
  ZELV_CHECK(value, "NULL pointer");
  const auto client = lookup(handle);
  return client ? client->get_value_a(key, value) : 1;
}

int zelv_lidar_get_value_b(int32_t handle, uint32_t key, uint32_t* value) {
  ZELV_CHECK(value, "NULL pointer");
  const auto client = lookup(handle);
  return client ? client->get_value_b(key, value) : 1;
}

int zelv_lidar_set_value_a(int32_t handle, uint32_t key, uint32_t value) {
  const auto client = lookup(handle);
  return client ? client->set_value_a(key, value) : 1;
}

int zelv_lidar_set_value_b(int32_t handle, uint32_t key, uint32_t value) {
  const auto client = lookup(handle);
  return client ? client->set_value_b(key, value) : 1;
}

int zelv_lidar_get_value_c(int32_t handle, uint64_t key, void* value) {
  const auto client = lookup(handle);
  return client ? client->get_value_c(key, value) : -1;
}

int zelv_lidar_set_callbacks(int32_t handle, ZelvMessageCallback message_callback, ZelvDataPacketCallback data_callback,
                             ZelvStatusPacketCallback status_callback, ZelvHostTimeCallback host_time_callback,
                             void* context) {
  const auto client = lookup(handle);
  if (!client) return 1;
  client->set_callbacks(message_callback, data_callback, status_callback, host_time_callback, context);
  return 0;
}

int zelv_lidar_set_recorder_callback(int32_t handle, int32_t type, ZelvRecorderCallback callback, void* context) {
  const auto client = lookup(handle);
  if (!client) return 1;
  return client->set_recorder_callback(type, callback, context);
}

int zelv_lidar_set_model_yaml(int32_t handle, const char* lidar_model, const char* yaml_filename) {
  ZELV_CHECK(lidar_model, "NULL pointer");
  ZELV_CHECK(yaml_filename, "yaml_filename");
  const auto client = lookup(handle);
  return client ? client->set_model_yaml(lidar_model, yaml_filename) : 1;
}

int zelv_lidar_set_config_name_value(int32_t handle, const char* name, const char* value) {
  ZELV_CHECK(name, "NULL pointer");
  ZELV_CHECK(value, "NULL pointer");
  const auto client = lookup(handle);
  return client ? client->set_config_name_value(name, value) : 1;
}

int zelv_lidar_set_reflectance_mode(int32_t handle, int32_t mode) {
  const auto client = lookup(handle);
  return client ? client->set_reflectance_mode(mode) : 1;
}

int zelv_lidar_set_return_mode(int32_t handle, int32_t mode) {
  const auto client = lookup(handle);
  return client ? client->set_return_mode(mode) : 1;
}

int zelv_lidar_set_roi(int32_t handle, double h_roi, double v_roi) {
  const auto client = lookup(handle);
  return client ? client->set_roi(h_roi, v_roi) : 1;
}

int zelv_lidar_get_roi(int32_t handle, double* h_roi, double* v_roi) {
  const auto client = lookup(handle);
  return client ? client->get_roi(h_roi, v_roi) : 1;
}

int zelv_lidar_set_cpu_affinity(int32_t handle, size_t cpusetsize, const cpu_set_t* cpuset, bool read_only) {
  ZELV_CHECK(cpuset, "NULL pointer");
  const auto client = lookup(handle);
  return client ? client->set_cpu_affinity(cpusetsize, cpuset, read_only) : 1;
}

int zelv_lidar_get_fw_state(int32_t handle, int32_t* state, int32_t* in_progress) {
  ZELV_CHECK(state, "NULL pointer");
  const auto client = lookup(handle);
  return client ? client->get_fw_state(state, in_progress) : 1;
}

int zelv_lidar_get_fw_version(int32_t handle, char* buffer, size_t length) {
  ZELV_CHECK(buffer, "NULL pointer");
  const auto client = lookup(handle);
  return client ? client->get_fw_version(buffer, length) : -1;
}

int zelv_lidar_get_sn(int32_t handle, char* buffer, size_t length) {
  ZELV_CHECK(buffer, "NULL pointer");
  const auto client = lookup(handle);
  return client ? client->get_sn(buffer, length) : -1;
}

int zelv_lidar_get_model(int32_t handle, char* buffer, size_t length) {
  ZELV_CHECK(buffer, "NULL pointer");
  const auto client = lookup(handle);
  return client ? client->get_model(buffer, length) : -1;
}

int zelv_lidar_start(int32_t handle) {
  const auto client = lookup(handle);
  if (!client) return 1;
  client->start();  // its result is not the caller's concern: failures reach the message callback
  return 0;
}

// Reports only the packets counted as kQueueFull; input that was refused for its content is
// reported by zelv_lidar_get_skipped_datagrams. For an unknown handle the output is left
// unchanged.
int zelv_lidar_get_dropped_packets(int32_t handle, uint64_t* dropped) {
  ZELV_CHECK(dropped, "NULL pointer");
  const auto client = lookup(handle);
  if (!client) return 1;
  *dropped = client->ledger().count(InputOutcome::kQueueFull);
  return 0;
}

int zelv_lidar_get_skipped_datagrams(int32_t handle, uint64_t* skipped) {
  ZELV_CHECK(skipped, "NULL pointer");
  const auto client = lookup(handle);
  if (!client) return 1;
  // The sum is built from one snapshot instead of separate reads of the live ledger.
  const ZelvInputLedger ledger = client->ledger().snapshot();
  *skipped = ledger.cut_short + ledger.bad_header + ledger.bad_checksum + ledger.incomplete_fragments;
  return 0;
}

int zelv_lidar_get_input_ledger(int32_t handle, ZelvInputLedger* ledger) {
  ZELV_CHECK(ledger, "NULL pointer");
  const auto client = lookup(handle);
  if (!client) return 1;
  *ledger = client->ledger().snapshot();
  return 0;
}

int zelv_lidar_get_input_error(int32_t handle, char* buffer, size_t size) {
  ZELV_CHECK(buffer, "NULL pointer");
  ZELV_CHECK(size > 0, "buffer size 0");
  const auto client = lookup(handle);
  if (!client) return 1;
  const std::string error = client->ledger().error();
  // Leaves room for the terminator. With size 8, a text of 7 characters is copied whole and gives
  // 0, while one of 8 or more is cut to 7 characters and gives -1. The buffer is terminated in
  // both cases, and size must be at least 1 or size - 1 would wrap around.
  const size_t n = error.size() < size ? error.size() : size - 1;
  std::memcpy(buffer, error.data(), n);
  buffer[n] = '\0';
  return n == error.size() ? 0 : -1;
}

int zelv_lidar_stop(int32_t handle) {
  const auto client = lookup(handle);
  if (!client) return 1;
  client->stop();
  return 0;
}

// Stops the clients that are running or not in STATE_INIT and returns how many those were. They
// stay registered, so their handles remain usable until they are closed.
int zelv_lidar_stop_all() {
  // Stopped outside the registry mutex: a callback running during a stop may call the API.
  int stopped = 0;
  for (const auto& [handle, client] : HandleRegistry::instance().snapshot()) {
    if (client->is_running() || client->get_state() != STATE_INIT) {
      ZLOG_INFO("stop lidar %d", handle);
      client->stop();
      ++stopped;
    } else {
      ZLOG_INFO("lidar %d is not started", handle);
    }
  }
  ZLOG_INFO("stop %d lidars", stopped);
  return stopped;
}

// The client must have been stopped before. Taking it out of the registry comes first, so of two
// threads closing the same handle one gets the client and the other ends in the error branch with
// 1.
int zelv_lidar_close(int32_t handle) {
  HandleRegistry::ClientRef client = HandleRegistry::instance().remove(handle);
  if (!client) {
    ZLOG_ERROR("Cannot find lidar, invalid handle %d. Possible double-close?", handle);
    return 1;
  }
  destroy_client(handle, std::move(client));
  return 0;
}

int zelv_lidar_close_all() {
  // Removed under the registry mutex (a concurrent close then finds nothing), destroyed outside it.
  int closed = 0;
  // Bound by non-const reference so that the move below empties the vector's own entry. With
  // const, the move would turn into a copy and the client would live on until the whole loop had
  // ended.
  for (auto& [handle, client] : HandleRegistry::instance().remove_all()) {
    destroy_client(handle, std::move(client));
    ++closed;
  }
  ZLOG_INFO("remove %d lidars", closed);
  return closed;
}

// Returns 0 both for an unknown handle and for a client without a converter, so a caller cannot
// tell these from a converter result of 0.
uint16_t zelv_lidar_get_ring_id(int32_t handle, uint32_t mode, uint32_t scan_half, uint32_t scan_line,
                                uint32_t channel) {
  const auto client = lookup(handle);
  if (!client) return 0;
  RingIdConverterInterface* converter = client->get_ring_id_converter();
  if (converter == nullptr) return 0;
  return static_cast<uint16_t>(converter->get_ring_id(static_cast<int32_t>(mode), scan_half, scan_line, channel));
}

// ---- log download ----

namespace {

constexpr double kDownloadTimeoutSec = 3.0;
constexpr int kDownloadRecvBufferSize = 524288;
// Size of the stack buffer for one recv call, and so also the largest piece of body written at
// once.
constexpr size_t kDownloadChunkSize = 2048;
// Tested after a read has been appended and only while the end of the header is missing, so the
// collected text can reach 16384 + 2048 = 18432 bytes before it is refused.
constexpr size_t kDownloadMaxHeaderSize = 16384;
constexpr size_t kDownloadMaxPathLength = 1023;

// remote_name goes into the request's downloadName, and local_name is appended to the target
// directory and used in the log messages.
struct LogFile {
  const char* remote_name;
  const char* local_name;
};
constexpr LogFile kLogFiles[] = {
    {"uds", "uds.log"},
    {"ila", "ila.log"},
    {"sdk", "zelv_pc_server.txt"},
    {"lidar", "lidar-log.txt"},
};

// mkdir -p: every missing component of path, mode 0777 less the umask. 0, or -1 with errno.
int make_directories(const std::string& path) {
  // Starts at 1 so that the leading slash of an absolute path does not produce an empty prefix.
  // For "/a/b" the directories made are "/a" at 2 and "/a/b" at 4, where the end of the path
  // counts as a separator.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string prefix = path.substr(0, at);
    // EEXIST is accepted because upper components usually exist already and another process may
    // create one at the same time.
    if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return -1;
  }
  // EEXIST is also reported when the name belongs to a plain file, so the final path is checked to
  // be a directory.
  struct stat st {};
  return (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : -1;
}

// Case-insensitive search of a header field's value in the header text (which ends with its blank line).
bool find_content_length(const std::string& header, uint64_t* length) {
  // The leading newline ties the match to the start of a line, so a field such as
  // "X-Content-Length:" is not taken for this one.
  static constexpr char kField[] = "\ncontent-length:";
  std::string lower(header);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = lower.find(kField);
  if (at == std::string::npos) return false;
  // Lowercasing keeps the length, so a position found in the copy is valid in the original. sizeof
  // counts the terminating zero, hence the - 1: the value starts 16 characters after the match.
  const char* value = header.c_str() + at + sizeof(kField) - 1;
  while (*value == ' ' || *value == '\t') ++value;
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed = std::strtoull(value, &end, 10);
  // Refuses a value without digits, one too large for the type, and one followed by anything but a
  // space or line end, such as "12a". The caller then treats the length as not given and reads
  // until the connection closes.
  if (end == value || errno == ERANGE || (*end != '\r' && *end != '\n' && *end != ' ')) return false;
  *length = parsed;
  return true;
}

// Status code of an "HTTP/1.x NNN ..." status line; -1 when it is none.
int parse_status(const std::string& header) {
  int major = 0;
  int minor = 0;
  int status = 0;
  // All three numbers must be read: "HTTP/1.0 200 OK" gives 200. Any other text gives -1, which
  // the caller refuses along with every status but 200.
  if (std::sscanf(header.c_str(), "HTTP/%d.%d %d", &major, &minor, &status) != 3) return -1;
  return status;
}

// Receives one log reply from sock into fd: the header is collected whole and must carry status 200; exactly
// the body that follows it is written (at most Content-Length bytes when given, and then all of them).
int receive_log(int sock, int fd, const char* local_name) {
  std::string header;
  bool header_done = false;
  bool has_length = false;
  uint64_t expected = 0;
  uint64_t written = 0;
  char chunk[kDownloadChunkSize];
  for (;;) {
    // Tested before recv so that a complete body ends the loop at once, without waiting for the
    // peer to close. It also covers a Content-Length of 0, where nothing remains to be read.
    if (header_done && has_length && written == expected) break;
    const ssize_t n = recv(sock, chunk, sizeof(chunk), 0);
    // A signal that interrupts the wait is not a failure, so the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ZLOG_ERROR("strerror: '%s' cannot receive %s", std::strerror(errno), local_name);
      return -1;
    }
    if (n == 0) break;  // the LiDAR closed the connection
    const char* body = chunk;
    size_t body_length = static_cast<size_t>(n);
    if (!header_done) {
      header.append(chunk, static_cast<size_t>(n));
      // The whole collected text is searched, not just the new chunk, because the blank line may
      // be split between two reads.
      const size_t end = header.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (header.size() > kDownloadMaxHeaderSize) {
          ZLOG_ERROR("reply header of %s too long", local_name);
          return -1;
        }
        continue;
      }
      header_done = true;
      // The 4 bytes of the blank line stay with the header, so the last field's value is still
      // followed by a line end, as find_content_length requires.
      const size_t body_start = end + 4;
      // Copied out because the resize below cuts these bytes off. They always fit into chunk: at
      // least one byte of the blank line came with the latest read, so fewer bytes than that read
      // follow it.
      const std::string rest = header.substr(body_start);
      header.resize(body_start);
      const int status = parse_status(header);
      if (status != 200) {
        ZLOG_ERROR("cannot download %s: HTTP status %d", local_name, status);
        return -1;
      }
      has_length = find_content_length(header, &expected);
      // The body bytes that came with the header.
      std::memcpy(chunk, rest.data(), rest.size());
      body = chunk;
      body_length = rest.size();
    }
    // Cuts off what goes beyond the announced length. With expected at 100, written at 90 and 30
    // bytes received, only 10 are written, and the test at the top of the loop then ends the
    // transfer.
    if (has_length && written + body_length > expected) body_length = static_cast<size_t>(expected - written);
    if (body_length > 0 && NetManager::write_n(fd, body, body_length) != static_cast<ssize_t>(body_length)) {
      ZLOG_ERROR("strerror: '%s' cannot write %s", std::strerror(errno), local_name);
      return -1;
    }
    written += body_length;
  }
  if (!header_done) {
    ZLOG_ERROR("connection closed before the reply header of %s", local_name);
    return -1;
  }
  // Catches a connection that closed early. When no length was given, the close itself marks the
  // end of the body and there is nothing to compare.
  if (has_length && written != expected) {
    ZLOG_ERROR("%s incomplete: %lu of %lu bytes", local_name, static_cast<unsigned long>(written),
               static_cast<unsigned long>(expected));
    return -1;
  }
  return 0;
}

}  // namespace

// Fetches the logs in the order of kLogFiles and returns -1 at the first failure; files finished
// before that stay in the directory.
int zelv_lidar_download_logs(const char* lidar_ip, const char* dir) {
  if (lidar_ip == nullptr || dir == nullptr || dir[0] == '\0') {
    ZLOG_ERROR("invalid lidar address or directory");
    return -1;
  }
  uint32_t address = 0;
  if (std::strlen(lidar_ip) > ZelvInputParam::kLidarIpSize - 1 || zelv_inet_pton(lidar_ip, &address) != 1) {
    ZLOG_ERROR("invalid lidar address %s", lidar_ip);
    return -1;
  }
  NetManager net(lidar_ip, kNetLogPort, kDownloadTimeoutSec);
  const std::string directory(dir);
  // An existing path skips the creation. If it is not a directory, opening the first file below it
  // fails and ends the call there.
  if (access(dir, F_OK) != 0 && make_directories(directory) != 0) {
    ZLOG_ERROR("cannot create %s", dir);
    return -1;
  }
  for (const LogFile& log : kLogFiles) {
    // Adds a slash only if dir has none at its end: "/tmp/logs" and "/tmp/logs/" both give
    // "/tmp/logs/uds.log". back() needs a text that is not empty, which the check at the top
    // ensures.
    const std::string path = directory + (directory.back() == '/' ? "" : "/") + log.local_name;
    if (path.size() > kDownloadMaxPathLength) {
      ZLOG_ERROR("path too long: %s", path.c_str());
      return -1;
    }
    // An earlier log of the same name is emptied here, before the connection is tried, so a failed
    // download leaves an empty or partial file instead of the old content.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      ZLOG_ERROR("cannot open %s", path.c_str());
      return -1;
    }
    if (ftruncate(fd, 0) != 0) {
      ZLOG_ERROR("cannot clear content of file");
      close(fd);
      return -1;
    }
    // Opened anew for each log, because the end of a reply may be marked only by the closing of
    // its connection.
    const int sock = net.open_tcp_connection(kDownloadRecvBufferSize, kDownloadTimeoutSec);
    if (sock < 0) {
      ZLOG_ERROR("Error: cannot send command to recv_file_a ");
      close(fd);
      return -1;
    }
    const int sent = NetManager::send_command(
        sock, nullptr, nullptr,
        "GET /download?downloadType=log&downloadName=%s&downloadFull=TRUE&currBoot=TRUE HTTP/1.0\r\n\r\n",
        log.remote_name);
    if (sent < 0) {
      ZLOG_ERROR("Error: cannot send command to recv_file_b");
      close(fd);
      close_fd(sock);
      return -1;
    }
    const int received = receive_log(sock, fd, log.local_name);
    close_fd(sock);
    // close stands first in the condition so that it runs even when receiving failed; the other
    // way round, the descriptor would stay open. Its result counts too, since a write error may
    // show up only at closing.
    if (close(fd) != 0 || received != 0) {
      // receive_log has already logged its own failures, so only a failed close is reported here.
      if (received == 0) ZLOG_ERROR("cannot write %s", path.c_str());
      return -1;
    }
    ZLOG_INFO("finish %s", log.local_name);
  }
  return 0;
}

}  // namespace zelvar
