// What the read stage, its inputs, the two delivering stages and the client statistics ask of the LiDAR client
// they work for: packet buffers, queueing to the next stage, configuration registration, statistics, the
// application's callbacks, the sender test, the LiDAR's identity, and the fault commands, fault checks and ring
// ids. The LiDAR client implements it; tests implement it with a fake.
//
// Thread contract (per operation below): the packet services, queueing, statistics, callbacks and the sender
// test are called from the read worker, the UDP receive threads and the two delivering workers at once; the
// client makes them safe (the pool and the worker pools lock internally, callbacks are read atomically,
// recorder callbacks under their mutex). The fault commands, checks and ring-id operations are called from the
// "deliver" worker only.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "client_config_registrar.h"
#include "input_ledger.h"
#include "zelvar/zelv_client_types.h"
#include "zelvar/zelv_packet_utils.h"
#include "zelvar/zelv_packets.h"

class RingIdConverterInterface;

namespace zelvar {

class LidarClientCommunication;
struct GalvoCheckResult;
struct MaxDistanceResult;

// Reading state of a client (its read stage's state).
enum ZelvReadState : uint32_t {
  STATE_INIT = 0,      // opened or stopped: the read job has not begun
  STATE_READING = 1,   // the read job runs
  STATE_STOPPING = 2,  // stop waits for the read job to end
  STATE_STOPPED = 3,   // the read job has ended (end of input, failure or stop)
};

// Packet kinds of update_client_stats (ClientStats counters).
enum ClientStatsKind : uint32_t {
  kStatsRead = 0,     // packets read, bytes
  kStatsData = 1,     // data packets, bytes
  kStatsPoint = 2,    // frames, points
  kStatsMessage = 3,  // message packets, bytes
  kStatsStatus = 4,   // status packets, bytes
  kStatsKindCount = 5,
};

// The client's three worker pools.
enum class WorkerPoolId { kRead, kDeliver, kDeliver2 };

// Message codes of the library's own messages (beside kZelvMessageCode* of zelv_client_types.h).
constexpr int32_t kZelvMessageCodeVersionMismatch = 1;  // level 6
constexpr int32_t kZelvMessageCodeSetSettings = 9;      // from the LiDAR: re-apply the stored settings
constexpr int32_t kZelvMessageCodeRingId = 10;          // from the LiDAR: ring-id layout changed
constexpr int32_t kZelvMessageCodeGalvoCheck = 10001;   // galvo-mirror check result (library)
constexpr int32_t kZelvMessageCodeMaxDistance = 10002;  // max-distance window (LiDAR) and result (library)

// Size of a formatted message text, terminator included.
constexpr size_t kZelvMessageTextSize = 1024;

class ClientServices : public ClientConfigRegistrar {
 public:
  ~ClientServices() override = default;

  // add_config / remove_config (ClientConfigRegistrar): register a module's Config with the client's
  // configuration manager; a null configuration is fatal ("invalid config"). Any thread.

  // ---- identity ----
  // The name given at open (log lines). Any thread; valid for the client's life.
  virtual const char* get_name() const = 0;
  // The handle passed to every application callback.
  virtual int32_t get_handle() const = 0;

  // ---- packet buffers ("packet_pool": 700 units of kMaxPacketSize bytes) ----
  // A unit of the pool, or null when the pool is empty. size above kMaxPacketSize is fatal. Any thread.
  virtual void* alloc_buffer(size_t size) = 0;
  // Returns a unit (its start address) to the pool. Any thread.
  virtual void free_buffer(void* buffer) = 0;

  // ---- queueing: the packet (a pool unit) now belongs to the next stage ----
  // Non-blocking add to the "deliver" pool's normal queue: a full queue discards (the discarded job reaches
  // StageClientDeliver::process_job with process = false on this thread) or, in never-drop mode, waits.
  virtual void add_deliver_job(ZelvCommonHeader* packet) = 0;
  // The same on the "deliver2" pool (never drops: a full queue waits).
  virtual void add_deliver2_job(ZelvCommonHeader* packet) = 0;
  // Logs the statistics line of one of the client's worker pools (nothing while the pools do not exist).
  virtual void print_worker_pool_stats(WorkerPoolId pool) = 0;

  // ---- statistics ----
  // Adds to the client statistics (kind: ClientStatsKind); only between start and stop (fatal otherwise).
  virtual void update_client_stats(uint32_t kind, uint64_t count, uint64_t amount) = 0;
  // Prints the statistics of the worker pools and stages (ClientStats calls it on its full print).
  virtual void print_stats() = 0;

  // ---- the application's callbacks (each read once per use; may change between reads) ----
  virtual void* callback_context() const = 0;
  virtual ZelvMessageCallback message_callback() const = 0;
  virtual ZelvDataPacketCallback data_packet_callback() const = 0;
  virtual ZelvStatusPacketCallback status_packet_callback() const = 0;
  // Adds 1 to the count of messages handed to the message callback.
  virtual void count_message_callback() = 0;
  // The ledger of the client's input (kept from the open on): every stage counts there what it delivered and
  // what it lost, and the input why it stopped early. Any thread.
  InputLedger& ledger() { return ledger_; }
  const InputLedger& ledger() const { return ledger_; }
  // Reads the recorder callback of a type (1..6) and its context under that type's mutex; false when unset.
  virtual bool get_recorder_callback(int32_t type, ZelvRecorderCallback* callback, void** context) = 0;
  // Clears the recorder callback of a type and its context under the mutex, if it still is `callback`.
  virtual void cancel_recorder_callback(int32_t type, ZelvRecorderCallback callback) = 0;

  // ---- replay ----
  // Sets the client's replay rate from an open parameter's play_rate (0..100 MB/s, above 100 multiples of
  // real time in units of 1/10000; negative is fatal). Called by the read stage for file and capture sources.
  virtual void set_play_rate(int32_t play_rate) = 0;

  // ---- the LiDAR ----
  // The LiDAR's IPv4 address in network byte order.
  virtual uint32_t lidar_ip_address() = 0;
  // True when sender (network order) is the LiDAR's address; otherwise counts a foreign datagram in a
  // process-wide counter, warns on its 1st, 8193rd, ... occurrence, and gives false. Any thread.
  bool is_from_lidar(uint32_t lidar_address, uint32_t sender_address);
  // The command channel of a live client; null for file and capture replay.
  virtual LidarClientCommunication* command_channel() = 0;
  // Logs the LiDAR's identity keys, serial number and frame rate. 0 without a command channel; the first
  // failing key's result otherwise (a failing serial number likewise; the frame rate never fails).
  // Default: through command_channel(). Run by the TCP and UDP inputs on the read worker before reading.
  virtual int query_remote_info();
  // The LiDAR's mode and status (out pointers may be null). May block on an HTTP request: never call it on a
  // receive or delivering thread (ClientStats refreshes it on a thread of its own).
  virtual int get_mode_status(int* mode, int* pre_mode, int* status, size_t* in_transition_mode_ms) = 0;

  // ---- settings read by the delivering stage ----
  // The attribute "force_xyz_pointcloud".
  virtual bool force_xyz_pointcloud() const = 0;
  // On LiDAR message code 9: set_faults_save_raw with the stored faults-save-raw text, then, each only if its
  // stored text is not empty, set_attribute_string of "time_sync_check" and of "server_frame_sync".
  virtual void reapply_stored_settings() = 0;

  // ---- fault commands ("deliver" worker); default: the command channel, -1 without one ----
  virtual int set_galvo_mirror_fault();             // "inner_fault" = "57"
  virtual int clear_galvo_mirror_fault();           // "clear_inner_fault" = "57"
  virtual int set_max_distance_fault();             // "inner_fault" = "58"
  virtual int clear_max_distance_fault();           // "clear_inner_fault" = "58"
  virtual int set_misalignment_time(int32_t time);  // "set_misalignment" = time in decimal
  virtual int clear_misalignment_time();            // "heal_misalignment" = ""

  // ---- fault checks and ring ids ("deliver" worker) ----
  virtual bool has_galvo_mirror_checker() = 0;
  // With a galvo-mirror checker its check (1: result filled); without one 1 with code 1799 on a packet whose
  // last_sub_frame is set, else 0.
  virtual int check_galvo_mirror(const ZelvDataPacket* packet, GalvoCheckResult* result) = 0;
  // With a max-distance checker its feed, else -1.
  virtual int feed_max_distance(const ZelvDataPacket* packet) = 0;
  // With a max-distance checker its message handling (1: result filled), else -1.
  virtual int process_max_distance_message(const char* text, MaxDistanceResult* result) = 0;
  // Updates the ring-id converter when one exists (message code 10).
  virtual void update_ring_id() = 0;
  // The ring-id converter when it exists and is ready, else null.
  virtual RingIdConverterInterface* get_ring_id_converter() = 0;

  // ---- message hand-over to the application ----
  // Formats into kZelvMessageTextSize bytes (cut and terminated); unless code is 10002 logs
  // "message_callback: name=%s level=%d, code=%d, message=%s" at `level`; when the message callback is set,
  // counts it and calls it with (handle, context, from_remote 0, level, code, text). Any thread.
  void do_message_callback(int32_t level, int32_t code, const char* format, ...) __attribute__((format(printf, 4, 5)));
  void do_message_callback_v(int32_t level, int32_t code, const char* format, va_list args)
      __attribute__((format(printf, 4, 0)));

  // Foreign datagrams counted by is_from_lidar so far (process-wide).
  static uint32_t foreign_sender_count();

 private:
  int send_fault_command(const char* key, const char* value);

  InputLedger ledger_;
};

// Calls the type-1 recorder callback of the client with one packet, when one is set; a non-zero result logs
// "recorder_callback[%d] return %d, cancel callback" and cancels it. Called by the read stage for every packet.
void call_packet_recorder(ClientServices* client, const ZelvCommonHeader* packet);

}  // namespace zelvar
