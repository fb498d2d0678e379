#include "raw_recorder.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <vector>

#include "zelv_utils/log.h"
#include "zelv_utils/utils.h"
#include "zelvar/zelv_packet_utils.h"

ZELV_LOG_FILE_NAME("raw_recorder")

namespace zelvar {

namespace {

constexpr size_t kReceiveBufferSize = 65536;
constexpr uint64_t kRefusalWarnPeriod = 1024;
constexpr size_t kSuffixLength = 9;  // ".zelv_raw"

// Temporary files of recordings in progress in this process: the quota never counts or deletes them.
std::mutex g_active_tmp_mutex;  // guards g_active_tmp_files
std::set<std::string> g_active_tmp_files;

void register_active_tmp(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_active_tmp_mutex);
  g_active_tmp_files.insert(path);
}

void unregister_active_tmp(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_active_tmp_mutex);
  g_active_tmp_files.erase(path);
}

bool is_active_tmp(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_active_tmp_mutex);
  return g_active_tmp_files.count(path) != 0;
}

bool is_removed_name_char(unsigned char c) {
  if (c < 0x20 || c == 0x7F) return true;
  static constexpr const char kRemoved[] = "\" ./;'\\!@#$%^&*<>?:{}[]()|~`";
  return std::memchr(kRemoved, c, sizeof(kRemoved) - 1) != nullptr;
}

// The first bytes of text, at most limit, without splitting a UTF-8 sequence.
std::string cut_utf8(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool ends_with(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

bool is_decimal(const std::string& text, size_t begin, size_t end) {
  if (begin >= end) return false;
  for (size_t i = begin; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

const char* status_name(RawSaver::Status status) {
  switch (status) {
    case RawSaver::Status::RUNNING:
      return "running";
    case RawSaver::Status::STOPPED:
      return "stopped";
    case RawSaver::Status::DESTROYED:
      return "destroyed";
  }
  return "?";
}

}  // namespace

// ---- names ----

std::string clean_raw_name_text(const char* text, size_t length) {
  std::string cleaned;
  if (text == nullptr) return cleaned;
  cleaned.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!is_removed_name_char(c)) cleaned.push_back(static_cast<char>(c));
  }
  return cleaned;
}

std::string build_raw_final_name(const std::string& save_path, const std::string& sn, const std::string& cause,
                                 bool incomplete) {
  const std::string mark = incomplete ? kRawIncompleteMark : "";
  // "sn" + sn + "-" + cause + mark + ".zelv_raw" must fit one component.
  const size_t room = kRawMaxNameComponent - 2 - 1 - mark.size() - kSuffixLength;
  std::string kept_sn = sn;
  std::string kept_cause = cause;
  if (sn.size() + cause.size() > room) {
    const size_t sn_room = std::max(room / 2, room - std::min(cause.size(), room));
    kept_sn = cut_utf8(sn, sn_room);
    kept_cause = cut_utf8(cause, room - kept_sn.size());
  }
  return save_path + "/sn" + kept_sn + "-" + kept_cause + mark + kRawFileSuffix;
}

bool is_raw_temp_name(const std::string& name) {
  const size_t marker = name.find(kRawTempMarker);
  if (marker == std::string::npos) return false;
  const size_t tail = marker + std::strlen(kRawTempMarker);
  return is_decimal(name, 0, marker) && is_decimal(name, tail, name.size());
}

// ---- RawDataBuffer ----

RawDataBuffer::RawDataBuffer(const void* data, uint32_t length) : length_(length) {
  data_ = static_cast<uint8_t*>(std::malloc(length > 0 ? length : 1));
  if (data_ == nullptr) {
    ZLOG_ERROR("malloc failed! retry");
    data_ = static_cast<uint8_t*>(std::malloc(length > 0 ? length : 1));
    ZELV_CHECK(data_ != nullptr, "malloc failed");
  }
  if (length > 0) std::memcpy(data_, data, length);
}

RawDataBuffer::~RawDataBuffer() { std::free(data_); }

// ---- RawSaver ----

RawSaver::RawSaver(ClientServices* client, RawReceiver* receiver, uint32_t msg_id)
    : client_(client),
      receiver_(receiver),
      msg_id_(msg_id),
      save_path_(receiver != nullptr ? receiver->save_path() : std::string()),
      timings_(receiver != nullptr ? receiver->timings() : RawRecorderTimings()),
      limits_(receiver != nullptr ? receiver->limits() : RawRecorderLimits()) {
  ZELV_CHECK(client_ != nullptr, "lidar client is null!");
  ZELV_CHECK(receiver_ != nullptr, "raw receiver is null!");
  try {
    flush_thread_ = std::thread(&RawSaver::flush_loop, this);
    state_thread_ = std::thread(&RawSaver::state_loop, this);
  } catch (const std::system_error& e) {
    // Without both threads the saver cannot record: it is destroyed at once and the receiver replaces it.
    ZLOG_ERROR("%s cannot start saver threads: %s", prefix().c_str(), e.what());
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      status_ = Status::DESTROYED;
    }
    leaving_ = true;
    wake_flush();
    if (flush_thread_.joinable()) flush_thread_.join();
  }
}

RawSaver::~RawSaver() { shutdown(); }

RawSaver::Status RawSaver::status() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return status_;
}

std::string RawSaver::prefix() const {
  std::lock_guard<std::mutex> lock(text_mutex_);
  char text[kRawMaxNameComponent * 2 + 32];
  snprintf(text, sizeof(text), "[sn%s-%s-%u]", sn_.c_str(), cause_.c_str(), msg_id_);
  return text;
}

void RawSaver::wake_flush() {
  { std::lock_guard<std::mutex> lock(cache_mutex_); }  // a wait between its test and its sleep sees leaving_
  flush_cv_.notify_all();
  room_cv_.notify_all();
}

void RawSaver::give_up_missing_locked(uint32_t arriving) {
  if (arriving == next_seq_ - 1 && cache_.empty()) return;  // nothing ahead to go on with
  // Unsigned distances from next_seq_: the nearest chunk ahead is the lowest one still to be written.
  uint32_t nearest_ahead = arriving - next_seq_;
  for (const auto& entry : cache_) {
    const uint32_t ahead = entry.first - next_seq_;
    if (ahead < nearest_ahead) nearest_ahead = ahead;
  }
  // Chunks dropped for lack of room were counted when they were dropped.
  uint64_t counted = 0;
  for (auto it = dropped_.begin(); it != dropped_.end();) {
    if (*it - next_seq_ < nearest_ahead) {
      ++counted;
      it = dropped_.erase(it);
    } else {
      ++it;
    }
  }
  lost_chunks_ += nearest_ahead - counted;
  next_seq_ += nearest_ahead;
  sequence_started_ = true;
}

bool RawSaver::at_cache_bound_locked(uint32_t /*seq_no*/, uint32_t length) const {
  return cache_.size() >= limits_.max_cached_chunks || cached_bytes_ + length > limits_.max_cached_bytes;
}

void RawSaver::change_status(Status to) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (status_ != Status::RUNNING) return;
    status_ = to;
  }
  leaving_ = true;
  state_cv_.notify_all();
  wake_flush();
}

void RawSaver::add(const uint8_t* data, uint32_t length) {
  if (data == nullptr || length <= Raw4UdpHeader::kHeaderSize) return;
  Raw4UdpHeader header{};
  if (!ZelvDataPacketUtils::raw4_header_parse(data, length, &header)) return;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (status_ != Status::RUNNING) {
      if (header.packet_type == kRaw4PacketTypeData) ++refused_chunks_;  // late for its finished recording
      return;
    }
    ++activity_;
  }
  state_cv_.notify_all();

  const char* payload = reinterpret_cast<const char*>(data + Raw4UdpHeader::kHeaderSize);
  const size_t payload_length = length - Raw4UdpHeader::kHeaderSize;
  switch (header.packet_type) {
    case kRaw4PacketTypeData: {
      bool wake = false;
      {
        std::unique_lock<std::mutex> lock(cache_mutex_);
        const auto room_deadline = std::chrono::steady_clock::now() + timings_.room_wait;
        for (;;) {
          if (leaving_.load()) {
            ++refused_chunks_;  // the recording is being finished
            return;
          }
          // Unsigned distance: once the sequence has started, a number already written (or given up) lies
          // "behind", 2^31 or more ahead. Before, every number lies ahead, however large.
          const uint32_t ahead = header.seq_no - next_seq_;
          if (sequence_started_ && ahead >= 0x80000000u) {
            ++refused_chunks_;  // a late copy of a chunk written or given up
            return;
          }
          if (cache_.count(header.seq_no) != 0) return;  // a duplicate keeps the first copy
          // Outside the window while the next chunk is missing: the stream going on once every other chunk of the
          // window is there (the missing one is given up, the window moves), else refused, so that one stray number
          // cannot move the recording past its real chunks. With nothing missing, a far chunk waits for room.
          if (sequence_started_ && ahead >= limits_.max_cached_chunks && cache_.count(next_seq_) == 0) {
            if (cache_.size() + 1 >= limits_.max_cached_chunks) {
              give_up_missing_locked(header.seq_no);
              flush_cv_.notify_all();
              continue;
            }
            ++refused_chunks_;
            ZLOG_WARN("%s chunk %u lies %u ahead of chunk %u, refused", prefix().c_str(), header.seq_no, ahead,
                      next_seq_);
            return;
          }
          // The chunk the flush thread waits for always goes in.
          if (header.seq_no == next_seq_ || !at_cache_bound_locked(header.seq_no, length)) break;
          if (cache_.count(next_seq_) == 0) {
            // A bound is reached while a chunk is missing: it is given up now, not after its wait.
            give_up_missing_locked(header.seq_no);
            flush_cv_.notify_all();
            continue;
          }
          // Nothing is missing, the file is written more slowly than chunks come: wait until a chunk is taken, but
          // not longer than the bound: the receive thread serves every recording.
          const uint64_t taken = chunks_taken_;
          if (!room_cv_.wait_until(lock, room_deadline, [&] { return leaving_.load() || chunks_taken_ != taken; })) {
            dropped_.insert(header.seq_no);
            ++lost_chunks_;
            ZLOG_WARN("%s no room for chunk %u within %lld ms, dropped", prefix().c_str(), header.seq_no,
                      static_cast<long long>(timings_.room_wait.count()));
            return;
          }
        }
        if (dropped_.erase(header.seq_no) != 0) --lost_chunks_;  // counted lost when it was dropped: here it is
        cache_.emplace(header.seq_no, std::make_unique<RawDataBuffer>(data, length));
        cached_bytes_ += length;
        if (header.aux == 1) last_chunk_seen_ = true;
        wake = header.seq_no == next_seq_;
      }
      if (wake) flush_cv_.notify_all();
      break;
    }
    case kRaw4PacketTypeCause: {
      std::string cause = cut_utf8(clean_raw_name_text(payload, payload_length), kRawMaxNameComponent);
      ZLOG_INFO("got cause: %s", cause.c_str());
      std::lock_guard<std::mutex> lock(text_mutex_);
      cause_ = std::move(cause);
      break;
    }
    case kRaw4PacketTypeSerialNumber: {
      std::string sn = cut_utf8(clean_raw_name_text(payload, payload_length), kRawMaxNameComponent);
      ZLOG_INFO("got sn: %s", sn.c_str());
      std::lock_guard<std::mutex> lock(text_mutex_);
      sn_ = std::move(sn);
      break;
    }
    default:
      break;  // not a packet type of the stream: dropped
  }
}

void RawSaver::shutdown() {
  ZLOG_INFO("%s shutting down", prefix().c_str());
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (status_ != Status::DESTROYED) status_ = Status::DESTROYED;
  }
  leaving_ = true;
  state_cv_.notify_all();
  wake_flush();
  if (state_thread_.joinable()) state_thread_.join();
}

void RawSaver::flush_loop() {
  bool finished = false;
  while (status() == Status::RUNNING) {
    std::unique_ptr<RawDataBuffer> chunk;
    {
      std::unique_lock<std::mutex> lock(cache_mutex_);
      if (cache_.count(next_seq_) == 0) {
        const bool arrived = flush_cv_.wait_for(lock, timings_.missing_chunk_wait, [this] {
          return leaving_.load() || cache_.count(next_seq_) != 0;
        });
        if (leaving_.load() || cache_.empty()) continue;
        // The missing chunk is given up: go on with the nearest one cached.
        if (!arrived) give_up_missing_locked(next_seq_ - 1);
      }
      auto it = cache_.find(next_seq_);
      if (it == cache_.end()) continue;
      chunk = std::move(it->second);
      cache_.erase(it);
      cached_bytes_ -= chunk->length();
      ++next_seq_;
      sequence_started_ = true;
      ++chunks_taken_;
      dropped_.erase(next_seq_ - 1);
    }
    room_cv_.notify_all();
    if (chunk->is_valid() && write_chunk(*chunk)) {
      chunk.reset();
      finish();
      finished = true;
    }
  }
  if (!finished) finish();
  clear_cache();
  const std::string tag = prefix();
  ZLOG_INFO("%s cache cleaned", tag.c_str());
  ZLOG_INFO("%s flush thread exit", tag.c_str());
}

bool RawSaver::write_chunk(const RawDataBuffer& data_buf) {
  Raw4UdpHeader header{};
  ZELV_CHECK(ZelvDataPacketUtils::raw4_header_parse(data_buf.data(), data_buf.length(), &header),
             "%s cached chunk without header", prefix().c_str());
  if (static_cast<int64_t>(header.seq_no) != last_written_seq_ + 1) incomplete_ = true;
  last_written_seq_ = header.seq_no;

  bool failed = false;
  if (tmp_fd_ < 0) {
    char name[kRawMaxPath];
    const int n = snprintf(name, sizeof(name), "%s/%u%s%llu", save_path_.c_str(), msg_id_, kRawTempMarker,
                           static_cast<unsigned long long>(monotonic_raw_ns()));
    int fd = -1;
    if (n > 0 && static_cast<size_t>(n) < sizeof(name)) {
      register_active_tmp(name);
      // 0644, never through a link planted under the new name.
      fd = open_file(name, O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0) unregister_active_tmp(name);
    }
    if (fd < 0) {
      ZLOG_ERROR("open %s failed.", name);
      incomplete_ = true;
      failed = true;
      ++lost_chunks_;  // this chunk never reaches a file
    } else {
      tmp_fd_ = fd;
      tmp_file_name_ = name;
    }
  }

  if (!failed) {
    const uint8_t* bytes = data_buf.payload();
    size_t left = data_buf.payload_length();
    if (written_bytes_ + left > limits_.max_recording_bytes) {
      ZLOG_ERROR("%s recording exceeds %llu bytes. stop recording.", prefix().c_str(),
                 static_cast<unsigned long long>(limits_.max_recording_bytes));
      incomplete_ = true;
      failed = true;
      ++lost_chunks_;
    }
    while (!failed && left > 0) {
      const ssize_t n = limits_.write ? limits_.write(tmp_fd_, bytes, left) : ::write(tmp_fd_, bytes, left);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        // A write that makes no progress (a full disk) ends the recording like a failed one.
        const int err = n < 0 ? errno : ENOSPC;
        ZLOG_ERROR("%s write to file failed. stop recording. errno:%d", prefix().c_str(), err);
        incomplete_ = true;
        failed = true;
        ++lost_chunks_;  // the file holds at most part of it
        break;
      }
      bytes += n;
      left -= static_cast<size_t>(n);
      written_bytes_ += static_cast<uint64_t>(n);
    }
    if (!failed && header.aux != 1) return false;
    last_chunk_written_ = !failed;
  }
  close_tmp_file();
  return true;
}

void RawSaver::close_tmp_file() {
  if (tmp_fd_ < 0) return;
  if (::close(tmp_fd_) != 0) {
    ZLOG_ERROR("strerror: '%s' %s close tmp file failed.", strerror(errno), prefix().c_str());
    incomplete_ = true;  // the kernel may not have stored everything
  }
  tmp_fd_ = -1;
}

void RawSaver::finish() {
  close_tmp_file();  // a recording stopped before its last chunk
  if (!last_chunk_written_) {
    // The recording did not end with its last chunk: it is incomplete. What is cached now is never written (a
    // chunk added while finishing is released with the saver), and a last chunk that never came is lost too.
    incomplete_ = true;
    std::lock_guard<std::mutex> lock(cache_mutex_);
    lost_chunks_ += cache_.size();
    if (!last_chunk_seen_) ++lost_chunks_;
  }
  const uint64_t lost = lost_chunks_.load();
  if (lost > 0) incomplete_ = true;
  std::string sn;
  std::string cause;
  {
    std::lock_guard<std::mutex> lock(text_mutex_);
    sn = sn_;
    cause = cause_;
  }
  std::string kept;
  if (!tmp_file_name_.empty()) {
    const std::string final_name = build_raw_final_name(save_path_, sn, cause, incomplete_);
    const std::string tag = prefix();
    if (final_name.size() >= kRawMaxPath) {
      ZLOG_ERROR("%s final name longer than %zu bytes, keep %s", tag.c_str(), kRawMaxPath - 1,
                 tmp_file_name_.c_str());
      kept = tmp_file_name_;
    } else {
      struct stat existing {};
      if (lstat(final_name.c_str(), &existing) == 0) {
        ZLOG_INFO("%s raw data already exist and will be replaced.", tag.c_str());
      }
      if (::rename(tmp_file_name_.c_str(), final_name.c_str()) == 0) {
        ZLOG_INFO("rename file: %s->%s", tmp_file_name_.c_str(), final_name.c_str());
      } else {
        // The recording stays in its temporary file; the quota counts it from now on.
        ZLOG_ERROR("strerror: '%s' rename file: %s->%s failed, keep the temporary file", strerror(errno),
                   tmp_file_name_.c_str(), final_name.c_str());
        kept = tmp_file_name_;
      }
    }
    unregister_active_tmp(tmp_file_name_);
    tmp_file_name_.clear();
  }
  apply_quota();
  change_status(Status::STOPPED);
  const std::string tag = prefix();
  char lost_text[48] = "";
  if (lost > 0) {
    ZLOG_WARN("%s %llu chunks lost, the recording is incomplete", tag.c_str(), static_cast<unsigned long long>(lost));
    snprintf(lost_text, sizeof(lost_text), ", %llu chunks lost", static_cast<unsigned long long>(lost));
  }
  if (kept.empty()) {
    client_->do_message_callback(6, kZelvMessageCodeRawDataFinished, "%s raw data recording finished%s", tag.c_str(),
                                 lost_text);
  } else {
    client_->do_message_callback(6, kZelvMessageCodeRawDataFinished,
                                 "%s raw data recording finished%s, temporary file kept: %s", tag.c_str(), lost_text,
                                 kept.c_str());
  }
}

void RawSaver::apply_quota() {
  DIR* dir = opendir(save_path_.c_str());
  if (dir == nullptr) return;
  uint64_t total = 0;
  std::string oldest;
  timespec oldest_time{};
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    const bool final_file = name.size() >= kSuffixLength && ends_with(name, kRawFileSuffix);
    if (!final_file && !is_raw_temp_name(name)) continue;
    const std::string path = save_path_ + "/" + name;
    if (!final_file && is_active_tmp(path)) continue;  // a recording in progress
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    total += static_cast<uint64_t>(st.st_size);
    if (oldest.empty() || earlier(st.st_mtim, oldest_time)) {
      oldest = path;
      oldest_time = st.st_mtim;
    }
  }
  closedir(dir);
  if (total > limits_.directory_quota_bytes && !oldest.empty()) {
    ZLOG_INFO("Total raw data size in path %s is %zu, exceed the limit size %zu, delete file %s", save_path_.c_str(),
              static_cast<size_t>(total), static_cast<size_t>(limits_.directory_quota_bytes), oldest.c_str());
    if (::unlink(oldest.c_str()) != 0) {
      ZLOG_ERROR("strerror: '%s' delete file %s failed", strerror(errno), oldest.c_str());
    }
  }
}

void RawSaver::clear_cache() {
  const Status now = status();
  ZELV_CHECK(now != Status::RUNNING, "%s must be stopped before clear cache (%s)", prefix().c_str(),
             status_name(now));
  std::lock_guard<std::mutex> lock(cache_mutex_);
  cache_.clear();
  cached_bytes_ = 0;
}

void RawSaver::state_loop() {
  std::unique_lock<std::mutex> lock(state_mutex_);
  for (;;) {
    if (status_ == Status::RUNNING) {
      const uint64_t seen = activity_;
      const bool woken = state_cv_.wait_for(lock, timings_.inactivity,
                                            [&] { return activity_ != seen || status_ != Status::RUNNING; });
      if (!woken) {
        status_ = Status::STOPPED;
        lock.unlock();
        leaving_ = true;
        ZLOG_INFO("%s data streaming stopped", prefix().c_str());
        wake_flush();
        lock.lock();
      }
    } else if (status_ == Status::STOPPED) {
      ZLOG_INFO("%s saver stopped", prefix().c_str());
      const bool woken =
          state_cv_.wait_for(lock, timings_.destroy_after, [&] { return status_ != Status::STOPPED; });
      if (!woken) {
        status_ = Status::DESTROYED;
      } else if (status_ == Status::DESTROYED) {
        ZLOG_INFO("%s saver destroyed by command", prefix().c_str());
      }
    } else {
      ZLOG_INFO("%s saver destroyed", prefix().c_str());
      lock.unlock();
      leaving_ = true;
      wake_flush();
      if (flush_thread_.joinable()) flush_thread_.join();
      return;
    }
  }
}

// ---- RawReceiver ----

RawReceiver::RawReceiver(ClientServices* client, uint16_t port, std::string save_path, RawRecorderTimings timings,
                         RawRecorderLimits limits)
    : client_(client), port_(port), timings_(timings), limits_(std::move(limits)), save_path_(std::move(save_path)) {
  ZELV_CHECK(client_ != nullptr, "lidar client is null!");
}

RawReceiver::~RawReceiver() {
  stop();
  close_socket();  // opened by a start whose thread never ran
}

void RawReceiver::set_save_path(const std::string& path) {
  std::lock_guard<std::mutex> lock(path_mutex_);
  save_path_ = path;
}

std::string RawReceiver::save_path() const {
  std::lock_guard<std::mutex> lock(path_mutex_);
  return save_path_;
}

bool RawReceiver::open_socket() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timings_.receive_timeout).count();
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(us / 1000000);
  timeout.tv_usec = static_cast<suseconds_t>(us % 1000000);
  const std::vector<UdpSocketOption> options = {
      {SOL_SOCKET, SO_RCVTIMEO, &timeout, static_cast<uint32_t>(sizeof(timeout)), "SO_RCVTIMEO"}};
  const int fd = bind_udp_port(port_, options, UdpPortSharing::kShared);
  if (fd < 0) {
    ZLOG_ERROR("create socket failed, port:%d", port_);
    return false;
  }
  sockaddr_in bound{};
  socklen_t bound_length = sizeof(bound);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0) {
    bound_port_ = ntohs(bound.sin_port);
  }
  socket_fd_ = fd;
  lidar_address_ = client_->lidar_ip_address();
  return true;
}

void RawReceiver::close_socket() {
  if (socket_fd_ < 0) return;
  ::close(socket_fd_);
  socket_fd_ = -1;
  bound_port_ = 0;
}

bool RawReceiver::start() {
  if (own_thread_ != nullptr) return true;
  if (socket_fd_ < 0 && !open_socket()) return false;
  own_thread_ = std::make_unique<ZelvThread>(
      "raw_recorder", 0, 1,
      [](void* context) {
        auto* receiver = static_cast<RawReceiver*>(context);
        receiver->run(receiver->own_thread_.get());  // set before the thread starts, reset after it ended
      },
      this, 0, nullptr);
  own_thread_->start();
  return true;
}

void RawReceiver::stop() {
  if (own_thread_ == nullptr) return;
  own_thread_->shutdown();  // run() destroys the savers and closes the socket before it returns
  own_thread_.reset();
}

void RawReceiver::run(ZelvThread* thread) {
  ZELV_CHECK(thread != nullptr, "ctx of RawReceiver is not set");
  if (socket_fd_ < 0 && !open_socket()) return;
  std::vector<uint8_t> buffer(kReceiveBufferSize);
  while (!thread->has_shutdown()) {
    sockaddr_in sender{};
    socklen_t sender_length = sizeof(sender);
    const ssize_t n = recvfrom(socket_fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender),
                               &sender_length);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      ZLOG_ERROR("strerror: '%s' recv error %d", strerror(errno), port_);
      // A lasting failure would otherwise spin: wait one receive time-out (shutdown cuts it short).
      thread->timed_wait(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(timings_.receive_timeout).count()));
      continue;
    }
    if (sender.sin_family != AF_INET || !client_->is_from_lidar(lidar_address_, sender.sin_addr.s_addr)) {
      ++foreign_datagrams_;
      continue;
    }
    handle_datagram(buffer.data(), static_cast<uint32_t>(n));
  }
  destroy_all_savers();
  close_socket();
  ZLOG_INFO("recorder thread shut down.");
}

void RawReceiver::handle_datagram(const uint8_t* data, uint32_t length) {
  Raw4UdpHeader header{};
  if (!ZelvDataPacketUtils::raw4_header_parse(data, length, &header)) return;
  // Without payload, or of a type the stream does not have, a datagram cannot start a recording.
  if (length <= Raw4UdpHeader::kHeaderSize || header.packet_type > kRaw4PacketTypeData) return;
  auto it = savers_.find(header.msg_id);
  if (it != savers_.end() && it->second->status() == RawSaver::Status::DESTROYED) {
    // Its life is over: the id starts a new recording.
    savers_.erase(it);
    it = savers_.end();
  }
  if (it == savers_.end()) {
    remove_destroyed_savers();
    if (!make_room_for_saver()) {
      const uint64_t refused = ++refused_datagrams_;
      if (refused % kRefusalWarnPeriod == 1) {
        ZLOG_WARN("Current saver count:%lu", static_cast<unsigned long>(savers_.size()));
      }
      return;
    }
    ZLOG_INFO("create saver for msg %u", header.msg_id);
    it = savers_.emplace(header.msg_id, std::make_unique<RawSaver>(client_, this, header.msg_id)).first;
  }
  it->second->add(data, length);
}

void RawReceiver::remove_destroyed_savers() {
  for (auto it = savers_.begin(); it != savers_.end();) {
    if (it->second->status() == RawSaver::Status::DESTROYED) {
      it = savers_.erase(it);  // the destructor joins the saver's threads
    } else {
      ++it;
    }
  }
}

bool RawReceiver::make_room_for_saver() {
  size_t running = 0;
  auto stopped = savers_.end();  // one of the stopped savers
  size_t stopped_count = 0;
  for (auto it = savers_.begin(); it != savers_.end(); ++it) {
    if (it->second->status() == RawSaver::Status::RUNNING) {
      ++running;
    } else {
      ++stopped_count;
      stopped = it;
    }
  }
  if (running >= limits_.max_savers) return false;
  if (stopped_count >= limits_.max_stopped_savers && stopped != savers_.end()) {
    // Its recording is finished: only late datagrams of its id are lost to it, which now start a new one.
    ZLOG_INFO("%lu stopped savers, end msg %u early", static_cast<unsigned long>(stopped_count),
              stopped->second->msg_id());
    savers_.erase(stopped);  // the destructor joins the saver's threads
  }
  return true;
}

void RawReceiver::destroy_all_savers() {
  for (auto& entry : savers_) {
    ZELV_CHECK(entry.second != nullptr, "saver is impossible null here");
    entry.second->shutdown();
  }
  savers_.clear();
}

}  // namespace zelvar
