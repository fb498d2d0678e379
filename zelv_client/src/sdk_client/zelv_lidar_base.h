// The abstract LiDAR source behind an API handle: the operations the public API calls, and the part every source
// shares (name, handle, the application's callbacks, the recorder callbacks, the replay rate, the CPU set and the
// configuration registry of the client's modules). ZelvLidarClient implements the rest.
//
// Thread contract: the operations are called from the application's threads. The callbacks are kept in atomics
// and the recorder callbacks under one mutex per type, so the pipeline's threads may read them at any time; the
// replay rate is written while the read stage is built (before start) and read at start.
#pragma once

#include <sched.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "client_services.h"
#include "zelv_utils/config.h"
#include "zelvar/zelv_client_types.h"

class RingIdConverterInterface;

namespace zelvar {

class ZelvLidarBase : public ClientServices {
 public:
  // Base name of every module configuration registered with a client.
  static constexpr const char* kConfigBaseName = "LidarClient_";
  static constexpr int32_t kRecorderSlots = ZELV_RECORDER_CALLBACK_TYPE_MAX;

  explicit ZelvLidarBase(const char* name);
  ~ZelvLidarBase() override;
  ZelvLidarBase(const ZelvLidarBase&) = delete;
  ZelvLidarBase& operator=(const ZelvLidarBase&) = delete;

  // ---- operations without behaviour in this library ----
  virtual int get_value_a(uint32_t key, uint32_t* value) = 0;  // 1
  virtual int get_value_b(uint32_t key, uint32_t* value) = 0;  // 1
  virtual int set_value_a(uint32_t key, uint32_t value) = 0;   // 1
  virtual int set_value_b(uint32_t key, uint32_t value) = 0;   // 1
  virtual int set_model_yaml(const char* model, const char* yaml_filename) = 0;  // 0

  // ---- settings and attributes (results: 0 success, -1 refused, or the command channel's result) ----
  // name: "module/key" of a module registered with this client (remembered for modules that register later).
  virtual int set_config_name_value(const char* name, const char* value) = 0;
  virtual int set_reflectance_mode(int mode) = 0;
  virtual int set_return_mode(int mode) = 0;
  virtual int set_roi(double h_roi, double v_roi) = 0;
  virtual int get_roi(double* h_roi, double* v_roi) = 0;
  // Out pointers may be null.
  virtual int set_mode(int mode, int* mode_before_change, int* status_before_change) = 0;
  // get_mode_status(mode, pre_mode, status, in_transition_mode_ms): ClientServices.
  virtual int get_attribute(const char* attribute, double* value) = 0;
  virtual int get_attribute_string(const char* attribute, char* buffer, size_t size) = 0;
  virtual int set_attribute_string(const char* attribute, const char* value) = 0;
  virtual int set_faults_save_raw(const char* value) = 0;
  virtual int get_value_c(uint64_t key, void* value) = 0;  // 1
  virtual int set_cpu_affinity(size_t cpusetsize, const cpu_set_t* cpuset, bool read_only) = 0;
  virtual int get_fw_state(int* state, int* in_progress) = 0;
  virtual int get_fw_version(char* buffer, size_t size) = 0;
  virtual int get_sn(char* buffer, size_t size) = 0;
  virtual int get_model(char* buffer, size_t size) = 0;

  // ---- reading ----
  virtual int start() = 0;
  virtual void stop() = 0;
  // print_stats, get_ring_id_converter, update_client_stats: ClientServices.
  // An operation without behaviour, kept for applications built against the full operation table.
  virtual void reserved_operation() {}
  // STATE_INIT (opened or stopped), STATE_READING, STATE_STOPPING, STATE_STOPPED.
  virtual int get_state() = 0;
  // True from start until stop (also while the read job has not begun, or after the input has ended).
  virtual bool is_running() = 0;

  // ---- shared part ----
  const char* get_name() const override { return name_.c_str(); }
  int32_t get_handle() const override { return handle_; }

  // Stores the message, data and status callbacks and the context; host_time only when not null.
  void set_callbacks(ZelvMessageCallback message_callback, ZelvDataPacketCallback data_callback,
                     ZelvStatusPacketCallback status_callback, ZelvHostTimeCallback host_time_callback,
                     void* context);
  ZelvHostTimeCallback host_time_callback() const { return host_time_callback_.load(); }

  // type 1 to 6 (else fatal). 0 when stored; -1 when that type already has a callback (it stays).
  int set_recorder_callback(int32_t type, ZelvRecorderCallback callback, void* context);
  bool get_recorder_callback(int32_t type, ZelvRecorderCallback* callback, void** context) override;
  void cancel_recorder_callback(int32_t type, ZelvRecorderCallback callback) override;

  void* callback_context() const override { return callback_context_.load(); }
  ZelvMessageCallback message_callback() const override { return message_callback_.load(); }
  ZelvDataPacketCallback data_packet_callback() const override { return data_packet_callback_.load(); }
  ZelvStatusPacketCallback status_packet_callback() const override { return status_packet_callback_.load(); }

  // Replay rate from a parameter's play_rate: 0 to 100 MB/s (0: as fast as possible), above 100 multiples of real
  // time in 1/10000; negative is fatal.
  void set_play_rate(int32_t play_rate) override;
  int32_t play_rate_mbps() const { return play_rate_mbps_; }
  double play_rate_x() const { return play_rate_x_; }

  void add_config(Config* config) override;
  void remove_config(Config* config) override;
  ConfigManager& config_manager() { return config_manager_; }

 protected:
  // Handle given by the registry at construction; 0 before (ZelvLidarClient sets it).
  int32_t handle_ = 0;
  const std::string name_;

  int32_t play_rate_mbps_ = 0;  // see set_play_rate
  double play_rate_x_ = 0.0;

  // CPU set of the worker pools (see ZelvLidarClient::set_cpu_affinity); empty: none.
  std::mutex cpuset_mutex_;           // guards cpuset_, cpuset_read_only_
  std::vector<unsigned char> cpuset_;  // cpusetsize bytes of a cpu_set_t
  bool cpuset_read_only_ = false;

 private:
  std::atomic<ZelvMessageCallback> message_callback_{nullptr};
  std::atomic<ZelvDataPacketCallback> data_packet_callback_{nullptr};
  std::atomic<ZelvStatusPacketCallback> status_packet_callback_{nullptr};
  std::atomic<ZelvHostTimeCallback> host_time_callback_{default_get_host_time};
  std::atomic<void*> callback_context_{nullptr};

  std::array<std::mutex, kRecorderSlots> recorder_mutexes_;  // [type] guards that type's callback and context
  std::array<ZelvRecorderCallback, kRecorderSlots> recorder_callbacks_{};
  std::array<void*, kRecorderSlots> recorder_contexts_{};

  ConfigManager config_manager_;
};

}  // namespace zelvar
