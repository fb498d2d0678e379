// One open LiDAR source: a live LiDAR (TCP point-cloud stream or UDP packets, with its HTTP command channel), a
// recorded point-cloud stream file, or a pcap capture. It owns the packet pool, the command channel, the read
// stage with its input (from open to destruction) and, between start and stop, the pipeline (the two delivering
// stages and the three worker pools) and the client statistics. It answers the stages' requests (ClientServices)
// and the application's settings and questions; a client without a command channel (replay) answers those with
// fixed values.
//
// Life cycle: construct (handle assigned) -> { start -> stop }* -> destroy (only when stopped: fatal otherwise).
// Thread contract: construction, start, stop, destruction and the settings run on the application's threads
// (start and stop not concurrently with each other); the ClientServices operations are called by the pipeline's
// threads as ClientServices says.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base_input.h"
#include "client_pipeline.h"
#include "client_stats.h"
#include "lidar_client_communication.h"
#include "raw_recorder_hooks.h"
#include "stage_client_read.h"
#include "zelv_lidar_base.h"
#include "zelv_sdk_common/galvo_mirror_check.h"
#include "zelv_sdk_common/max_distance_check.h"
#include "zelv_sdk_common/ring_id_converter.h"
#include "zelv_utils/mem_pool_manager.h"
#include "zelv_utils/zelv_thread.h"
#include "zelvar/zelv_client_types.h"

namespace zelvar {

class ZelvLidarClient : public ZelvLidarBase {
 public:
  static constexpr uint32_t kPacketPoolUnits = 700;
  static constexpr uint32_t kPacketPoolUnitSize = kMaxPacketSize;
  static constexpr uint64_t kPacketPoolAlignment = 32;
  static constexpr double kCommandTimeoutSec = 0.5;
  // Raw-data recording: this port tells the LiDAR to stop sending.
  static constexpr uint16_t kRawPortStop = 65535;

  // Live LiDAR at lidar_ip (a dotted IPv4 address; the API validates it) with its HTTP command port; reads the
  // TCP point-cloud stream when use_tcp is set, else UDP packets on udp_port.
  ZelvLidarClient(const char* name, const char* lidar_ip, uint16_t port, bool use_tcp, uint16_t udp_port,
                  InputFactory factory = create_input);
  // Recorded point-cloud stream file (at most 255 characters).
  ZelvLidarClient(const char* name, const char* file_name, int32_t play_rate, int32_t play_round, uint64_t skip,
                  InputFactory factory = create_input);
  // Any replay record: source 1 (stream file) or 4 (capture). Live sources (2, 3) are refused (fatal: the record
  // carries no command port; the API refuses them before).
  ZelvLidarClient(const char* name, const ZelvInputParam& param, InputFactory factory = create_input);
  // The client must be stopped (fatal otherwise).
  ~ZelvLidarClient() override;

  // ---- ZelvLidarBase ----
  int get_value_a(uint32_t key, uint32_t* value) override;
  int get_value_b(uint32_t key, uint32_t* value) override;
  int set_value_a(uint32_t key, uint32_t value) override;
  int set_value_b(uint32_t key, uint32_t value) override;
  int set_model_yaml(const char* model, const char* yaml_filename) override;
  int set_config_name_value(const char* name, const char* value) override;
  int set_reflectance_mode(int mode) override;
  int set_return_mode(int mode) override;
  int set_roi(double h_roi, double v_roi) override;
  int get_roi(double* h_roi, double* v_roi) override;
  int set_mode(int mode, int* mode_before_change, int* status_before_change) override;
  int get_mode_status(int* mode, int* pre_mode, int* status, size_t* in_transition_mode_ms) override;
  int get_attribute(const char* attribute, double* value) override;
  int get_attribute_string(const char* attribute, char* buffer, size_t size) override;
  int set_attribute_string(const char* attribute, const char* value) override;
  int set_faults_save_raw(const char* value) override;
  int get_value_c(uint64_t key, void* value) override;
  // Copies the set (0; 2 when the copy cannot be allocated); used from the next start. cpusetsize 0 or a null set
  // is fatal. With read_only only the "read" worker is bound.
  int set_cpu_affinity(size_t cpusetsize, const cpu_set_t* cpuset, bool read_only) override;
  int get_fw_state(int* state, int* in_progress) override;
  int get_fw_version(char* buffer, size_t size) override;
  int get_sn(char* buffer, size_t size) override;
  int get_model(char* buffer, size_t size) override;
  // Starts the pipeline (a running client is stopped first); 0.
  int start() override;
  // Stops reading, shuts the pipeline down and waits for its threads; logs "%s not started" when not running.
  void stop() override;
  int get_state() override;
  bool is_running() override;

  // ---- ClientServices ----
  void* alloc_buffer(size_t size) override;
  void free_buffer(void* buffer) override;
  void add_deliver_job(ZelvCommonHeader* packet) override;
  void add_deliver2_job(ZelvCommonHeader* packet) override;
  void print_worker_pool_stats(WorkerPoolId pool) override;
  void update_client_stats(uint32_t kind, uint64_t count, uint64_t amount) override;
  // Statistics of the pools and stages; only between start and stop (fatal otherwise).
  void print_stats() override;
  void count_message_callback() override;
  uint32_t lidar_ip_address() override;
  LidarClientCommunication* command_channel() override { return command_channel_.get(); }
  bool force_xyz_pointcloud() const override { return force_xyz_pointcloud_.load(); }
  void reapply_stored_settings() override;
  bool has_galvo_mirror_checker() override { return galvo_checker_.load() != nullptr; }
  int check_galvo_mirror(const ZelvDataPacket* packet, GalvoCheckResult* result) override;
  int feed_max_distance(const ZelvDataPacket* packet) override;
  int process_max_distance_message(const char* text, MaxDistanceResult* result) override;
  void update_ring_id() override;
  RingIdConverterInterface* get_ring_id_converter() override;

  // ---- for diagnostics and tests ----
  bool is_live() const { return command_channel_ != nullptr; }
  bool last_stage_is_up();
  uint64_t message_callback_count() const { return message_callback_count_.load(); }
  const std::string& lidar_ip() const { return lidar_ip_; }
  uint16_t command_port() const { return command_port_; }
  const std::string& file_name() const { return file_name_; }
  uint32_t source() const { return read_stage_->source(); }
  std::string stored_faults_save_raw();
  std::string stored_time_sync_check();
  std::string stored_server_frame_sync();
  std::string raw_data_save_path();
  // The receiver's port while raw data are being received, else 0.
  uint16_t raw_data_port();
  // The pipeline between start and stop (null otherwise).
  ClientPipeline* pipeline() { return pipeline_.get(); }
  MemPool& packet_pool() { return *packet_pool_; }

 private:
  // Reads the LiDAR's attributes for the ring-id converter.
  class RingIdSource : public RingIdConfigSource {
   public:
    explicit RingIdSource(ZelvLidarClient& client) : client_(client) {}
    int get_attribute_string(const char* attribute, char* buffer, size_t size) override {
      return client_.get_attribute_string(attribute, buffer, size);
    }

   private:
    ZelvLidarClient& client_;
  };

  void common_init();
  void create_read_stage(const ZelvInputParam& param, InputFactory factory);
  // Copies a fixed replay answer; 0, or -1 (empty buffer) when it does not fit.
  static int copy_fixed_text(const char* text, char* buffer, size_t size);

  // Attribute setters handled inside the library.
  int set_force_xyz_pointcloud(const char* value);
  int set_save_raw_data(const char* value);
  int set_raw_data_save_path(const char* value);
  int set_steering_wheel_angle(const char* value);
  int set_vehicle_speed(const char* value);
  int set_galvo_ext_ref(const char* value);
  int set_use_ring_id(const char* value);
  // The galvo-mirror checker (and with_max_distance the max-distance checker), created at first use.
  GalvoMirrorCheck* galvo_checker_for_setting(bool with_max_distance);
  // Shuts the raw-data thread down and deletes it and the receiver. client_mutex_ held.
  void delete_raw_recorder_locked();
  static void raw_recorder_thread_body(void* context);

  std::mutex client_mutex_;  // guards last_stage_is_up_, pipeline_, raw_recorder_, it_raw_recorder_,
                             // raw_recoder_save_path_, client_stats_ creation and deletion
  bool last_stage_is_up_ = false;
  std::atomic<uint64_t> message_callback_count_{0};

  std::string lidar_ip_;       // live: the LiDAR; capture: the record's address
  uint16_t command_port_ = 0;  // live only
  std::string file_name_;      // stream file only

  std::unique_ptr<LidarClientCommunication> command_channel_;  // live only
  std::unique_ptr<MemPool> packet_pool_;
  std::unique_ptr<StageClientRead> read_stage_;
  std::unique_ptr<ClientPipeline> pipeline_;  // start to stop
  std::unique_ptr<ClientStats> client_stats_;  // start to stop

  std::atomic<bool> force_xyz_pointcloud_{false};

  std::mutex settings_mutex_;  // guards the three stored texts
  std::string time_sync_check_;
  std::string server_frame_sync_;
  std::string faults_save_raw_ = "0x0";

  std::mutex checker_mutex_;  // serialises creation of the checkers (the pointers are read without it)
  std::atomic<GalvoMirrorCheck*> galvo_checker_{nullptr};      // owned; created at first use
  std::atomic<MaxDistanceCheck*> max_distance_checker_{nullptr};  // owned; created at first use

  std::mutex ring_id_mutex_;  // guards ring_id_converter_ (and its updates)
  RingIdSource ring_id_source_{*this};
  std::unique_ptr<RingIdConverter> ring_id_converter_;

  std::unique_ptr<RawDataReceiver> raw_recorder_;
  std::unique_ptr<ZelvThread> it_raw_recorder_;
  std::string raw_recoder_save_path_;
};

}  // namespace zelvar
