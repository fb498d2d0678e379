// Test doubles of the pipeline: a fake client (real packet pool and configuration registry, recorded callbacks,
// scripted fault checks and commands), a scripted input, and a log-line collector.
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base_input.h"
#include "client_pipeline.h"
#include "client_services.h"
#include "client_stats.h"
#include "zelv_sdk_common/galvo_mirror_check.h"
#include "zelv_sdk_common/max_distance_check.h"
#include "zelv_test_packets/packet_builder.h"
#include "zelv_utils/config.h"
#include "zelv_utils/log.h"
#include "zelv_utils/mem_pool_manager.h"

namespace zelvar::stage_test {

using test_packets::Bytes;

// Collects the logger's lines while it lives.
class LogLines {
 public:
  // Registers this object as the logger's callback context, so it must outlive any logging that
  // could reach it. The destructor sets the callback to null, whoever registered last; keep one
  // collector alive at a time.
  LogLines() { ZelvLog::set_log_callback(&LogLines::record, this); }
  ~LogLines() { ZelvLog::set_log_callback(nullptr, nullptr); }
  // A copy would not be registered itself, and its destructor would cut off the original.
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Lines whose message contains `text`.
  size_t count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& line : lines_) n += line.second.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  bool has(int level, const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : lines_) {
      if (line.first == level && line.second.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  // A static function with the object passed as context, since the logger takes a plain callback.
  // The lock is needed because stages may log from their own threads while a test reads.
  static void record(void* context, int32_t level, const char*, const char*, const char* message) {
    auto* self = static_cast<LogLines*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(level, message);
  }
  mutable std::mutex mutex_;  // guards lines_
  std::vector<std::pair<int, std::string>> lines_;
};

struct MessageSeen {
  uint32_t from_remote;
  int32_t level;
  int32_t code;
  std::string text;
  std::thread::id thread;
};

struct PacketSeen {
  Bytes bytes;
  std::thread::id thread;
};

// A gate the data callback can wait at.
class Gate {
 public:
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The result of the wait is ignored: after 20 seconds the caller goes on even with the gate
    // closed, so a forgotten open() makes a test slow instead of hanging it.
    cv_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });  // bounded
  }

 private:
  std::mutex mutex_;  // guards open_
  std::condition_variable cv_;
  // Starts open, so tests that never touch the gate are not delayed.
  bool open_ = true;
};

// Stands in for a real client behind the ClientServices interface. Stages call the overrides;
// these record what they were asked or answer from scripted fields, and the three static callbacks
// record what an application would have received. With pipeline set, queued packets travel on to
// the real pipeline; without it they are parked here and belong to the test. The recording
// containers share mutex_, while the counters are atomic.
class FakeClient : public ClientServices {
 public:
  explicit FakeClient(uint32_t pool_units = 64)
      : pool_("test_pool", static_cast<uint32_t>(kMaxPacketSize), pool_units, 32, true),
        manager_("LidarClient_") {
    data_callback_.store(&FakeClient::on_data);
    message_callback_.store(&FakeClient::on_message);
    status_callback_.store(&FakeClient::on_status);
  }

  // ---- ClientServices ----
  void add_config(Config* config) override { manager_.add_config(config); }
  void remove_config(Config* config) override { manager_.remove_config(config); }
  const char* get_name() const override { return "fake"; }
  int32_t get_handle() const override { return 7; }
  // Asking for more than a unit holds is a broken precondition and aborts. fail_alloc imitates an
  // empty pool by returning null, and it can be switched while stages run.
  void* alloc_buffer(size_t size) override {
    if (size > kMaxPacketSize) std::abort();
    if (fail_alloc.load()) return nullptr;
    return pool_.alloc();
  }
  void free_buffer(void* buffer) override {
    freed.fetch_add(1);
    pool_.free(buffer);
  }
  // Ownership of the unit passes to the pipeline or to deliver_jobs. The pipeline pointer is read
  // without a lock, so it has to be set before other threads start.
  void add_deliver_job(ZelvCommonHeader* packet) override {
    if (pipeline != nullptr) {
      pipeline->add_deliver_job(packet);
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    deliver_jobs.push_back(packet);
  }
  void add_deliver2_job(ZelvCommonHeader* packet) override {
    if (pipeline != nullptr) {
      pipeline->add_deliver2_job(packet);
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    deliver2_jobs.push_back(packet);
  }
  void print_worker_pool_stats(WorkerPoolId pool) override {
    pool_stats_requests[static_cast<int>(pool)].fetch_add(1);
    if (pipeline != nullptr) pipeline->print_worker_pool_stats(pool);
  }
  void update_client_stats(uint32_t kind, uint64_t count, uint64_t amount) override {
    stats_first[kind].fetch_add(count);
    stats_second[kind].fetch_add(amount);
    if (stats != nullptr) stats->add(kind, count, amount, 0, 0);
  }
  void print_stats() override { print_stats_calls.fetch_add(1); }
  // The callbacks cast this pointer back to FakeClient* and then modify the object, hence the
  // const_cast in a const method.
  void* callback_context() const override { return const_cast<FakeClient*>(this); }
  ZelvMessageCallback message_callback() const override { return message_callback_.load(); }
  ZelvDataPacketCallback data_packet_callback() const override { return data_callback_.load(); }
  ZelvStatusPacketCallback status_packet_callback() const override { return status_callback_.load(); }
  void count_message_callback() override { message_callback_count.fetch_add(1); }
  bool get_recorder_callback(int32_t type, ZelvRecorderCallback* callback, void** context) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (type != 1 || recorder_ == nullptr) return false;
    *callback = recorder_;
    *context = this;
    return true;
  }
  // Clears the recorder only if it is still the one that was to be cancelled, so one installed in
  // the meantime survives.
  void cancel_recorder_callback(int32_t type, ZelvRecorderCallback callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (type == 1 && recorder_ == callback) recorder_ = nullptr;
  }
  void set_play_rate(int32_t rate) override { play_rate = rate; }
  // inet_pton leaves the address in network byte order. The value matches the lidar address that
  // make_param sets, so both describe the same lidar.
  uint32_t lidar_ip_address() override {
    uint32_t address = 0;
    inet_pton(AF_INET, "127.0.0.1", &address);
    return address;
  }
  LidarClientCommunication* command_channel() override { return nullptr; }
  // Notes the calling thread, then answers from fixed fields. Each of the first three pointers may
  // be null; the fourth argument is left untouched.
  int get_mode_status(int* mode, int* pre_mode, int* status, size_t*) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      mode_status_threads.push_back(std::this_thread::get_id());
    }
    if (mode != nullptr) *mode = fake_mode;
    if (pre_mode != nullptr) *pre_mode = fake_mode;
    if (status != nullptr) *status = fake_status;
    return 0;
  }
  bool force_xyz_pointcloud() const override { return force_xyz.load(); }
  void reapply_stored_settings() override { reapply_calls.fetch_add(1); }

  // The six fault commands differ in the text they record and share command_result as their
  // answer. Tests compare these texts literally and in order.
  int set_galvo_mirror_fault() override { return command("inner_fault=57"); }
  int clear_galvo_mirror_fault() override { return command("clear_inner_fault=57"); }
  int set_max_distance_fault() override { return command("inner_fault=58"); }
  int clear_max_distance_fault() override { return command("clear_inner_fault=58"); }
  int set_misalignment_time(int32_t time) override { return command("set_misalignment=" + std::to_string(time)); }
  int clear_misalignment_time() override { return command("heal_misalignment="); }

  bool has_galvo_mirror_checker() override { return galvo_checker.load(); }
  // Records the packet type on each call, then pops one scripted result and returns 1, or returns
  // 0 and leaves result untouched when the script is used up. process_max_distance_message follows
  // the same rule.
  int check_galvo_mirror(const ZelvDataPacket* packet, GalvoCheckResult* result) override {
    std::lock_guard<std::mutex> lock(mutex_);
    galvo_checked_types.push_back(packet->type);
    if (galvo_results.empty()) return 0;
    *result = galvo_results.front();
    galvo_results.pop_front();
    return 1;
  }
  int feed_max_distance(const ZelvDataPacket* packet) override {
    std::lock_guard<std::mutex> lock(mutex_);
    max_distance_fed_types.push_back(packet->type);
    return 0;
  }
  int process_max_distance_message(const char* text, MaxDistanceResult* result) override {
    std::lock_guard<std::mutex> lock(mutex_);
    max_distance_texts.push_back(text);
    if (max_distance_results.empty()) return 0;
    *result = max_distance_results.front();
    max_distance_results.pop_front();
    return 1;
  }
  void update_ring_id() override { ring_id_updates.fetch_add(1); }
  RingIdConverterInterface* get_ring_id_converter() override { return nullptr; }

  // ---- test controls ----
  void set_data_callback(ZelvDataPacketCallback cb) { data_callback_.store(cb); }
  void set_message_callback(ZelvMessageCallback cb) { message_callback_.store(cb); }
  void set_status_callback(ZelvStatusPacketCallback cb) { status_callback_.store(cb); }
  void set_recorder(ZelvRecorderCallback cb) {
    std::lock_guard<std::mutex> lock(mutex_);
    recorder_ = cb;
  }
  ConfigManager& manager() { return manager_; }
  MemPool& pool() { return pool_; }
  uint32_t free_units() { return pool_.get_manager().get_free_count(); }
  // A pool unit holding a copy of the packet.
  ZelvCommonHeader* make_unit(const Bytes& bytes) {
    void* unit = pool_.alloc();
    if (unit == nullptr) std::abort();
    std::memcpy(unit, bytes.data(), bytes.size());
    return static_cast<ZelvCommonHeader*>(unit);
  }
  // The explicit move matters: a member is not moved implicitly on return, and a copy would leave
  // the pointers in the queue to be taken and freed a second time.
  std::vector<ZelvCommonHeader*> take_deliver_jobs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(deliver_jobs);
  }
  std::vector<ZelvCommonHeader*> take_deliver2_jobs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(deliver2_jobs);
  }
  // Returns a copy made under the lock, so a test can look at it while stage threads go on adding
  // entries.
  std::vector<MessageSeen> messages_copy() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages;
  }
  std::vector<PacketSeen> data_copy() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_seen;
  }
  std::vector<std::string> commands_copy() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands;
  }
  size_t data_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_seen.size();
  }

  ClientPipeline* pipeline = nullptr;  // forward queueing when set
  ResourceStats* stats = nullptr;      // forward statistics when set
  std::atomic<bool> fail_alloc{false};
  std::atomic<bool> force_xyz{false};
  std::atomic<bool> galvo_checker{false};
  // When false, on_data stores an entry without bytes, which saves the copy while data_count() and
  // data_points still work.
  std::atomic<bool> keep_data_bytes{true};
  Gate data_gate;
  int command_result = 0;
  int fake_mode = 3;
  int fake_status = 2;
  // Stays at -1 until set_play_rate() is called.
  int32_t play_rate = -1;

  std::atomic<uint64_t> freed{0};
  std::atomic<uint64_t> data_points{0};
  std::atomic<uint64_t> stats_first[kStatsKindCount] = {};
  std::atomic<uint64_t> stats_second[kStatsKindCount] = {};
  std::atomic<uint64_t> pool_stats_requests[3] = {};
  std::atomic<uint64_t> print_stats_calls{0};
  std::atomic<uint64_t> message_callback_count{0};
  std::atomic<uint64_t> reapply_calls{0};
  std::atomic<uint64_t> ring_id_updates{0};
  std::atomic<uint64_t> recorder_calls{0};

  // guarded by mutex_
  std::vector<ZelvCommonHeader*> deliver_jobs;
  std::vector<ZelvCommonHeader*> deliver2_jobs;
  std::vector<MessageSeen> messages;
  std::vector<PacketSeen> data_seen;
  std::vector<PacketSeen> status_seen;
  std::vector<std::string> commands;
  std::vector<std::thread::id> mode_status_threads;
  std::deque<GalvoCheckResult> galvo_results;
  std::deque<MaxDistanceResult> max_distance_results;
  std::vector<uint32_t> galvo_checked_types;
  std::vector<uint32_t> max_distance_fed_types;
  std::vector<std::string> max_distance_texts;
  std::mutex mutex_;

 private:
  int command(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    commands.push_back(text);
    return command_result;
  }
  // Waits at the gate before taking mutex_: a callback held there must not block the other methods
  // that need the lock. The number of bytes copied comes from the packet's own size field, so that
  // field has to be right.
  static int32_t on_data(int32_t, void* context, const ZelvDataPacket* packet) {
    auto* self = static_cast<FakeClient*>(context);
    self->data_gate.wait();
    self->data_points.fetch_add(packet->item_number);
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (self->keep_data_bytes.load()) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(packet);
      self->data_seen.push_back({Bytes(bytes, bytes + packet->common.size), std::this_thread::get_id()});
    } else {
      self->data_seen.push_back({Bytes(), std::this_thread::get_id()});
    }
    return 0;
  }
  static void on_message(int32_t handle, void* context, uint32_t from_remote, int32_t level, int32_t code,
                         const char* text) {
    auto* self = static_cast<FakeClient*>(context);
    if (handle != 7) std::abort();
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->messages.push_back({from_remote, level, code, text, std::this_thread::get_id()});
  }
  static int32_t on_status(int32_t, void* context, const ZelvStatusPacket* packet) {
    auto* self = static_cast<FakeClient*>(context);
    const auto* bytes = reinterpret_cast<const uint8_t*>(packet);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->status_seen.push_back({Bytes(bytes, bytes + kZelvStatusPacketSize), std::this_thread::get_id()});
    return 0;
  }

  MemPool pool_;
  ConfigManager manager_;
  std::atomic<ZelvDataPacketCallback> data_callback_{nullptr};
  std::atomic<ZelvMessageCallback> message_callback_{nullptr};
  std::atomic<ZelvStatusPacketCallback> status_callback_{nullptr};
  ZelvRecorderCallback recorder_ = nullptr;  // guarded by mutex_
};

// A scripted input. File and capture sources: every read() is one round from `rounds` (its packets, then its
// result); after the last round -3. TCP and UDP: read() hands over `rounds[0]`'s packets, then waits (bounded)
// for the stop request. Packets are routed as a real input routes them.
class FakeInput : public BaseInput {
 public:
  struct Round {
    std::vector<Bytes> packets;
    int result = kInputOk;
  };

  FakeInput(ClientServices* c, const ZelvInputParam& p, std::vector<Round> script)
      : BaseInput(c, p), rounds_(std::move(script)) {}

  // A file or capture source plays one round for each call, so three rounds give three results and
  // the fourth call returns kInputRoundsPlayed. A network source plays the first round on each
  // call, which needs a script of at least one round, and then stays inside read() like an open
  // connection.
  int read() override {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      read_times.push_back(now);
    }
    const bool rounds_source = source == kZelvSourceFile || source == kZelvSourcePcap;
    if (rounds_source && next_round_ >= rounds_.size()) return kInputRoundsPlayed;
    const Round& round = rounds_[rounds_source ? next_round_++ : 0];
    for (const Bytes& bytes : round.packets) {
      if (!running.load()) break;
      hand_over(bytes);
    }
    // Set before the wait below, so that a test can tell the packets are out while read() is still
    // running.
    handed_all.store(true);
    if (!rounds_source) {
      // Polls about once per millisecond, at most 20000 times, so a missing stop request ends the
      // wait after 20 seconds or a little more.
      for (int i = 0; i < 20000 && running.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    discontinuity.store(true);
    return round.result;
  }

  void hand_over(const Bytes& bytes) {
    void* unit = client->alloc_buffer(kMaxPacketSize);
    if (unit == nullptr) std::abort();
    std::memcpy(unit, bytes.data(), bytes.size());
    auto* header = static_cast<ZelvCommonHeader*>(unit);
    auto* data = static_cast<ZelvDataPacket*>(unit);
    const bool routed_source = source == kZelvSourceUdp || source == kZelvSourcePcap;
    // The magic is tested before the type, since other packets are laid out differently. With
    // misorder correction on, a UDP or capture packet of type 1 or 4 to 10 takes the data path; a
    // type 2 packet, a status packet or a packet from a file source goes to packet_callback.
    if (misorder_correct.load() != 0 && routed_source && header->magic == kZelvDataMagic &&
        (data->type == 1 || (data->type >= 4 && data->type <= 10))) {
      data_packet_callback(data);
    } else {
      packet_callback(header);
    }
  }

  size_t reads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return read_times.size();
  }

  std::atomic<bool> handed_all{false};
  std::mutex mutex_;  // guards read_times
  std::vector<std::chrono::steady_clock::time_point> read_times;

 private:
  std::vector<Round> rounds_;
  size_t next_round_ = 0;
};

// Factory for the read stage that builds a FakeInput and remembers it.
struct FakeInputFactory {
  std::vector<FakeInput::Round> script;
  // Not owned: the input belongs to whoever called the factory, and this pointer is valid only as
  // long as that owner keeps it.
  FakeInput* created = nullptr;
  LidarClientCommunication* channel_seen = nullptr;
  int calls = 0;

  InputFactory get() {
    // The function captures this, so the FakeInputFactory has to outlive it. script is copied for
    // each input, so a second input starts again at the first round.
    return [this](ClientServices* client, LidarClientCommunication* channel, const ZelvInputParam& param) {
      ++calls;
      channel_seen = channel;
      auto input = std::make_unique<FakeInput>(client, param, script);
      created = input.get();
      return std::unique_ptr<BaseInput>(std::move(input));
    };
  }
};

inline ZelvInputParam make_param(uint32_t source) {
  ZelvInputParam param;
  param.source = source;
  param.set_lidar_ip("127.0.0.1");
  return param;
}

}  // namespace zelvar::stage_test
