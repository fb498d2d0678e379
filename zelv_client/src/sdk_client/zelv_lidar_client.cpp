// The LiDAR client: construction per source, start and stop of the pipeline, destruction, and the services the
// pipeline asks of it. The attributes and settings are in client_attributes.cpp.
#include "zelv_lidar_client.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "handle_registry.h"
#include "zelv_utils/log.h"
#include "zelv_utils/net_manager.h"
#include "zelvar/zelv_lidar_api.h"

ZELV_LOG_FILE_NAME("zelv_lidar_client");

namespace zelvar {

// The command channel is built before the read stage, because create_read_stage hands its pointer
// on; in the other order the stage would get null, as it does for a replay.
ZelvLidarClient::ZelvLidarClient(const char* name, const char* lidar_ip, uint16_t port, bool use_tcp,
                                 uint16_t udp_port, InputFactory factory)
    : ZelvLidarBase(name) {
  ZELV_CHECK(lidar_ip != nullptr, "%s", "lidar_ip is NULL");
  common_init();
  lidar_ip_ = lidar_ip;
  command_port_ = port;
  command_channel_ = std::make_unique<LidarClientCommunication>(this, lidar_ip, port, kCommandTimeoutSec);

  ZelvInputParam param;
  param.source = use_tcp ? kZelvSourceTcp : kZelvSourceUdp;
  if (!use_tcp) param.udp_port = udp_port;
  ZELV_CHECK(param.set_lidar_ip(lidar_ip), "invalid lidar address %s", lidar_ip);
  create_read_stage(param, std::move(factory));
  ZLOG_INFO("%s uses live lidar at %s port=%hu udp_port=%hu", get_name(), lidar_ip, port, udp_port);
}

// command_channel_ stays null here, which is what is_live() and start() go by to tell a replay
// from a live LiDAR.
ZelvLidarClient::ZelvLidarClient(const char* name, const char* file_name, int32_t play_rate, int32_t play_round,
                                 uint64_t skip, InputFactory factory)
    : ZelvLidarBase(name) {
  ZELV_CHECK(file_name != nullptr, "%s", "file name is NULL");
  common_init();
  file_name_ = file_name;

  ZelvInputParam param;
  param.source = kZelvSourceFile;
  ZELV_CHECK(param.set_file_name(file_name), "file name too long: %s", file_name);
  param.play_rate = play_rate;
  param.play_round = play_round;
  param.skip = skip;
  create_read_stage(param, std::move(factory));
  // The rates are logged after create_read_stage because they are set while the read stage is
  // built.
  ZLOG_INFO("%s open file %s, rate=%dMB/s %fX", get_name(), file_name, play_rate_mbps_, play_rate_x_);
}

ZelvLidarClient::ZelvLidarClient(const char* name, const ZelvInputParam& param, InputFactory factory)
    : ZelvLidarBase(name) {
  // A live record would need the LiDAR's command port, which the record does not hold.
  ZELV_CHECK(param.source != kZelvSourceTcp && param.source != kZelvSourceUdp,
             "%s source %u needs a command port: open it live", name != nullptr ? name : "", param.source);
  common_init();
  lidar_ip_ = param.lidar_ip;
  if (param.source == kZelvSourceFile) file_name_ = param.file_name;
  create_read_stage(param, std::move(factory));
}

void ZelvLidarClient::common_init() {
  // A handle other than 0 marks a client that has been initialised, so a second call is fatal.
  ZELV_CHECK(handle_ == 0, "%s cannot init twice handle_=%d", get_name(), handle_);
  handle_ = HandleRegistry::instance().next_handle();
  packet_pool_ = std::make_unique<MemPool>("packet_pool", kPacketPoolUnitSize, kPacketPoolUnits,
                                           kPacketPoolAlignment, false);
}

void ZelvLidarClient::create_read_stage(const ZelvInputParam& param, InputFactory factory) {
  read_stage_ = std::make_unique<StageClientRead>(this, command_channel_.get(), param, std::move(factory));
}

ZelvLidarClient::~ZelvLidarClient() {
  ZLOG_INFO("%s close", get_name());
  bool still_up = false;
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    // Copied out under the lock so that the check below runs with the mutex released.
    still_up = last_stage_is_up_;
  }
  ZELV_CHECK(!still_up, "forgot to call lidar stop?");
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    delete_raw_recorder_locked();
  }
  command_channel_.reset();
  {
    std::lock_guard<std::mutex> lock(cpuset_mutex_);
    cpuset_.clear();
  }
  read_stage_.reset();  // deletes its input; held packets go back to the pool first
  packet_pool_.reset();
  // The checkers are raw owned pointers in atomics, since they are read without a lock. Deleting
  // null does nothing, so checkers that were never created need no test.
  delete galvo_checker_.exchange(nullptr);
  delete max_distance_checker_.exchange(nullptr);
  {
    std::lock_guard<std::mutex> lock(ring_id_mutex_);
    ring_id_converter_.reset();
  }
}

// ---- operations without behaviour ----

int ZelvLidarClient::get_value_a(uint32_t /*key*/, uint32_t* /*value*/) { return 1; }
int ZelvLidarClient::get_value_b(uint32_t /*key*/, uint32_t* /*value*/) { return 1; }
int ZelvLidarClient::set_value_a(uint32_t /*key*/, uint32_t /*value*/) { return 1; }
int ZelvLidarClient::set_value_b(uint32_t /*key*/, uint32_t /*value*/) { return 1; }
int ZelvLidarClient::set_model_yaml(const char* /*model*/, const char* /*yaml_filename*/) { return 0; }
int ZelvLidarClient::get_value_c(uint64_t /*key*/, void* /*value*/) { return 1; }

// ---- start and stop ----

int ZelvLidarClient::set_cpu_affinity(size_t cpusetsize, const cpu_set_t* cpuset, bool read_only) {
  ZELV_CHECK(cpusetsize > 0 && cpuset != NULL, "invalid calling parameter");
  // The copy is made before the lock is taken: a failed allocation returns 2 and leaves the stored
  // set as it was, and the mutex is held only for the move.
  std::vector<unsigned char> copy;
  try {
    copy.assign(reinterpret_cast<const unsigned char*>(cpuset), reinterpret_cast<const unsigned char*>(cpuset) + cpusetsize);
  } catch (const std::bad_alloc&) {
    ZLOG_ERROR("cannot allocate memory for cpuset");
    return 2;
  }
  std::lock_guard<std::mutex> lock(cpuset_mutex_);
  cpuset_ = std::move(copy);
  cpuset_read_only_ = read_only;
  return 0;
}

bool ZelvLidarClient::last_stage_is_up() {
  std::lock_guard<std::mutex> lock(client_mutex_);
  return last_stage_is_up_;
}

bool ZelvLidarClient::is_running() { return last_stage_is_up(); }

// Takes a copy of the settings, builds pipeline and statistics under client_mutex_, then starts
// the pipeline with the mutex released. A running client goes through a full stop first.
int ZelvLidarClient::start() {
  if (last_stage_is_up()) stop();

  // The version the public header was written for against the one this library reports.
  const char* version = zelv_api_version();
  // Only the length of the header's prefix is compared, so later characters may differ. A mismatch
  // is reported through the message callback and does not prevent the start.
  if (std::strncmp(version, ZELV_LIDAR_API_VERSION_PREFIX, std::strlen(ZELV_LIDAR_API_VERSION_PREFIX)) != 0) {
    do_message_callback(kLogInfo, kZelvMessageCodeVersionMismatch,
                        "Header file zelv_lidar_api.h and libzelvlidar.so file version mismatch: %s vs %s. ",
                        ZELV_LIDAR_API_VERSION_PREFIX, version);
  }
  ZLOG_INFO("%s start", get_name());
  ZLOG_INFO("%s LIDAR SDK version is %s", get_name(), zelv_api_version());
  ZLOG_INFO("%s LIDAR SDK build tag is %s", get_name(), zelv_api_build_tag());
  ZLOG_INFO("%s LIDAR SDK build time is %s", get_name(), zelv_api_build_time());

  std::vector<unsigned char> cpuset;
  bool cpuset_read_only = false;
  {
    std::lock_guard<std::mutex> lock(cpuset_mutex_);
    // With a local copy, the pointer in options stays valid even if set_cpu_affinity replaces the
    // stored set during construction.
    cpuset = cpuset_;
    cpuset_read_only = cpuset_read_only_;
  }
  PipelineOptions options;
  // A null command channel marks a replay; together with the two rates it decides whether the
  // deliver stage may drop packets.
  options.deliver_never_drops =
      ClientPipeline::deliver_never_drops(command_channel_ != nullptr, play_rate_mbps_, play_rate_x_);
  options.read_priority = ClientPipeline::default_read_priority();
  options.cpuset_size = cpuset.size();
  options.cpuset = cpuset.empty() ? nullptr : reinterpret_cast<const cpu_set_t*>(cpuset.data());
  options.cpuset_read_only = cpuset_read_only;

  ClientPipeline* pipeline = nullptr;
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    ZELV_CHECK(!last_stage_is_up_, "%s forget to call stop before restart?", get_name());
    // The pools copy the CPU set, so the local copy may go after construction.
    pipeline_ = std::make_unique<ClientPipeline>(this, read_stage_.get(), options);
    // Must exist before the pipeline starts, because update_client_stats fails its check while
    // client_stats_ is null.
    client_stats_ = std::make_unique<ClientStats>(this);
    pipeline = pipeline_.get();
  }
  // The callback locks client_mutex_ itself, and a std::mutex cannot be locked twice by one
  // thread, so the call is made outside the block above. The flag set here is what stop() and
  // is_running() go by.
  pipeline->start([this] {
    std::lock_guard<std::mutex> lock(client_mutex_);
    last_stage_is_up_ = true;
  });
  ZLOG_INFO("%s started", get_name());
  return 0;
}

void ZelvLidarClient::stop() {
  ClientPipeline* pipeline = nullptr;
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    pipeline = last_stage_is_up_ ? pipeline_.get() : nullptr;
  }
  // Judged by the pipeline rather than the read state alone: right after start the read job may not have begun
  // yet (STATE_INIT), and such a client must still be stopped.
  if (pipeline == nullptr) {
    ZLOG_INFO("%s not started", get_name());
    return;
  }
  ZLOG_INFO("%s stop stage_read_", get_name());
  // Has to come before the flag is cleared, since print_stats aborts when the last stage is not
  // up.
  print_stats();
  // Waits without client_mutex_: a pipeline thread may still need it, for example in
  // print_worker_pool_stats, and holding it here would block both sides.
  pipeline->stop();  // waits for the read loop, then shuts "read", "deliver" and "deliver2" down

  std::unique_ptr<ClientPipeline> finished_pipeline;
  std::unique_ptr<ClientStats> finished_stats;
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    // Cleared only after the pipeline has stopped, so is_running() stays true while its threads
    // are finishing.
    last_stage_is_up_ = false;
    // The recorder thread is only shut down here; its object stays, and the destructor removes it
    // through delete_raw_recorder_locked. has_shutdown() avoids a second shutdown.
    if (it_raw_recorder_ && !it_raw_recorder_->has_shutdown()) {
      ZLOG_INFO("%s shutdown raw recorder", get_name());
      it_raw_recorder_->shutdown();
    }
    ZLOG_INFO("%s final cleanup done", get_name());
    // Moving both out under the lock makes the members null at once for other callers, while the
    // objects themselves are destroyed after the lock is released.
    finished_stats = std::move(client_stats_);
    finished_pipeline = std::move(pipeline_);
  }
  // Every pipeline thread has ended: nothing uses the statistics or the pools any more.
  finished_stats.reset();
  finished_pipeline.reset();
  ZLOG_INFO("%s stopped", get_name());
}

int ZelvLidarClient::get_state() { return static_cast<int>(read_stage_->get_state()); }

// Holds client_mutex_ for the whole printout, so stop() cannot take the pipeline away meanwhile.
// Code reached from here must not call a client function that locks the same mutex.
void ZelvLidarClient::print_stats() {
  std::lock_guard<std::mutex> lock(client_mutex_);
  if (!last_stage_is_up_ || !pipeline_) {
    ZLOG_FATAL("last_stage is not up");
    std::abort();
  }
  pipeline_->print_stats();
}

// ---- services to the pipeline ----

void* ZelvLidarClient::alloc_buffer(size_t size) {
  // The size is only checked, never used to choose a unit: every unit has kPacketPoolUnitSize
  // bytes, so a 54-byte request takes as much of the pool as the largest packet.
  ZELV_CHECK(size <= kMaxPacketSize, "%lu too big", static_cast<unsigned long>(size));
  return packet_pool_->alloc();
}

void ZelvLidarClient::free_buffer(void* buffer) { packet_pool_->free(buffer); }

// Reads pipeline_ without the mutex. This relies on the callers being pipeline threads, which have
// ended before stop() moves the pointer out.
void ZelvLidarClient::add_deliver_job(ZelvCommonHeader* packet) { pipeline_->add_deliver_job(packet); }

void ZelvLidarClient::add_deliver2_job(ZelvCommonHeader* packet) { pipeline_->add_deliver2_job(packet); }

void ZelvLidarClient::print_worker_pool_stats(WorkerPoolId pool) {
  std::lock_guard<std::mutex> lock(client_mutex_);
  // Does nothing before start or once stop() has taken the pipeline, unlike print_stats, which
  // aborts then.
  if (pipeline_) pipeline_->print_worker_pool_stats(pool);
}

void ZelvLidarClient::update_client_stats(uint32_t kind, uint64_t count, uint64_t amount) {
  ZELV_CHECK(client_stats_, "client_stats");
  client_stats_->add(kind, count, amount, 0, 0);
}

// Relaxed order is enough for a plain counter, as no other data is published through it.
void ZelvLidarClient::count_message_callback() { message_callback_count_.fetch_add(1, std::memory_order_relaxed); }

// Parses the stored text on each call. A result other than 1 is fatal, so the client must have
// been opened with a valid address.
uint32_t ZelvLidarClient::lidar_ip_address() {
  uint32_t address = 0;
  const int ret = zelv_inet_pton(lidar_ip_.c_str(), &address);
  ZELV_CHECK(ret == 1, "zelv_inet_pton returns %d", ret);
  return address;
}

}  // namespace zelvar
