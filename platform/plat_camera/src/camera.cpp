/*
 * Runs the cameras of a table as one process-wide System behind one mutex, with a producer thread
 * or a test's Deliver making the frames. A frame claims a sequence number under the lock, is
 * filled in a ring block without the lock, and is then stamped and queued on its camera under the
 * lock again. Its id is reported separately, which wakes the consumer: CameraWaitEvents takes the
 * ids, CameraGetData takes the queued frames and ties each block's return to the record it hands
 * out. One condition variable serves both waits, the start of the timed deliveries and the stop,
 * so the waits recheck a predicate of their own. CameraInit has to come first, and CameraDeInit
 * joins the producer before it closes anything.
 */
#include "plat/camera/camera.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "plat/camera/camera_test.h"
#include "plat/plat_mbuf.h"
#include "ring.h"

namespace plat::camera {
namespace {

constexpr std::uint32_t kMaxSide = 8192;
constexpr double kDefaultFramesPerSecond = 30.0;
constexpr const char* kFormat = "YUV420_NV12";

// Holds a ring block by index and has no destructor that returns it. Whoever removes an entry from
// the queue must either pass the block on, as CameraGetData does, or call Give, as
// CloseCamerasLocked does; otherwise the ring loses that block for good.
struct PendingFrame {
  std::uint32_t block;
  std::uint64_t sequence;
  std::uint64_t sec;
  std::uint64_t nsec;
};

struct Camera {
  CameraAccessConfig config;
  // Shared with the frames already fetched, so the pictures outlive this record when the cameras
  // are closed.
  std::shared_ptr<internal::Ring> ring;
  std::deque<PendingFrame> pending;  // at most kRingSize: each holds a buffer of the ring
  // Also advances for a frame that is dropped later, so a gap in the sequence numbers shows a
  // loss.
  std::uint64_t next_sequence = 0;
  std::uint64_t dropped = 0;
  int file_fd = -1;                  // frame file, or -1 for the pattern
  // Non-zero whenever file_fd is open, because OpenSource refuses an empty file; ProduceFrame
  // divides by it.
  std::uint64_t file_frames = 0;
  bool file_failing = false;         // the last frame could not be read from the file (said once)
};

// One request of FailNext, counted down by TakeForcedLocked; camera_id 0 matches any call of its
// kind.
struct Forced {
  int times = 0;
  std::int32_t code = CAMERA_ERR_FORCED;
  std::uint32_t camera_id = 0;
};

struct System {
  std::mutex mutex;                  // guards everything below
  std::condition_variable changed;   // new reports, new pending frames, or a stop
  bool initialised = false;
  // Set by CameraDeInit before it joins the producer, and left true afterwards until the next
  // successful CameraInit or test::Reset.
  bool stopping = false;
  bool reading = false;  // a consumer has waited or fetched since CameraInit: the timed deliveries run
  bool scripted = false;
  std::optional<double> frames_per_second;
  std::optional<test::Pace> pace;                  // read from PLAT_CAMERA_PACE at CameraInit unless set
  std::optional<std::uint64_t> frame_limit;        // read from PLAT_CAMERA_FRAMES at CameraInit unless set
  std::optional<std::int64_t> stamp_offset_ns;
  std::map<std::uint32_t, Camera> cameras;
  std::vector<std::uint32_t> table_ids;
  // May hold ids that are not in the table, since Deliver reports whatever it is given.
  std::vector<std::uint32_t> reported;  // ids for the next CameraWaitEvents, each once
  std::map<test::Call, std::deque<Forced>> forced;
  std::map<std::uint32_t, int> fetch_nothing;
  std::deque<test::CallRecord> records;  // overflow policy: drop the oldest
  std::uint64_t dropped_records = 0;
  std::map<std::uint32_t, std::uint64_t> dropped_frames;  // kept after CameraDeInit
  std::FILE* record_file = nullptr;
  bool record_file_checked = false;
  InitFailure init_failure;  // of the last CameraInit
  std::thread producer;
};

System& State() {
  static System system;
  return system;
}

// Expects the lock held.
void RecordLocked(System& s, const char* call, std::string text, std::int32_t result) {
  // The variable is looked up once, at the first recorded call; changing it later in the process
  // has no effect.
  if (!s.record_file_checked) {
    s.record_file_checked = true;
    if (const char* path = std::getenv("PLAT_CAMERA_CALL_RECORD"); path != nullptr && *path != '\0') {
      s.record_file = std::fopen(path, "a");
    }
  }
  if (s.record_file != nullptr) {
    std::fprintf(s.record_file, "%s\n", text.c_str());
    // Flushed line by line so that another process can read the record while this one is still
    // running.
    std::fflush(s.record_file);
  }
  if (s.records.size() >= test::kRecordCapacity) {
    s.records.pop_front();
    ++s.dropped_records;
  }
  s.records.push_back(test::CallRecord{call, std::move(text), result});
}

// The code of a forced failure of `call` for the camera (0: any), or 0. Expects the lock held.
std::int32_t TakeForcedLocked(System& s, test::Call call, std::uint32_t camera_id = 0) {
  // Takes the oldest entry that fits and leaves the others in place: with entries for camera 5 and
  // then for any camera, a fetch from camera 4 skips the first and uses the second. Init and wait
  // calls pass id 0, so they match only entries whose id is 0.
  auto& queue = s.forced[call];
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (it->camera_id != 0 && it->camera_id != camera_id) continue;
    const std::int32_t code = it->code;
    // The code was copied out above because erase destroys the entry and invalidates the iterator;
    // the return right after keeps the loop from using it.
    if (--it->times <= 0) queue.erase(it);
    return code;
  }
  return CAMERA_OK;
}

std::string IdList(const std::vector<std::uint32_t>& ids) {
  std::string text;
  for (const std::uint32_t id : ids) {
    if (!text.empty()) text += ',';
    text += std::to_string(id);
  }
  return text;
}

// Gives a value only when the whole text is a decimal number: "-3" gives -3, while an unset or
// empty variable and "12x" give nothing, so callers can fall back to their default.
std::optional<std::int64_t> EnvInteger(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (*end != '\0') return std::nullopt;
  return value;
}

// Adds the offset to the clock in whole nanoseconds and splits the sum again, so carries need no
// special case: 100 s 900000000 ns plus 200000000 ns gives 101 s 100000000 ns. The 128-bit sum
// cannot overflow, and a negative one becomes 0 because the results are unsigned. Expects the lock
// held.
void Stamp(System& s, std::uint64_t* sec, std::uint64_t* nsec) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t offset = s.stamp_offset_ns.value_or(0);
  const __int128 total = static_cast<__int128>(now.tv_sec) * 1000000000 + now.tv_nsec + offset;
  const __int128 clamped = total < 0 ? 0 : total;
  *sec = static_cast<std::uint64_t>(clamped / 1000000000);
  *nsec = static_cast<std::uint64_t>(clamped % 1000000000);
}

// Puts a new frame of the camera into its ring. Takes the lock itself; the picture is written without it.
// False when the camera is unknown, the ring is full (counted) or the system stopped meanwhile.
bool ProduceFrame(System& s, std::uint32_t id) {
  // Copies of what the fill needs, so that no reference into the camera map is used while the lock
  // is free. The shared pointer also keeps the ring alive if the cameras are closed meanwhile.
  std::shared_ptr<internal::Ring> ring;
  std::uint64_t sequence = 0;
  int file_fd = -1;
  std::uint64_t file_frames = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto found = s.cameras.find(id);
    if (!s.initialised || found == s.cameras.end()) return false;
    Camera& camera = found->second;
    // With a limit of 3 the sequences 0, 1 and 2 are produced and the next call stops here, before
    // it claims a number or counts a drop. Dropped frames use up the limit too.
    if (s.frame_limit.value_or(0) > 0 && camera.next_sequence >= *s.frame_limit) return false;
    sequence = camera.next_sequence++;
    ring = camera.ring;
    file_fd = camera.file_fd;
    file_frames = camera.file_frames;
    width = camera.config.width;
    height = camera.config.height;
  }
  // Runs without the system lock, while the callback of a fetched frame may give a block back on
  // another thread, so the ring has to cope with concurrent Take and Give.
  const std::optional<std::uint32_t> block = ring->Take();
  if (!block) {
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.dropped_frames[id];
    return false;
  }
  std::uint8_t* data = ring->Data(*block);
  const std::size_t bytes = ring->FrameBytes();
  // A frame the file cannot give (cut short or changed since the open) is dropped, never made up.
  std::optional<std::string> unread;
  if (file_fd >= 0) {
    // Loops over the file: with 10 frames of 460800 bytes, sequence 23 reads frame 3 at offset
    // 1382400. pread takes the offset as an argument and leaves the descriptor's position alone.
    const off_t at = static_cast<off_t>((sequence % file_frames) * bytes);
    const ssize_t got = ::pread(file_fd, data, bytes, at);
    // Tested before the comparison below, whose cast would turn -1 into a huge size and report it
    // as a short read.
    if (got < 0) {
      unread = std::strerror(errno);
    } else if (static_cast<std::size_t>(got) != bytes) {
      unread = "the file holds " + std::to_string(got) + " of its " + std::to_string(bytes) + " bytes";
    }
  } else {
    test::FillPattern(id, sequence, data, width, height);
  }
  PendingFrame frame{*block, sequence, 0, 0};
  std::string said;  // printed once the lock is released: standard error may be slow
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Stamped after the fill and in the same locked section as the queueing, so the time is that
    // of the finished picture and not of the start of the work.
    Stamp(s, &frame.sec, &frame.nsec);
    const auto found = s.cameras.find(id);
    // The cameras may have been closed, or closed and opened again under the same id, while the
    // lock was free. Comparing the rings tells a reopened camera from the old one; the block goes
    // back to the ring it came from and the frame is not counted as dropped.
    if (!s.initialised || found == s.cameras.end() || found->second.ring != ring) {
      ring->Give(*block);
      return false;
    }
    Camera& camera = found->second;
    if (unread) {
      ring->Give(*block);
      ++s.dropped_frames[id];
      if (!camera.file_failing) {
        camera.file_failing = true;
        said = "plat_camera: camera " + std::to_string(id) + ": frame " + std::to_string(sequence) +
               " cannot be read from its " + CameraSource(camera.config) + " (" + *unread +
               "); its frames are dropped until one can be read\n";
      }
    } else {
      if (camera.file_failing) {
        camera.file_failing = false;
        said = "plat_camera: camera " + std::to_string(id) + ": frames are read from its file again from frame " +
               std::to_string(sequence) + "\n";
      }
      // Nobody is woken here: RunProducer and Deliver call ReportLocked after a whole round, so a
      // consumer sees the ids of that round together.
      camera.pending.push_back(frame);
    }
  }
  if (!said.empty()) std::fputs(said.c_str(), stderr);
  return !unread;
}

// Expects the lock held.
void ReportLocked(System& s, const std::vector<std::uint32_t>& ids) {
  for (const std::uint32_t id : ids) {
    // An id still waiting to be taken keeps its earlier place: 5,4 followed by a report of 4,6
    // becomes 5,4,6.
    if (std::find(s.reported.begin(), s.reported.end(), id) == s.reported.end()) s.reported.push_back(id);
  }
  // Has to wake all waiters, since waits for ids and waits for one camera's frames share this
  // variable and a single wake-up could go to one whose predicate is still false.
  s.changed.notify_all();
}

// With the released pace: true while a frame of the camera is still waiting or lent out, so that its next
// frame waits for the tick after the consumer gave every buffer back.
bool WaitsForRelease(System& s, std::uint32_t id) {
  std::shared_ptr<internal::Ring> ring;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.pace.value_or(test::Pace::kRate) != test::Pace::kReleased) return false;
    const auto found = s.cameras.find(id);
    if (found == s.cameras.end()) return false;
    ring = found->second.ring;
  }
  // Counts queued and fetched blocks alike. A block given back just after this answer costs the
  // camera one more tick of waiting.
  return ring->Taken() > 0;
}

// The first wait or fetch of the consumer starts the timed deliveries. Expects the lock held.
void StartReadingLocked(System& s) {
  // A call made before CameraInit does not count as reading, and later calls of an open session
  // return here.
  if (s.reading || !s.initialised) return;
  s.reading = true;
  s.changed.notify_all();
}

// Body of the producer thread. Needs a positive rate, which CameraInit ensures before it starts
// the thread; 30 frames a second give a period of about 33.3 ms.
void RunProducer(System* s, double frames_per_second) {
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / frames_per_second));
  std::vector<std::uint32_t> ids;
  {
    // A camera opened before its consumer reads delivers nothing meanwhile.
    std::unique_lock<std::mutex> lock(s->mutex);
    s->changed.wait(lock, [s] { return s->stopping || s->reading; });
    if (s->stopping) return;
    // One copy is enough for the thread's life, because the table ids are cleared only after this
    // thread has been joined.
    ids = s->table_ids;
  }
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Counted from the previous deadline and not from the current time, so the time spent filling
    // pictures does not slow the rate.
    next += period;
    {
      std::unique_lock<std::mutex> lock(s->mutex);
      // Returns the predicate's value: true means a stop, false that the deadline has come. The
      // lock must be released before ProduceFrame, which takes the same non-recursive mutex.
      if (s->changed.wait_until(lock, next, [s] { return s->stopping; })) return;
    }
    std::vector<std::uint32_t> delivered;
    for (const std::uint32_t id : ids) {
      if (WaitsForRelease(*s, id)) continue;
      if (ProduceFrame(*s, id)) delivered.push_back(id);
    }
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      if (s->stopping) return;
      if (!delivered.empty()) ReportLocked(*s, delivered);
    }
    // Behind by more than a period (a stalled machine): start again from now instead of catching up in a burst.
    const auto now = std::chrono::steady_clock::now();
    // With a period of 33 ms and a deadline at 100 ms, a round that ends at 120 ms keeps the
    // schedule and the next deadline is 133 ms; one that ends at 150 ms restarts it, and the next
    // is 183 ms.
    if (now - next > period) next = now;
  }
}

// Closes the cameras' files and gives back their pending buffers. Expects the lock held and no producer.
void CloseCamerasLocked(System& s) {
  for (auto& [id, camera] : s.cameras) {
    // Only queued frames are given back here; a fetched frame returns its block through its own
    // callback.
    for (const PendingFrame& frame : camera.pending) camera.ring->Give(frame.block);
    if (camera.file_fd >= 0) ::close(camera.file_fd);
  }
  s.cameras.clear();
  s.table_ids.clear();
  s.reported.clear();
}

// Names the row in `failure` before checking it, so each refusal below adds just its reason. Stops
// at the first bad row and opens nothing.
std::int32_t CheckTable(const std::vector<CameraAccessConfig>& table, InitFailure* failure) {
  if (table.empty()) {
    failure->reason = "the table is empty";
    return CAMERA_ERR_EMPTY_TABLE;
  }
  std::set<std::uint32_t> ids;
  for (const CameraAccessConfig& row : table) {
    failure->camera_id = row.cameraId;
    failure->source = CameraSource(row);
    if (row.format != kFormat) {
      failure->reason = "format " + row.format + " is not " + kFormat;
      return CAMERA_ERR_FORMAT;
    }
    // NV12 keeps one U and V pair for each 2 x 2 block of pixels, so an odd side would leave a
    // block incomplete and the frame size would not come out as used here.
    if (row.width == 0 || row.height == 0 || row.width % 2 != 0 || row.height % 2 != 0 || row.width > kMaxSide ||
        row.height > kMaxSide) {
      failure->reason = std::to_string(row.width) + " x " + std::to_string(row.height) +
                        " is not an even size of 2 to " + std::to_string(kMaxSide);
      return CAMERA_ERR_SIZE;
    }
    if (!ids.insert(row.cameraId).second) {
      failure->reason = "the id is in the table twice";
      return CAMERA_ERR_DUPLICATE_ID;
    }
  }
  *failure = InitFailure{};
  return CAMERA_OK;
}

// Opens the camera's frame file when PLAT_CAMERA_NV12_<id> names one. On a file that cannot be read or that is
// not a whole number of frames, the reason.
std::optional<std::string> OpenSource(Camera& camera) {
  // Needs the camera's ring to exist, as the frame size comes from it. An empty result means
  // either that no file is named, with file_fd left at -1, or that the file is open.
  const std::string variable = "PLAT_CAMERA_NV12_" + std::to_string(camera.config.cameraId);
  const char* path = std::getenv(variable.c_str());
  if (path == nullptr || *path == '\0') return std::nullopt;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  struct stat info {};
  const std::uint64_t frame = camera.ring->FrameBytes();
  std::optional<std::string> refused;
  // Asks the open descriptor and not the path, so the file that is checked is the file that will
  // be read.
  if (::fstat(fd, &info) != 0) {
    refused = std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    refused = "not a regular file";
  } else if (info.st_size <= 0 || static_cast<std::uint64_t>(info.st_size) % frame != 0) {
    refused = "holds " + std::to_string(info.st_size) + " bytes, not whole frames of " + std::to_string(frame) +
              " bytes";
  }
  if (refused) {
    ::close(fd);
    return refused;
  }
  // From here the camera holds the descriptor and CloseCamerasLocked closes it; the refusals above
  // closed it themselves.
  camera.file_fd = fd;
  camera.file_frames = static_cast<std::uint64_t>(info.st_size) / frame;
  return std::nullopt;
}

std::string InitLine(const std::vector<CameraAccessConfig>& table, std::int32_t result) {
  std::vector<std::uint32_t> ids;
  for (const auto& row : table) ids.push_back(row.cameraId);
  return "CameraInit result=" + std::to_string(result) + " ids=" + IdList(ids);
}

}  // namespace

// Passes `result` through a chain of checks in which the first refusal wins and the later steps
// are skipped; every outcome reaches RecordLocked at the end. The lock is held throughout, file
// opening included.
std::int32_t CameraInit(const std::vector<CameraAccessConfig>& table) {
  System& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  InitFailure& failure = s.init_failure;
  failure = InitFailure{};
  // Asked first, so a forced failure is reported whatever state the library is in, and it leaves
  // cameras that are already open untouched.
  std::int32_t result = TakeForcedLocked(s, test::Call::kInit);
  if (result != CAMERA_OK) failure.reason = "a failure forced by a test";
  if (result == CAMERA_OK) {
    if (const auto forced = EnvInteger("PLAT_CAMERA_FAIL_INIT"); forced && *forced != 0) {
      result = static_cast<std::int32_t>(*forced);
      failure.reason = "forced by PLAT_CAMERA_FAIL_INIT";
    }
  }
  if (result == CAMERA_OK && s.initialised) {
    result = CAMERA_ERR_ALREADY_INITIALISED;
    failure.reason = "the cameras are open already";
  }
  if (result == CAMERA_OK && !plat::PlatMbufSysIsInitialised()) {
    result = CAMERA_ERR_BUFFERS;
    failure.reason = "the buffer library is not initialised";
  }
  if (result == CAMERA_OK) result = CheckTable(table, &failure);
  if (result == CAMERA_OK) {
    for (const CameraAccessConfig& row : table) {
      Camera camera;
      camera.config = row;
      // Multiplies before it divides, which is exact because both sides are even: 1920 x 1080 x 3
      // / 2 = 3110400 bytes.
      camera.ring = std::make_shared<internal::Ring>(std::size_t{row.width} * row.height * 3 / 2, kRingSize);
      if (std::optional<std::string> refused = OpenSource(camera)) {
        result = CAMERA_ERR_SOURCE;
        failure = InitFailure{row.cameraId, CameraSource(row), std::move(*refused)};
        break;
      }
      s.cameras.emplace(row.cameraId, std::move(camera));
      s.table_ids.push_back(row.cameraId);
    }
    // Closes the cameras opened before the refused one, so a failed call leaves none behind and
    // can be repeated.
    if (result != CAMERA_OK) CloseCamerasLocked(s);
  }
  if (result == CAMERA_OK) {
    s.initialised = true;
    // Must be cleared because CameraDeInit leaves it set; otherwise the new producer would end at
    // once and waits would return without frames.
    s.stopping = false;
    s.reading = false;
    s.reported.clear();  // nothing opened has delivered yet
    if (!s.stamp_offset_ns) {
      // Given in whole seconds and kept in nanoseconds: -2 becomes -2000000000. Once stored, the
      // value also serves later CameraInit calls until test::Reset, and the pace below behaves the
      // same way.
      s.stamp_offset_ns = EnvInteger("PLAT_CAMERA_STAMP_OFFSET_S").value_or(0) * 1000000000LL;
    }
    if (!s.pace) {
      const char* pace = std::getenv("PLAT_CAMERA_PACE");
      s.pace = pace != nullptr && std::string(pace) == "released" ? test::Pace::kReleased : test::Pace::kRate;
    }
    if (!s.frame_limit) {
      // Zero, a negative number or unreadable text leaves the limit unset, which ProduceFrame
      // takes as no limit.
      if (const auto limit = EnvInteger("PLAT_CAMERA_FRAMES"); limit && *limit > 0) {
        s.frame_limit = static_cast<std::uint64_t>(*limit);
      }
    }
    if (!s.scripted) {
      double fps = s.frames_per_second.value_or(0.0);
      if (fps <= 0.0) {
        const char* text = std::getenv("PLAT_CAMERA_FPS");
        fps = text != nullptr ? std::strtod(text, nullptr) : 0.0;
        // Written as a negated range so that NaN, which fails both comparisons, also falls back to
        // the default; text that is no number arrives here as 0. A positive rate from SetFrameRate
        // does not pass through this check.
        if (!(fps > 0.0 && fps <= 1000.0)) fps = kDefaultFramesPerSecond;
      }
      // Started while the lock is held: the thread stops at its first lock until this function
      // returns, and so sees the finished state.
      s.producer = std::thread(RunProducer, &s, fps);
    }
  }
  RecordLocked(s, "CameraInit", InitLine(table, result), result);
  return result;
}

InitFailure CameraInitFailure() {
  System& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.init_failure;
}

std::string CameraSource(const CameraAccessConfig& row) {
  const std::string variable = "PLAT_CAMERA_NV12_" + std::to_string(row.cameraId);
  const char* path = std::getenv(variable.c_str());
  if (path != nullptr && *path != '\0') return std::string("file ") + path;
  return "device " + row.model;
}

std::vector<std::uint32_t> CameraWaitEvents(std::int32_t timeout_ms) {
  System& s = State();
  std::unique_lock<std::mutex> lock(s.mutex);
  // Comes before the forced failure, so a call that is made to fail still starts the timed
  // deliveries.
  StartReadingLocked(s);
  std::vector<std::uint32_t> ids;
  if (const std::int32_t forced = TakeForcedLocked(s, test::Call::kWaitEvents)) {
    RecordLocked(s, "CameraWaitEvents", "CameraWaitEvents result=" + std::to_string(forced) + " ids=", forced);
    return ids;
  }
  // Also true without open cameras, so that a call with no time limit returns instead of waiting
  // for a delivery that cannot come.
  const auto ready = [&s] { return !s.reported.empty() || s.stopping || !s.initialised; };
  if (timeout_ms < 0) {
    s.changed.wait(lock, ready);
  } else {
    s.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
  }
  // The swap takes the ids out, so a report goes to one caller; another waiter finds the list
  // empty and keeps waiting.
  if (s.initialised && !s.stopping) ids.swap(s.reported);
  RecordLocked(s, "CameraWaitEvents", "CameraWaitEvents result=0 ids=" + IdList(ids), CAMERA_OK);
  return ids;
}

std::int32_t CameraGetData(std::uint32_t camera_id, std::vector<CameraData>& frames, std::int32_t timeout_ms) {
  System& s = State();
  std::unique_lock<std::mutex> lock(s.mutex);
  StartReadingLocked(s);
  // The line names every frame handed out: "frames=2 seq=3,4 stamps=1700000000.000000001,1700000000.033000001".
  const auto finish = [&](std::int32_t result, std::size_t count, const std::string& frames_text = "") {
    RecordLocked(s, "CameraGetData",
                 "CameraGetData id=" + std::to_string(camera_id) + " result=" + std::to_string(result) +
                     " frames=" + std::to_string(count) + frames_text,
                 result);
    return result;
  };
  if (const std::int32_t forced = TakeForcedLocked(s, test::Call::kGetData, camera_id)) return finish(forced, 0);
  if (!s.initialised) return finish(CAMERA_ERR_NOT_INITIALISED, 0);
  if (s.cameras.count(camera_id) == 0) return finish(CAMERA_ERR_UNKNOWN_ID, 0);
  // Comes after the checks for an open and known camera, so such a planned empty fetch is not used
  // up by a call that fails anyway. It returns without waiting and leaves the queued frames for
  // the next fetch.
  if (auto nothing = s.fetch_nothing.find(camera_id); nothing != s.fetch_nothing.end() && nothing->second > 0) {
    --nothing->second;
    return finish(CAMERA_OK, 0);
  }
  const auto has_frame = [&] {
    // Looked up anew at each check, since the map may be cleared while the wait has released the
    // lock and a reference kept from before would dangle.
    const auto found = s.cameras.find(camera_id);
    return !s.initialised || s.stopping || found == s.cameras.end() || !found->second.pending.empty();
  };
  if (timeout_ms < 0) {
    s.changed.wait(lock, has_frame);
  } else {
    s.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), has_frame);
  }
  const auto found = s.cameras.find(camera_id);
  if (!s.initialised || found == s.cameras.end()) return finish(CAMERA_ERR_NOT_INITIALISED, 0);
  Camera& camera = found->second;
  if (camera.pending.empty()) return finish(CAMERA_ERR_TIMEOUT, 0);
  const std::size_t count = camera.pending.size();
  // Reserved in one step so that the appends below do not reallocate the caller's vector.
  frames.reserve(frames.size() + count);
  std::string sequences;
  std::string stamps;
  for (const PendingFrame& pending : camera.pending) {
    sequences += (sequences.empty() ? "" : ",") + std::to_string(pending.sequence);
    char stamp[48];
    // The nanoseconds are padded to nine digits: 1 ns prints as .000000001, where an unpadded .1
    // would read as a tenth of a second. A comma, 20 digits, the point, 9 digits and the
    // terminator take 32 of the 48 bytes.
    std::snprintf(stamp, sizeof stamp, "%s%llu.%09llu", stamps.empty() ? "" : ",",
                  static_cast<unsigned long long>(pending.sec), static_cast<unsigned long long>(pending.nsec));
    stamps += stamp;
    CameraData data;
    data.cameraId = camera_id;
    data.sequence = pending.sequence;
    data.timestampSec = pending.sec;
    data.timestampNsec = pending.nsec;
    data.width = camera.config.width;
    data.height = camera.config.height;
    std::shared_ptr<internal::Ring> ring = camera.ring;
    const std::uint32_t block = pending.block;
    // The callback holds the ring by shared pointer, so the picture stays valid after CameraDeInit
    // has dropped the camera.
    data.buffer = std::make_shared<plat::PlatMbuf>(ring->Data(block), ring->FrameBytes(),
                                                   [ring, block] { ring->Give(block); });
    frames.push_back(std::move(data));
  }
  // Clears without Give, because the blocks now belong to the records; returning them here would
  // let the producer overwrite pictures still being read.
  camera.pending.clear();
  // Frames produced after the last wait were taken too: their report would name a camera without new frames.
  s.reported.erase(std::remove(s.reported.begin(), s.reported.end(), camera_id), s.reported.end());
  return finish(CAMERA_OK, count, " seq=" + sequences + " stamps=" + stamps);
}

// Works in two locked sections with the join between them: the first announces the stop, the
// second closes the cameras once the producer has ended.
std::int32_t CameraDeInit() {
  System& s = State();
  std::thread producer;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.initialised) {
      RecordLocked(s, "CameraDeInit", "CameraDeInit result=" + std::to_string(CAMERA_ERR_NOT_INITIALISED),
                   CAMERA_ERR_NOT_INITIALISED);
      return CAMERA_ERR_NOT_INITIALISED;
    }
    s.stopping = true;
    producer = std::move(s.producer);
  }
  s.changed.notify_all();
  // Joined without the lock, as the producer needs it to notice the stop and would otherwise never
  // end. It must be gone before the files are closed, because it reads them without the lock.
  if (producer.joinable()) producer.join();
  std::lock_guard<std::mutex> lock(s.mutex);
  CloseCamerasLocked(s);
  s.initialised = false;
  RecordLocked(s, "CameraDeInit", "CameraDeInit result=0", CAMERA_OK);
  s.changed.notify_all();
  return CAMERA_OK;
}

namespace test {

void UseScript(bool scripted) {
  System& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.scripted = scripted;
}

void SetFrameRate(double frames_per_second) {
  System& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.frames_per_second = frames_per_second;
}

void SetPace(Pace pace) {
  System& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.pace = pace;
}

void SetFrameLimit(std::uint64_t frames) {
  System& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A limit of 0 still counts as set, so it overrides PLAT_CAMERA_FRAMES with no limit.
  s.frame_limit = frames;
}

void SetStampOffset(std::chrono::nanoseconds offset) {
  System& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.stamp_offset_ns = offset.count();
}

// Produces on the caller's thread and reports after the last frame is queued, so a consumer woken
// by the report finds the frames there. The results are ignored because an id is reported even
// when its frame was dropped.
void Deliver(const std::vector<std::uint32_t>& ids) {
  System& s = State();
  for (const std::uint32_t id : ids) ProduceFrame(s, id);
  std::lock_guard<std::mutex> lock(s.mutex);
  ReportLocked(s, ids);
}

void FailNext(Call call, int times, std::int32_t code, std::uint32_t camera_id) {
  System& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.forced[call].push_back(Forced{times, code, camera_id});
}

void FetchNothingNext(std::uint32_t camera_id, int times) {
  System& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Adds to what is left: a request for 1 and then for 2 makes 3 empty fetches.
  s.fetch_nothing[camera_id] += times;
}

std::vector<CallRecord> Calls() {
  System& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return {s.records.begin(), s.records.end()};
}

std::uint64_t DroppedRecords() {
  System& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.dropped_records;
}

std::uint64_t DroppedFrames(std::uint32_t camera_id) {
  System& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto found = s.dropped_frames.find(camera_id);
  return found == s.dropped_frames.end() ? 0 : found->second;
}

void Reset() {
  // Called before the lock is taken, since it locks the same mutex itself. Its result does not
  // matter: with no cameras open it merely adds a record, which is cleared below.
  CameraDeInit();
  System& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.scripted = false;
  s.frames_per_second.reset();
  s.pace.reset();
  s.frame_limit.reset();
  s.stamp_offset_ns.reset();
  s.forced.clear();
  s.fetch_nothing.clear();
  s.records.clear();
  s.dropped_records = 0;
  s.dropped_frames.clear();
  s.stopping = false;
}

}  // namespace test
}  // namespace plat::camera
