// Raw-data recorder: receives the LiDAR's raw-data UDP stream (Raw4UdpHeader datagrams), keeps one RawSaver per
// message id and writes each recording's data chunks, in sequence order, into a temporary file of the save
// directory; a finished recording is renamed to "<dir>/sn<serial>-<cause>[-incomplete].zelv_raw", the directory
// is kept under its size quota and the application is told through the message callback (level 6, code 8).
//
// Threads: RawReceiver runs its receive loop on its own ZelvThread "raw_recorder"; every RawSaver runs a flush
// thread (writes chunks, finishes the file) and a state thread (inactivity and life-time timers).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "client_services.h"
#include "raw_recorder_hooks.h"
#include "zelv_utils/zelv_thread.h"
#include "zelvar/zelv_packets.h"

namespace zelvar {

// Message code of "[sn%s-%s-%u] raw data recording finished" (level 6).
constexpr int32_t kZelvMessageCodeRawDataFinished = 8;

// Suffix of a final recording; a temporary file is named "<msg_id>-tmp.zelv_raw.<monotonic ns>".
constexpr const char* kRawFileSuffix = ".zelv_raw";
constexpr const char* kRawTempMarker = "-tmp.zelv_raw.";
constexpr const char* kRawIncompleteMark = "-incomplete";
// Longest file-name component the recorder makes (NAME_MAX), and longest path (FILENAME_MAX, terminator
// included).
constexpr size_t kRawMaxNameComponent = 255;
constexpr size_t kRawMaxPath = 4096;

// The recorder's waits. Defaults are the production values; tests shorten them.
struct RawRecorderTimings {
  std::chrono::milliseconds inactivity{30000};         // no datagram for a recording: it is stopped
  std::chrono::milliseconds destroy_after{120000};     // a stopped saver drops datagrams this long, then ends
  std::chrono::milliseconds missing_chunk_wait{1000};  // a missing chunk is given up after this wait
  std::chrono::milliseconds receive_timeout{500};      // receive time-out, bounds how late a stop is noticed
  std::chrono::milliseconds room_wait{500};            // a chunk that finds its saver's cache full waits this long
                                                       // for the file to catch up, then it is dropped and counted
};

// Writes bytes to the temporary file; ::write unless a test injects another (short writes, a full disk).
using RawWriteFunction = std::function<ssize_t(int fd, const void* data, size_t length)>;

// Bounds on what the LiDAR (or anyone sending to the port) can make the recorder hold. Once a recording's chunks
// are being written, a chunk max_cached_chunks or more ahead of the next one to write lies outside its window: it
// is refused and counted, and changes nothing. A saver that reaches one of its cache bounds (chunks or bytes)
// while it waits for a missing chunk gives that chunk up at once (and every other missing one up to the lowest
// chunk cached or arriving), so that writing goes on. When no chunk is missing (the file is written more slowly
// than chunks arrive) the receive thread waits for room at most RawRecorderTimings::room_wait; then the chunk is
// dropped and counted as lost, so that one slow file never holds up the other recordings.
struct RawRecorderLimits {
  size_t max_savers = 100;                    // running recordings at once; datagrams of further new ids are
                                              // refused (stopped savers sitting out their life do not count)
  size_t max_stopped_savers = 100;            // finished savers kept to drop their id's late datagrams; a new
                                              // recording beyond it ends one of them early (their threads)
  uint32_t max_cached_chunks = 1024;          // per saver: chunks cached, and how far ahead of the next one to
                                              // write a chunk may lie
  uint64_t max_cached_bytes = 8u << 20;       // per saver: chunks received and not yet written
  uint64_t max_recording_bytes = 104857600;   // payload bytes per file; more ends the recording incomplete
  uint64_t directory_quota_bytes = 104857600; // ".zelv_raw" files plus kept temporary files per directory
  RawWriteFunction write;                     // empty: ::write
};

// Removes from a serial-number or cause text every character that must not reach a file name: '"', ' ', '.',
// '/', ';', '\'', '\\', '!', '@', '#', '$', '%', '^', '&', '*', '<', '>', '?', ':', '{', '}', '[', ']', '(', ')',
// '|', '~', '`', and every control byte (below 0x20, and 0x7F).
std::string clean_raw_name_text(const char* text, size_t length);

// "<save_path>/sn<sn>-<cause>[-incomplete].zelv_raw". The texts are cut (serial number kept first, at least half
// of the room) so that the last component fits kRawMaxNameComponent bytes; a cut never splits a UTF-8 sequence.
std::string build_raw_final_name(const std::string& save_path, const std::string& sn, const std::string& cause,
                                 bool incomplete);

// True for a name "<digits>-tmp.zelv_raw.<digits>" (a recording's temporary file).
bool is_raw_temp_name(const std::string& name);

// A heap copy of one whole datagram (header included).
class RawDataBuffer {
 public:
  // Copies length bytes. An allocation that fails is retried once after "malloc failed! retry"; a second
  // failure is a failed condition ("malloc failed").
  RawDataBuffer(const void* data, uint32_t length);
  ~RawDataBuffer();
  RawDataBuffer(const RawDataBuffer&) = delete;
  RawDataBuffer& operator=(const RawDataBuffer&) = delete;

  // The copy exists and holds more than the header.
  bool is_valid() const { return data_ != nullptr && length_ > Raw4UdpHeader::kHeaderSize; }
  const uint8_t* data() const { return data_; }
  uint32_t length() const { return length_; }
  const uint8_t* payload() const { return data_ + Raw4UdpHeader::kHeaderSize; }
  uint32_t payload_length() const { return length_ - static_cast<uint32_t>(Raw4UdpHeader::kHeaderSize); }

 private:
  uint8_t* data_ = nullptr;
  uint32_t length_ = 0;
};

class RawReceiver;

// One recording (one message id). Created RUNNING; starts its flush and state threads at once.
// Thread contract: add() from the receive thread only; shutdown() and the destructor from the owner (the receive
// thread) only; status() from any thread.
class RawSaver {
 public:
  enum class Status : int32_t { RUNNING = 0, STOPPED = 1, DESTROYED = 2 };

  // client and receiver not owned, never null; the saver takes the receiver's save path, waits and limits now.
  RawSaver(ClientServices* client, RawReceiver* receiver, uint32_t msg_id);
  ~RawSaver();  // shutdown(), then frees everything, chunks added after the final cache cleaning included
  RawSaver(const RawSaver&) = delete;
  RawSaver& operator=(const RawSaver&) = delete;

  // One datagram (header included). Dropped unless RUNNING, longer than the header and of type 0, 1 or 2;
  // a data chunk is dropped when its sequence number was written or given up already, is cached already, or lies
  // outside the window (each counted in refused_chunks but a duplicate). A chunk that reaches a cache bound gives
  // up the missing chunks before it (see RawRecorderLimits), or waits at most room_wait for the flush thread to
  // make room, and is then dropped and counted lost.
  void add(const uint8_t* data, uint32_t length);
  // Makes the saver DESTROYED and joins its threads; an open recording is finished first. Idempotent.
  void shutdown();

  Status status() const;
  uint32_t msg_id() const { return msg_id_; }
  // Chunks lost to the file so far: sequence numbers given up (waited for in vain, or skipped at a cache bound),
  // chunks dropped for lack of room, a chunk whose write failed, and at the finish of a recording that did not
  // write its last chunk, those cached and never written and, when it never arrived, the last chunk.
  uint64_t lost_chunks() const { return lost_chunks_.load(); }
  // Data chunks refused: outside the window, behind the next one to write (late copies of chunks written or given
  // up), or arriving after the recording was finished.
  uint64_t refused_chunks() const { return refused_chunks_.load(); }

 private:
  // Flush thread.
  void flush_loop();
  // Writes one chunk; true when the file is complete (last chunk written, or it cannot be written further).
  bool write_chunk(const RawDataBuffer& data_buf);
  void finish();
  void apply_quota();
  void clear_cache();
  void close_tmp_file();
  // State thread.
  void state_loop();
  // Leaves RUNNING (if still so) for `to`; wakes both threads. Must not be called with either lock held.
  void change_status(Status to);
  void wake_flush();
  // Gives up every missing chunk from next_seq_ up to the nearest chunk cached, or `arriving` when that is nearer
  // (pass next_seq_ - 1 for none). cache_mutex_ held.
  void give_up_missing_locked(uint32_t arriving);
  // A data chunk would pass a cache bound. cache_mutex_ held.
  bool at_cache_bound_locked(uint32_t seq_no, uint32_t length) const;
  std::string prefix() const;  // "[sn%s-%s-%u]"

  ClientServices* const client_;
  RawReceiver* const receiver_;
  const uint32_t msg_id_;
  const std::string save_path_;
  const RawRecorderTimings timings_;
  const RawRecorderLimits limits_;

  mutable std::mutex text_mutex_;  // guards sn_, cause_ (written by add, read by the flush and state threads)
  std::string sn_;
  std::string cause_;

  // Flush thread only.
  std::string tmp_file_name_;
  int32_t tmp_fd_ = -1;
  int64_t last_written_seq_ = -1;
  bool incomplete_ = false;
  bool last_chunk_written_ = false;
  uint64_t written_bytes_ = 0;

  mutable std::mutex cache_mutex_;    // guards cache_, cached_bytes_, next_seq_, sequence_started_, chunks_taken_,
                                      // dropped_, last_chunk_seen_
  std::condition_variable flush_cv_;  // the chunk next_seq_ names may be there now
  std::condition_variable room_cv_;   // the flush thread took a chunk out of the cache
  std::unordered_map<uint32_t, std::unique_ptr<RawDataBuffer>> cache_;
  uint64_t cached_bytes_ = 0;
  uint32_t next_seq_ = 0;
  bool sequence_started_ = false;  // next_seq_ moved (a chunk taken or given up): lower numbers are stale
  uint64_t chunks_taken_ = 0;
  std::set<uint32_t> dropped_;  // chunks dropped for lack of room, counted lost already, not yet passed
  bool last_chunk_seen_ = false;  // the chunk that ends the recording was cached

  mutable std::mutex state_mutex_;  // guards status_, activity_
  std::condition_variable state_cv_;
  Status status_ = Status::RUNNING;
  uint64_t activity_ = 0;  // accepted datagrams; a change restarts the inactivity wait

  std::atomic<bool> leaving_{false};  // status_ is no longer RUNNING (read by the flush wait)
  std::atomic<uint64_t> lost_chunks_{0};
  std::atomic<uint64_t> refused_chunks_{0};

  std::thread flush_thread_;  // joined by the state thread
  std::thread state_thread_;  // joined by shutdown()
};

// The receive side: one UDP port, one saver per message id. The client runs run() on its "raw_recorder" thread
// (RawDataReceiver); start()/stop() instead run it on a "raw_recorder" thread of the receiver's own.
// Thread contract: run, start, stop and the destructor from the owner (the client, under its mutex) or the
// thread it runs on; set_save_path, save_path and the counters from any thread.
class RawReceiver : public RawDataReceiver {
 public:
  // client must not be null ("lidar client is null!"); port 0 binds any free port (tests).
  RawReceiver(ClientServices* client, uint16_t port, std::string save_path, RawRecorderTimings timings = {},
              RawRecorderLimits limits = {});
  ~RawReceiver() override;  // stop()
  RawReceiver(const RawReceiver&) = delete;
  RawReceiver& operator=(const RawReceiver&) = delete;

  // RawDataReceiver
  uint16_t port() const override { return port_; }
  void set_save_path(const std::string& path) override;
  // Receive loop until thread->has_shutdown() (tested after every receive attempt, so at least every
  // receive_timeout): opens the socket unless start() did ("create socket failed, port:%d" and return when it
  // cannot), then on the way out finishes and destroys every saver and closes the socket. thread null: failed
  // condition ("ctx of RawReceiver is not set").
  void run(ZelvThread* thread) override;

  // Binds the port and starts run() on a "raw_recorder" thread owned by the receiver. False (and "create socket
  // failed, port:%d") when the socket cannot be made; true at once when already started.
  bool start();
  // Shuts that thread down (every open recording is finished and reported first). Idempotent.
  void stop();
  bool is_running() const { return own_thread_ != nullptr; }

  // The port actually bound (differs from port() for port 0); 0 while no socket is open.
  uint16_t bound_port() const { return bound_port_.load(); }
  std::string save_path() const;
  const RawRecorderTimings& timings() const { return timings_; }
  const RawRecorderLimits& limits() const { return limits_; }

  // Datagrams dropped because they did not come from the LiDAR's address.
  uint64_t foreign_datagrams() const { return foreign_datagrams_.load(); }
  // Savers held (running and stopped). The receive thread only (or, with no receive thread, the owner).
  size_t saver_count() const { return savers_.size(); }
  // Datagrams of a new message id refused because max_savers recordings were running.
  uint64_t refused_datagrams() const { return refused_datagrams_.load(); }

  // One datagram from the LiDAR's address as the receive loop hands it on: starts or feeds the recording of its
  // message id. The receive thread only (or, with no receive thread, the owner).
  void handle_datagram(const uint8_t* data, uint32_t length);

 private:
  bool open_socket();
  void close_socket();
  void remove_destroyed_savers();
  // Room for one more saver: false when max_savers are running; ends a stopped saver when max_stopped_savers wait.
  bool make_room_for_saver();
  void destroy_all_savers();

  ClientServices* const client_;
  const uint16_t port_;
  const RawRecorderTimings timings_;
  const RawRecorderLimits limits_;

  mutable std::mutex path_mutex_;  // guards save_path_
  std::string save_path_;

  // Owner thread (start/stop).
  std::unique_ptr<ZelvThread> own_thread_;
  // Opened by start before the thread runs, or by run; the receive thread only after.
  int socket_fd_ = -1;
  uint32_t lidar_address_ = 0;  // network order
  std::atomic<uint16_t> bound_port_{0};

  // Receive thread only.
  std::unordered_map<uint32_t, std::unique_ptr<RawSaver>> savers_;

  std::atomic<uint64_t> foreign_datagrams_{0};
  std::atomic<uint64_t> refused_datagrams_{0};
};

}  // namespace zelvar
