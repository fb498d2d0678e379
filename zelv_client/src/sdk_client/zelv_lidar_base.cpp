// The shared part of every LiDAR source: callbacks, recorder callbacks, replay rate, configuration registry.
#include "zelv_lidar_base.h"

#include "zelv_utils/log.h"

ZELV_LOG_FILE_NAME("zelv_lidar_base");

namespace zelvar {

// A null name becomes empty text, because a std::string must not be built from a null pointer.
// handle_ stays 0 until the derived class assigns it.
ZelvLidarBase::ZelvLidarBase(const char* name)
    : name_(name != nullptr ? name : ""), config_manager_(kConfigBaseName) {}

ZelvLidarBase::~ZelvLidarBase() = default;

void ZelvLidarBase::set_callbacks(ZelvMessageCallback message_callback, ZelvDataPacketCallback data_callback,
                                  ZelvStatusPacketCallback status_callback, ZelvHostTimeCallback host_time_callback,
                                  void* context) {
  // The context first, so a stage that sees a new callback never pairs it with the old context.
  callback_context_.store(context);
  message_callback_.store(message_callback);
  data_packet_callback_.store(data_callback);
  status_packet_callback_.store(status_callback);
  // Null keeps the earlier function, at first default_get_host_time, so host_time_callback() never
  // returns null.
  if (host_time_callback != nullptr) host_time_callback_.store(host_time_callback);
}

int ZelvLidarBase::set_recorder_callback(int32_t type, ZelvRecorderCallback callback, void* context) {
  // The range test comes before the lock because type also indexes the mutex array.
  ZELV_CHECK(type < ZELV_RECORDER_CALLBACK_TYPE_MAX && type > ZELV_RECORDER_CALLBACK_TYPE_NONE,
             "invalid data callback type %d", type);
  std::lock_guard<std::mutex> lock(recorder_mutexes_[type]);
  // The first callback keeps the slot; a replacement has to wait until cancel_recorder_callback
  // has emptied it.
  if (recorder_callbacks_[type] != nullptr) return -1;
  recorder_callbacks_[type] = callback;
  recorder_contexts_[type] = context;
  return 0;
}

// Copies callback and context under one lock, so they belong to the same registration. On false
// the out parameters are left untouched.
bool ZelvLidarBase::get_recorder_callback(int32_t type, ZelvRecorderCallback* callback, void** context) {
  ZELV_CHECK(type < ZELV_RECORDER_CALLBACK_TYPE_MAX && type > ZELV_RECORDER_CALLBACK_TYPE_NONE,
             "invalid data callback type %d", type);
  std::lock_guard<std::mutex> lock(recorder_mutexes_[type]);
  if (recorder_callbacks_[type] == nullptr) return false;
  *callback = recorder_callbacks_[type];
  *context = recorder_contexts_[type];
  return true;
}

void ZelvLidarBase::cancel_recorder_callback(int32_t type, ZelvRecorderCallback callback) {
  ZELV_CHECK(type < ZELV_RECORDER_CALLBACK_TYPE_MAX && type > ZELV_RECORDER_CALLBACK_TYPE_NONE,
             "invalid data callback type %d", type);
  std::lock_guard<std::mutex> lock(recorder_mutexes_[type]);
  if (recorder_callbacks_[type] != callback) return;  // replaced meanwhile: keep the new one
  recorder_callbacks_[type] = nullptr;
  recorder_contexts_[type] = nullptr;
}

void ZelvLidarBase::set_play_rate(int32_t play_rate) {
  ZLOG_INFO("Setting play rate to %d", play_rate);
  if (play_rate < 0) {
    condition_check_failed(kZelvLogFile, __LINE__, "false", "Invalid play rate entered %d", play_rate);
  }
  // One integer carries two units, and the field of the unit not in use is zeroed. 50 gives 50
  // MB/s and 0.0X; 20000 gives 0 MB/s and 2.0X. The smallest multiple is 101, or 0.0101X, and a
  // play_rate of 0 leaves both fields at zero.
  if (play_rate <= 100) {
    play_rate_mbps_ = play_rate;
    play_rate_x_ = 0.0;
    ZLOG_INFO("Setting play rate to %d MB/s", play_rate_mbps_);
  } else {
    play_rate_mbps_ = 0;
    play_rate_x_ = play_rate / 10000.0;
    ZLOG_INFO("Setting play rate to %fX", play_rate_x_);
  }
}

void ZelvLidarBase::add_config(Config* c) {
  ZELV_CHECK(c, "invalid config");
  config_manager_.add_config(c);
}

void ZelvLidarBase::remove_config(Config* c) {
  ZELV_CHECK(c, "invalid config");
  config_manager_.remove_config(c);
}

}  // namespace zelvar
