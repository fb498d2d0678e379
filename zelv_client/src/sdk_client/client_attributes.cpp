// The client's attributes and settings: forwarded to the LiDAR's command channel on a live client, answered with
// fixed values on a replay client, or handled inside the library (Cartesian conversion, raw-data saving, vehicle
// inputs of the fault checks, ring ids).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "zelv_lidar_client.h"
#include "zelv_utils/log.h"

// Sorts each request by attribute name and by whether command_channel_ exists; a null
// command_channel_ is what marks a replay. Text settings enter through set_attribute_string, which
// hands the names it knows to their own setters and passes the rest on to a live LiDAR. The
// settings in faults_save_raw_, time_sync_check_ and server_frame_sync_ are kept under
// settings_mutex_ so that reapply_stored_settings can send them again. Raw-data saving runs under
// client_mutex_ and needs a save path before a port. The fault checkers and the ring-id converter
// are built when a setting first asks for them, so the packet-side methods must cope with their
// absence.
ZELV_LOG_FILE_NAME("zelv_lidar_client");

namespace zelvar {

namespace {

// Marks attributes meant for the server. The prefix is cut off before forwarding, so
// "server_frame_sync" reaches the command channel as "frame_sync".
constexpr const char kServerPrefix[] = "server_";
// sizeof counts the terminating zero as well, so one is taken off: 8 - 1 = 7 characters.
constexpr size_t kServerPrefixLength = sizeof(kServerPrefix) - 1;
constexpr size_t kFwStateBufferSize = 1024;
constexpr size_t kGalvoExtRefMaxLength = 100;

// Steering angles handed to the galvo-mirror check for a value that is missing or not a number.
constexpr double kSteeringAngleEmpty = 1001.0;
constexpr double kSteeringAngleInvalid = 1002.0;
// Negative, so it cannot be mistaken for an accepted speed: set_vehicle_speed rejects every value
// below 0.
constexpr double kSpeedInvalid = -1.0;

// A name shorter than the prefix differs at its terminating zero, so the comparison does not read
// past its end.
bool has_server_prefix(const char* attribute) {
  return std::strncmp(attribute, kServerPrefix, kServerPrefixLength) == 0;
}

bool is(const char* attribute, const char* name) { return std::strcmp(attribute, name) == 0; }

// The whole text read as one number (leading and trailing blanks allowed); false when it is none.
bool parse_double(const char* text, double* value) {
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success; a leftover ERANGE would
  // otherwise reject a good number.
  errno = 0;
  const double parsed = std::strtod(text, &end);
  // end == text means that no number was found at all, as with "" or "abc".
  if (end == text || errno == ERANGE) return false;
  while (*end == ' ' || *end == '\t') ++end;
  // Anything but blanks after the number rejects the text: "12.5 " is read as 12.5, "12.5km" is
  // refused and *value stays as it was.
  if (*end != '\0') return false;
  *value = parsed;
  return true;
}

// Cut copy that always terminates (size at least 1).
void copy_cut(const char* text, char* buffer, size_t size) { std::snprintf(buffer, size, "%s", text); }

}  // namespace

// Refuses a text that does not fit instead of cutting it, unlike copy_cut. "c_file_replay" has 13
// characters and needs a size of at least 14; with 13 the caller gets an empty text and -1.
int ZelvLidarClient::copy_fixed_text(const char* text, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return -1;
  if (std::strlen(text) >= size) {
    buffer[0] = '\0';
    return -1;
  }
  std::memcpy(buffer, text, std::strlen(text) + 1);
  return 0;
}

// ---- numeric settings and modes ----

int ZelvLidarClient::set_config_name_value(const char* name, const char* value) {
  ZELV_CHECK(name && value, "%p, %p", static_cast<const void*>(name), static_cast<const void*>(value));
  return config_manager().set_config_key_value(name, value, true);
}

int ZelvLidarClient::set_reflectance_mode(int mode) {
  // The range is checked before the replay branch, so a replay rejects the same modes as a live
  // client.
  if (mode < 1 || mode > 2) {
    ZLOG_ERROR("Invalid ReflectanceMode %d", mode);
    return -1;
  }
  if (!command_channel_) {
    ZLOG_INFO("file replay fake set reflectance");
    return 0;
  }
  return command_channel_->set_reflectance_mode(mode);
}

int ZelvLidarClient::set_return_mode(int mode) {
  if (mode < 1 || mode > 3) {
    ZLOG_ERROR("Invalid MultipleReturnMode %d", mode);
    return -1;
  }
  if (!command_channel_) {
    ZLOG_INFO("file replay fake set return mode");
    return 0;
  }
  return command_channel_->set_return_mode(mode);
}

// The angles are not range-checked here; a live client passes them on as they are. A replay drops
// them, so get_roi still gives 0.0 for both afterwards.
int ZelvLidarClient::set_roi(double h_roi, double v_roi) {
  if (!command_channel_) {
    ZLOG_INFO("file replay fake set roi");
    return 0;
  }
  return command_channel_->set_roi(h_roi, v_roi);
}

int ZelvLidarClient::get_roi(double* h_roi, double* v_roi) {
  ZELV_CHECK(h_roi && v_roi, "%p, %p", static_cast<void*>(h_roi), static_cast<void*>(v_roi));
  if (!command_channel_) {
    *h_roi = 0.0;
    *v_roi = 0.0;
    ZLOG_INFO("file replay fake get roi");
    return 0;
  }
  return command_channel_->get_roi(h_roi, v_roi);
}

int ZelvLidarClient::set_mode(int mode, int* mode_before_change, int* status_before_change) {
  if (!command_channel_) {
    // The same mode 3 and status 2 that get_mode_status reports on a replay; keep the two in step.
    if (mode_before_change != nullptr) *mode_before_change = 3;
    if (status_before_change != nullptr) *status_before_change = 2;
    ZLOG_INFO("file replay fake set mode");
    return 0;
  }
  // The old mode has to be read before the new one is sent. If that read fails, the change is not
  // sent and the caller gets the error of the read.
  if (mode_before_change != nullptr) {
    int status_scratch = 0;
    int pre_mode_scratch = 0;
    size_t transition_scratch = 0;
    const int ret =
        command_channel_->get_mode_status(mode_before_change, &pre_mode_scratch,
                                          status_before_change != nullptr ? status_before_change : &status_scratch,
                                          &transition_scratch);
    if (ret != 0) {
      ZLOG_WARN("cannot get mode_before_change");
      return ret;
    }
  }
  return command_channel_->set_mode(mode);
}

int ZelvLidarClient::get_mode_status(int* mode, int* pre_mode, int* status, size_t* in_transition_mode_ms) {
  if (!command_channel_) {
    if (mode != nullptr) *mode = 3;
    if (pre_mode != nullptr) *pre_mode = 3;
    if (status != nullptr) *status = 2;
    ZLOG_INFO("file replay return fake mode");
    return 0;
  }
  // The caller may pass null for a result it does not need; the matching local takes its place in
  // the call to the channel.
  int mode_scratch = 0;
  int pre_mode_scratch = 0;
  int status_scratch = 0;
  size_t transition_scratch = 0;
  return command_channel_->get_mode_status(mode != nullptr ? mode : &mode_scratch,
                                           pre_mode != nullptr ? pre_mode : &pre_mode_scratch,
                                           status != nullptr ? status : &status_scratch,
                                           in_transition_mode_ms != nullptr ? in_transition_mode_ms
                                                                            : &transition_scratch);
}

int ZelvLidarClient::get_fw_state(int* state, int* in_progress) {
  ZELV_CHECK(state && in_progress, "%p, %p", static_cast<void*>(state), static_cast<void*>(in_progress));
  if (!command_channel_) {
    *state = 2;
    *in_progress = 0;
    ZLOG_INFO("file replay fake get fw_state");
    return 0;
  }
  // The channel delivers the state as text of the form "state,in_progress", such as "2,0", which
  // is split below.
  char text[kFwStateBufferSize] = {};
  const int ret = command_channel_->get_fw_state(text, sizeof(text));
  if (ret != 0) return ret;
  int parsed_state = 0;
  int parsed_in_progress = 0;
  // Both numbers must be there before either result is written: "2" alone matches one field, gives
  // -1 and leaves *state and *in_progress unchanged.
  if (std::sscanf(text, "%d,%d", &parsed_state, &parsed_in_progress) != 2) return -1;
  *state = parsed_state;
  *in_progress = parsed_in_progress;
  return 0;
}

int ZelvLidarClient::get_fw_version(char* buffer, size_t size) {
  if (!command_channel_) {
    ZLOG_INFO("file replay fake get fw_version");
    return copy_fixed_text("Zelv Lidar Client", buffer, size);
  }
  return command_channel_->get_fw_version(buffer, size);
}

int ZelvLidarClient::get_sn(char* buffer, size_t size) {
  if (!command_channel_) {
    ZLOG_INFO("file replay fake get sn");
    return copy_fixed_text("c_file_replay", buffer, size);
  }
  return command_channel_->get_sn(buffer, size);
}

int ZelvLidarClient::get_model(char* buffer, size_t size) {
  if (!command_channel_) {
    ZLOG_INFO("file replay fake get model");
    return copy_fixed_text("i", buffer, size);
  }
  return command_channel_->get_model(buffer, size);
}

// ---- attributes ----

int ZelvLidarClient::get_attribute(const char* attribute, double* value) {
  ZELV_CHECK(attribute && value, "%p, %p", static_cast<const void*>(attribute), static_cast<void*>(value));
  const bool live = command_channel_ != nullptr;
  if (has_server_prefix(attribute)) {
    if (!live) {
      ZLOG_INFO("play file mode not support get_%s", attribute);
      return -1;
    }
    // Compared with the full name, before the prefix is cut. It has no numeric value, so the LiDAR
    // is not asked.
    if (is(attribute, "server_starting_log")) return -1;
    // Moving the pointer past the 7 prefix characters gives the bare name without a copy.
    return command_channel_->get_attribute(attribute + kServerPrefixLength, value);
  }
  // Offered as text only: get_attribute_string answers "0" for it. The test stands before the live
  // branch, so the name is not forwarded either.
  if (is(attribute, "is_live_direct_memory")) return -1;
  if (live) return command_channel_->get_attribute(attribute, value);
  // A replay knows five names. Any other gives -1 and leaves *value untouched, because the result
  // is written only after a name has matched.
  double fake = 0.0;
  if (is(attribute, "frame_rate")) {
    fake = 10.0;
  } else if (is(attribute, "reflectance_mode")) {
    fake = 2.0;
  } else if (is(attribute, "multiple_return") || is(attribute, "return_mode") || is(attribute, "enabled")) {
    fake = 1.0;
  } else {
    return -1;
  }
  *value = fake;
  ZLOG_INFO("file replay fake get_%s %f", attribute, fake);
  return 0;
}

int ZelvLidarClient::get_attribute_string(const char* attribute, char* buffer, size_t size) {
  ZELV_CHECK(attribute && buffer, "%p, %p", static_cast<const void*>(attribute), static_cast<void*>(buffer));
  // Even a one-character answer such as "0" needs two bytes with its terminator. Past this test,
  // writing buffer[0] and calling copy_cut are within bounds.
  if (size < 2) {
    ZLOG_WARN("buf_size too small %lu", static_cast<unsigned long>(size));
    return -1;
  }
  const bool live = command_channel_ != nullptr;
  if (has_server_prefix(attribute)) {
    // Here a replay answers 0 with an empty text, whereas get_attribute answers -1 for the same
    // names, having no number that could mean "no value".
    if (!live) {
      ZLOG_INFO("play file mode not support get_%s", attribute);
      buffer[0] = '\0';  // no value: an empty text
      return 0;
    }
    return command_channel_->get_attribute_string(attribute + kServerPrefixLength, buffer, size);
  }
  // This name and the two after it are answered by the client itself, live or not. copy_cut
  // shortens to fit: with a size of 2, "client" arrives as "c".
  if (is(attribute, "is_live_direct_memory")) {
    copy_cut("0", buffer, size);
    return 0;
  }
  if (is(attribute, "is_pc_server")) {
    copy_cut("client", buffer, size);
    return 0;
  }
  if (is(attribute, "is_live_lidar")) {
    copy_cut(live ? "yes" : "no", buffer, size);
    return 0;
  }
  if (is(attribute, "frame_sync")) {
    if (!live) {
      ZLOG_INFO("file replay fake get frame_sync");
      buffer[0] = '\0';  // no value: an empty text
      return 0;
    }
    // The channel returns a string and no result code, so an empty string is taken as the failure.
    const std::string text = command_channel_->get_frame_sync();
    if (text.empty()) return -1;
    // The terminator needs one byte more, so a text of 10 characters requires a size of 11. A
    // longer text is refused, not cut.
    if (text.size() >= size) {
      ZLOG_ERROR("get_frame_sync_param buffer size is too small");
      return -1;
    }
    // Clearing the whole buffer supplies the terminator that the memcpy below does not copy.
    std::memset(buffer, 0, size);
    std::memcpy(buffer, text.data(), text.size());
    return 0;
  }
  // Only a replay is answered here; a live client falls through and asks the LiDAR for this name.
  if (is(attribute, "source_is_live_lidar") && !live) {
    copy_cut("0", buffer, size);
    return 0;
  }
  if (live) return command_channel_->get_attribute_string(attribute, buffer, size);
  ZLOG_INFO("play file mode not support get_%s", attribute);
  buffer[0] = '\0';
  return -1;
}

// The order of the tests matters: prefixed names first, then names with their own handling, some
// of which work on a replay too, and last the names that need a live LiDAR. A new attribute that
// must work on a replay belongs above the !live test.
int ZelvLidarClient::set_attribute_string(const char* attribute, const char* buf) {
  ZELV_CHECK(attribute && buf, "%p, %p", static_cast<const void*>(attribute), static_cast<const void*>(buf));
  const bool live = command_channel_ != nullptr;
  if (has_server_prefix(attribute)) {
    if (!live) {
      ZLOG_INFO("play file mode ignore set_%s", attribute);
      return -1;
    }
    // The value is stored before it is sent, so it is kept for reapply_stored_settings even when
    // sending fails. The lock ends with this block and is not held during the call to the channel.
    if (is(attribute, "server_frame_sync")) {
      std::lock_guard<std::mutex> lock(settings_mutex_);
      server_frame_sync_ = buf;
    }
    return command_channel_->set_attribute_string(attribute + kServerPrefixLength, buf);
  }
  if (is(attribute, "force_xyz_pointcloud")) return set_force_xyz_pointcloud(buf);
  if (is(attribute, "save_raw_data")) return set_save_raw_data(buf);
  if (is(attribute, "raw_data_save_path")) return set_raw_data_save_path(buf);
  if (is(attribute, "faults_save_raw")) {
    if (set_faults_save_raw(buf) != 0) {
      ZLOG_ERROR("set faults_save_raw failed!");
      return -1;
    }
    return 0;
  }
  if (is(attribute, "steering_wheel_angle")) return set_steering_wheel_angle(buf);
  if (is(attribute, "vehicle_speed")) return set_vehicle_speed(buf);
  if (is(attribute, "galvo_ext_ref")) return set_galvo_ext_ref(buf);
  if (is(attribute, "use_ring_id")) return set_use_ring_id(buf);
  // A replay accepts the setting and ignores it. Unlike "server_frame_sync", the value is not
  // stored, so reapply_stored_settings does not send it again.
  if (is(attribute, "frame_sync")) return live ? command_channel_->set_frame_sync(buf) : 0;
  // From here on a command channel is required; names not recognised above are left to the LiDAR
  // to judge.
  if (!live) return -1;
  if (is(attribute, "time_sync_check")) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    time_sync_check_ = buf;
  }
  return command_channel_->set_attribute_string(attribute, buf);
}

// Stores the value before looking for a channel, so a replay keeps it too, although it returns -1.
// The stored text is what reapply_stored_settings sends later.
int ZelvLidarClient::set_faults_save_raw(const char* value) {
  ZELV_CHECK(value, "%s", "NULL pointer");
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    faults_save_raw_ = value;
  }
  if (!command_channel_) {
    ZLOG_INFO("play file mode ignore setting faults save raw");
    return -1;
  }
  ZLOG_INFO("faults save raw: %s", value);
  return command_channel_->set_faults_save_raw(value);
}

// Sends the stored settings to the LiDAR again. They are copied first and the lock is released,
// because the setters called below take settings_mutex_ themselves and a std::mutex locked twice
// by one thread would deadlock.
void ZelvLidarClient::reapply_stored_settings() {
  std::string faults_save_raw;
  std::string time_sync_check;
  std::string server_frame_sync;
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    faults_save_raw = faults_save_raw_;
    time_sync_check = time_sync_check_;
    server_frame_sync = server_frame_sync_;
  }
  // Each result is logged by the call itself; the LiDAR asks again with its next code 9.
  set_faults_save_raw(faults_save_raw.c_str());
  // An empty text means there is nothing to restore, so it is skipped; faults_save_raw above is
  // sent even when empty.
  if (!time_sync_check.empty()) set_attribute_string("time_sync_check", time_sync_check.c_str());
  if (!server_frame_sync.empty()) set_attribute_string("server_frame_sync", server_frame_sync.c_str());
}

// Returns a copy, as do the two getters below, so the caller's text cannot change once the lock is
// released.
std::string ZelvLidarClient::stored_faults_save_raw() {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  return faults_save_raw_;
}

std::string ZelvLidarClient::stored_time_sync_check() {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  return time_sync_check_;
}

std::string ZelvLidarClient::stored_server_frame_sync() {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  return server_frame_sync_;
}

// Only the exact texts "1" and "0" count; "true" or " 1" gives -1 and leaves the flag as it was.
int ZelvLidarClient::set_force_xyz_pointcloud(const char* value) {
  if (is(value, "1")) {
    force_xyz_pointcloud_.store(true);
    return 0;
  }
  if (is(value, "0")) {
    force_xyz_pointcloud_.store(false);
    return 0;
  }
  ZLOG_ERROR("invalid parameter: %s, must be 0 or 1", value);
  return -1;
}

// ---- raw-data saving ----

void ZelvLidarClient::raw_recorder_thread_body(void* context) {
  // The context is the client itself, passed as this where set_save_raw_data creates the thread.
  auto* client = static_cast<ZelvLidarClient*>(context);
  // The receiver and the thread object are replaced only after this thread has been shut down and joined.
  client->raw_recorder_->run(client->it_raw_recorder_.get());
}

// The caller must hold client_mutex_. The thread goes first because its body runs inside
// raw_recorder_; destroying the receiver earlier would pull it away from a running thread. With
// nothing set up the call does nothing, so it can be repeated.
void ZelvLidarClient::delete_raw_recorder_locked() {
  if (it_raw_recorder_ && !it_raw_recorder_->has_shutdown()) it_raw_recorder_->shutdown();
  it_raw_recorder_.reset();
  raw_recorder_.reset();
}

// Takes a UDP port as text. A value below 1 stops receiving, the port already in use is a success
// without any change, and another port replaces the current receiver. client_mutex_ is held
// throughout, so the receiver, its thread and the save path cannot be changed by another setter
// midway.
int ZelvLidarClient::set_save_raw_data(const char* value) {
  std::lock_guard<std::mutex> lock(client_mutex_);
  if (!last_stage_is_up_) {
    ZLOG_ERROR("%s is not working", get_name());
    return -1;
  }
  const long requested = std::strtol(value, nullptr, 10);  // text that is not a number reads as 0
  // "0", "-5" and "abc" all end up here and mean stop.
  if (requested < 1) {
    ZLOG_INFO("stop receiving raw data.");
    delete_raw_recorder_locked();
    // The local receiver is already gone at this point. The -1 therefore says that the LiDAR was
    // not told to stop, not that the client still receives; a replay always ends this way.
    if (!command_channel_ || command_channel_->set_server_udp_raw_port(kRawPortStop) != 0) {
      ZLOG_WARN("stop raw data sender in lidar server failed");
      return -1;
    }
    return 0;
  }
  if (requested > 65535) {
    ZLOG_ERROR("invalid raw data port %s", value);
    return -1;
  }
  // Loses nothing, since the value is known to be 1 to 65535 here.
  const uint16_t port = static_cast<uint16_t>(requested);
  // A receiver whose thread was shut down by stop does not count as receiving: it is replaced below.
  if (raw_recorder_ && it_raw_recorder_ && !it_raw_recorder_->has_shutdown()) {
    if (raw_recorder_->port() == port) {
      ZLOG_INFO("already listen to port %d", port);
      return 0;
    }
    ZLOG_INFO("stop listening to port %d", raw_recorder_->port());
    delete_raw_recorder_locked();
    // The LiDAR must stop sending to the old port before it is given the new one. If it cannot be
    // told, the method ends here with no receiver left.
    if (!command_channel_ || command_channel_->set_server_udp_raw_port(kRawPortStop) != 0) {
      ZLOG_WARN("stop raw data sender in lidar server failed");
      return -1;
    }
  }
  // A thread left shut down by stop goes with its receiver before a new one starts.
  delete_raw_recorder_locked();
  ZELV_CHECK(!raw_recorder_ && !it_raw_recorder_, "raw_recorder and it_raw_recorder inited?");
  // The path comes from the "raw_data_save_path" attribute, which has to be set first because the
  // receiver is given it when it is created.
  if (raw_recoder_save_path_.empty()) {
    ZLOG_ERROR("raw data save path not set!");
    return -1;
  }
  // The LiDAR is asked first, so a refusal leaves no receiver or thread to clean up.
  if (!command_channel_ || command_channel_->set_server_udp_raw_port(port) != 0) {
    ZLOG_WARN("start raw data sender in lidar server failed");
    return -1;
  }
  raw_recorder_ = raw_receiver_factory()(this, port, raw_recoder_save_path_);
  if (!raw_recorder_) {
    // Nothing receives: tell the LiDAR to stop sending again (failure already logged by the factory).
    command_channel_->set_server_udp_raw_port(kRawPortStop);
    return -1;
  }
  // Created after raw_recorder_ is in place, because the thread body uses it at once.
  it_raw_recorder_ = std::make_unique<ZelvThread>("raw_recorder", 0, 1, &ZelvLidarClient::raw_recorder_thread_body,
                                                  this, 0, nullptr);
  // Started only after the assignment above: the body reads it_raw_recorder_ to hand the thread to
  // the receiver.
  it_raw_recorder_->start();
  ZLOG_INFO("start receiving raw data. port: %d", port);
  return 0;
}

int ZelvLidarClient::set_raw_data_save_path(const char* value) {
  std::lock_guard<std::mutex> lock(client_mutex_);
  if (!last_stage_is_up_) {
    ZLOG_ERROR("%s is not working", get_name());
    return -1;
  }
  // mkdir creates just the last part of the path, so the parent directory must exist. Mode 0700
  // gives access to the owner alone.
  if (access(value, F_OK) != 0 && mkdir(value, 0700) != 0) {
    ZLOG_ERROR("create %s failed", value);
    return -1;
  }
  if (access(value, R_OK) != 0) {
    ZLOG_ERROR("path %s is not readable.", value);
    return -1;
  }
  if (access(value, W_OK) != 0) {
    ZLOG_ERROR("path %s is not writable.", value);
    return -1;
  }
  // Taken over only after all the checks, so a rejected path leaves the previous one in force. A
  // receiver that already exists is given the new path as well.
  raw_recoder_save_path_ = value;
  if (raw_recorder_) raw_recorder_->set_save_path(raw_recoder_save_path_);
  ZLOG_INFO("set raw data save path to: %s", value);
  return 0;
}

std::string ZelvLidarClient::raw_data_save_path() {
  std::lock_guard<std::mutex> lock(client_mutex_);
  return raw_recoder_save_path_;
}

uint16_t ZelvLidarClient::raw_data_port() {
  std::lock_guard<std::mutex> lock(client_mutex_);
  // 0 stands for "not receiving" and cannot be a real port, since set_save_raw_data starts at 1. A
  // receiver whose thread was shut down counts as not receiving.
  if (!raw_recorder_ || !it_raw_recorder_ || it_raw_recorder_->has_shutdown()) return 0;
  return raw_recorder_->port();
}

// ---- vehicle inputs of the fault checks ----

GalvoMirrorCheck* ZelvLidarClient::galvo_checker_for_setting(bool with_max_distance) {
  // The mutex keeps two setters from each creating a checker. The pointers are atomic because
  // check_galvo_mirror, feed_max_distance and process_max_distance_message load them without this
  // lock.
  std::lock_guard<std::mutex> lock(checker_mutex_);
  if (galvo_checker_.load() == nullptr) galvo_checker_.store(new GalvoMirrorCheck());
  // Only set_vehicle_speed asks for this checker, so it does not exist until a speed has been set.
  if (with_max_distance && max_distance_checker_.load() == nullptr) {
    max_distance_checker_.store(new MaxDistanceCheck());
  }
  return galvo_checker_.load();
}

int ZelvLidarClient::set_steering_wheel_angle(const char* value) {
  // The checker is created even when the value turns out to be bad, so that the marker for an
  // empty or invalid angle has somewhere to go.
  GalvoMirrorCheck* galvo = galvo_checker_for_setting(false);
  double angle = 0.0;
  if (value[0] == '\0') {
    ZLOG_WARN("Empty steering wheel angle!");
    galvo->set_steering_angle(kSteeringAngleEmpty);
    galvo->reset_window();
    return -1;
  }
  // A text that is no number gets a marker of its own, 1002 instead of the 1001 for an empty one.
  // Both cases also reset the window and return -1.
  if (!parse_double(value, &angle)) {
    ZLOG_WARN("Invalid steering wheel angle: %s", value);
    galvo->set_steering_angle(kSteeringAngleInvalid);
    galvo->reset_window();
    return -1;
  }
  galvo->set_steering_angle(angle);
  return 0;
}

int ZelvLidarClient::set_vehicle_speed(const char* value) {
  GalvoMirrorCheck* galvo = galvo_checker_for_setting(true);
  // Cannot be null: the call above with true has just created it if it was missing.
  MaxDistanceCheck* max_distance = max_distance_checker_.load();
  double speed = 0.0;
  const bool empty = value[0] == '\0';
  // The order counts: speed holds a parsed value only once parse_double has succeeded. "0" is
  // accepted, while "-3" parses but is rejected as negative.
  if (empty || !parse_double(value, &speed) || speed < 0.0) {
    if (empty) {
      ZLOG_WARN("Empty vehicle speed!");
    } else {
      ZLOG_WARN("Invalid vehicle speed: %s", value);
    }
    // Both checkers get the same marker and a reset, so neither goes on with the speed set before.
    galvo->set_speed(kSpeedInvalid);
    max_distance->set_speed(kSpeedInvalid);
    galvo->reset_window();
    max_distance->reset_window();
    return -1;
  }
  galvo->set_speed(speed);
  max_distance->set_speed(speed);
  return 0;
}

int ZelvLidarClient::set_galvo_ext_ref(const char* value) {
  GalvoMirrorCheck* galvo = galvo_checker_for_setting(false);
  const size_t length = std::strlen(value);
  // Every failure below also clears the reference, so a bad text does not leave an older one in
  // use.
  if (length < 1 || length > kGalvoExtRefMaxLength) {
    ZLOG_ERROR("Invalid galvo ext ref: %s", value);
    galvo->clear_external_reference();
    return -1;
  }
  double values[6] = {};
  // Returns how many numbers were read before the first mismatch: "1,2,3" gives 3 and is refused.
  // The first three values and the last three are handed on as two separate arrays.
  const int got = std::sscanf(value, "%lf,%lf,%lf,%lf,%lf,%lf", &values[0], &values[1], &values[2], &values[3],
                              &values[4], &values[5]);
  if (got != 6) {
    ZLOG_ERROR("Invalid galvo ext ref: %s, got = %d", value, got);
    galvo->clear_external_reference();
    return -1;
  }
  // A rotation that cannot be built leaves no reference (logged by the check).
  return galvo->set_external_reference(&values[0], &values[3]) ? 0 : -1;
}

int ZelvLidarClient::check_galvo_mirror(const ZelvDataPacket* packet, GalvoCheckResult* check_result) {
  GalvoMirrorCheck* galvo = galvo_checker_.load();
  // With a checker its own result is returned; the lines below serve the time before any vehicle
  // setting has created one.
  if (galvo != nullptr) return galvo->check(packet, check_result);
  // Without a checker only the last sub-frame of a frame yields a result; other packets return 0
  // and leave check_result untouched.
  if (!packet->last_sub_frame()) return 0;
  ZELV_CHECK(check_result, "check_result nullptr");
  // The marker 1799 (0x0707) of a frame end without a checker, over the code and fault-status bytes.
  check_result->code = 0x07;
  check_result->fault_status = 0x07;
  return 1;
}

// Gives -1 until set_vehicle_speed has created the checker, as does process_max_distance_message
// below.
int ZelvLidarClient::feed_max_distance(const ZelvDataPacket* packet) {
  MaxDistanceCheck* max_distance = max_distance_checker_.load();
  return max_distance != nullptr ? max_distance->feed(packet) : -1;
}

int ZelvLidarClient::process_max_distance_message(const char* text, MaxDistanceResult* result) {
  MaxDistanceCheck* max_distance = max_distance_checker_.load();
  return max_distance != nullptr ? max_distance->process_message(text, result) : -1;
}

// ---- ring ids ----

int ZelvLidarClient::set_use_ring_id(const char* value) {
  // Ring ids can be switched on but not off: "0" is refused like any other text.
  if (!is(value, "1")) {
    ZLOG_ERROR("invalid parameter:%s, only support 1", value);
    return -1;
  }
  if (!command_channel_) {
    ZLOG_INFO("set use_ring_id=1 failed, not live lidar");
    return -1;
  }
  std::lock_guard<std::mutex> lock(ring_id_mutex_);
  // Built once and then reused, so setting "1" again while the converter is ready changes nothing
  // and returns 0.
  if (!ring_id_converter_) ring_id_converter_ = std::make_unique<RingIdConverter>(&ring_id_source_);
  if (ring_id_converter_->is_ready()) return 0;
  ZLOG_ERROR("create ring id coverter failed");
  // A converter that is not ready is dropped, so the next attempt builds a new one.
  ring_id_converter_.reset();
  return -1;
}

void ZelvLidarClient::update_ring_id() {
  std::lock_guard<std::mutex> lock(ring_id_mutex_);
  // Does nothing until use_ring_id has been set successfully.
  if (ring_id_converter_) ring_id_converter_->update();
}

RingIdConverterInterface* ZelvLidarClient::get_ring_id_converter() {
  std::lock_guard<std::mutex> lock(ring_id_mutex_);
  // Null tells the caller that there are no ring ids to use. Otherwise the pointer remains owned
  // by the client and must not be deleted.
  if (ring_id_converter_ && ring_id_converter_->is_ready()) return ring_id_converter_.get();
  return nullptr;
}

}  // namespace zelvar
