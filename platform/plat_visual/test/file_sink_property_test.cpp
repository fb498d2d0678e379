// The file sink under a disk that misbehaves: a write hook takes part of a record, fails with ENOSPC or EFBIG
// (raising SIGXFSZ, as the kernel does) or blocks; a sync hook fails; the file is moved or removed, between writes
// or inside one; a reopen is asked for; another process cuts the file inside a record; a run begins on a file that
// ends in a torn record, or on one that holds no records of it, and stops inside a slow write. Whatever happens, the
// files hold whole records only, each frame once and in order, and every frame given is published, dropped, lost or
// unconfirmed, each count exactly what the files hold. A pipe's readers leave and come back: each starts at a record,
// and what the last one left unread is counted dropped. Each case runs in its own process (ctest), each run of the sink
// in a child of its own: the sink is the process's own.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "plat/visual/publisher.h"
#include "plat/visual/testing.h"
#include "test_support/scratch_dir.h"

namespace {

using plat::visual::Publisher;

constexpr std::uint32_t kFrameSize = 1000;
const std::string kTopic = "can_data";
const std::size_t kRecordSize = 8 + kTopic.size() + kFrameSize;

// A frame that names itself: its number in the first four bytes, then a fill of that number's low byte.
std::vector<unsigned char> Frame(std::uint32_t number) {
  std::vector<unsigned char> frame(kFrameSize, static_cast<unsigned char>(number));
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<unsigned char>(number >> (8 * i));
  return frame;
}

std::uint32_t Le32(const std::vector<unsigned char>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The frame numbers of the file's records, in file order; false when it does not parse as whole records of this
// test's frames.
bool ReadFrameNumbers(const std::string& path, std::vector<std::uint32_t>* numbers) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  numbers->clear();
  for (std::size_t at = 0; at < bytes.size(); at += kRecordSize) {
    if (bytes.size() - at < kRecordSize || Le32(bytes, at) != kTopic.size() ||
        std::string(bytes.begin() + at + 4, bytes.begin() + at + 4 + kTopic.size()) != kTopic ||
        Le32(bytes, at + 4 + kTopic.size()) != kFrameSize) {
      return false;
    }
    const std::vector<unsigned char> frame(bytes.begin() + at + 8 + kTopic.size(), bytes.begin() + at + kRecordSize);
    if (frame != Frame(Le32(frame, 0))) return false;
    numbers->push_back(Le32(frame, 0));
  }
  return true;
}

enum class Act { kWhole, kShort, kNoSpace, kTooBig };

// The disk: each write call does what the seeded choice says, and the hook keeps the truth of which records it
// let through whole (the records are all kRecordSize bytes, written one after the other).
class MisbehavingDisk {
 public:
  explicit MisbehavingDisk(unsigned seed) : random_(seed) {}

  ssize_t Write(int fd, const iovec* parts, int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (block_next_) {
      block_next_ = false;
      blocked_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !blocked_; });
    }
    EXPECT_EQ(count, 1);
    const std::size_t asked = parts[0].iov_len;
    switch (static_cast<Act>(std::uniform_int_distribution<int>(0, 3)(random_))) {
      case Act::kWhole:
        return Take(fd, parts[0], asked);
      case Act::kShort:
        return Take(fd, parts[0], asked > 1 ? std::uniform_int_distribution<std::size_t>(1, asked - 1)(random_) : 1);
      case Act::kNoSpace:
        return Fail(ENOSPC);
      case Act::kTooBig:
        pthread_kill(pthread_self(), SIGXFSZ);  // what the kernel raises past the file-size limit
        return Fail(EFBIG);
    }
    return Fail(EIO);
  }

  // The next write blocks until Release.
  void BlockNext() {
    std::lock_guard<std::mutex> lock(mutex_);
    block_next_ = true;
  }
  bool WaitUntilBlocked() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return blocked_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    blocked_ = false;
    changed_.notify_all();
  }

  // Records let through whole since the last call, and forgets them.
  std::uint64_t TakeWhole() {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t whole = whole_;
    whole_ = 0;
    return whole;
  }

 private:
  ssize_t Take(int fd, const iovec& part, std::size_t bytes) {
    const iovec some{part.iov_base, bytes};
    const ssize_t n = writev(fd, &some, 1);
    if (n > 0) {
      into_record_ += static_cast<std::size_t>(n);
      if (into_record_ == kRecordSize) {
        ++whole_;
        into_record_ = 0;
      }
    }
    return n;
  }
  ssize_t Fail(int error) {
    into_record_ = 0;  // the sink cuts what the record got so far and gives the record up
    errno = error;
    return -1;
  }

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::mt19937 random_;
  std::size_t into_record_ = 0;
  std::uint64_t whole_ = 0;
  bool block_next_ = false;
  bool blocked_ = false;
};

class FileSinkUnderDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = "/tmp/plat_visual_damage_" + std::to_string(getpid());
    unlink(path_.c_str());
    setenv("PLAT_VISUAL_SINK", ("file:" + path_).c_str(), 1);
    plat::visual::testing::SetRetryInterval(std::chrono::milliseconds(0));  // every frame meets the disk
  }
  void TearDown() override {
    plat::visual::testing::SetFileWrite({});
    unlink(path_.c_str());
  }
  void UseDisk(MisbehavingDisk& disk) {
    plat::visual::testing::SetFileWrite(
        [&disk](int fd, const iovec* parts, int count) { return disk.Write(fd, parts, count); });
  }
  // Frame `number` goes to the disk, whose write of it blocks until disk.Release(); true once it blocks.
  bool PublishIntoABlockedWrite(MisbehavingDisk& disk, const Publisher& pub, std::uint32_t number) {
    disk.BlockNext();
    UseDisk(disk);
    return pub.Publish(Frame(number).data(), kFrameSize) == 0 && disk.WaitUntilBlocked();
  }

  std::string path_;
};

// Seeded sequences of whole, short and failed writes, and writes that block while the queue fills past its bound:
// the file parses as whole records at every point, holds exactly the frames the disk let through whole, in order,
// and written + dropped = given.
TEST_F(FileSinkUnderDamage, EveryFrameIsWrittenWholeOrCounted) {
  ASSERT_TRUE(plat::visual::Connect());
  const Publisher pub("PKh", kTopic, {1, 2, 3});
  std::uint32_t given = 0;
  std::uint64_t whole = 0;         // records the disk let through whole
  std::uint64_t whole_before = 0;  // records of the seeds before
  for (unsigned seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    MisbehavingDisk disk(seed);
    const bool stalls = seed % 5 == 0;  // the seed's first write blocks until all its frames were given
    const int frames = static_cast<int>(seed % 40 + (stalls ? plat::visual::kMaxQueuedFrames + 1 : 1));
    if (stalls) {
      ASSERT_TRUE(PublishIntoABlockedWrite(disk, pub, given++));
    } else {
      UseDisk(disk);
    }
    int refused = 0;
    for (int i = stalls ? 1 : 0; i < frames; ++i) {
      if (pub.Publish(Frame(given++).data(), kFrameSize) != 0) ++refused;
    }
    // Queued, but what a full queue cannot take: the disk is the writer thread's.
    EXPECT_EQ(refused, stalls ? frames - 1 - static_cast<int>(plat::visual::kMaxQueuedFrames) : 0);
    if (stalls) disk.Release();
    ASSERT_TRUE(plat::visual::Flush(std::chrono::seconds(60)));
    whole += disk.TakeWhole();
    std::vector<std::uint32_t> numbers;
    ASSERT_TRUE(ReadFrameNumbers(path_, &numbers)) << "a torn or foreign record in the file";
    ASSERT_EQ(whole_before + numbers.size(), whole);
    for (std::size_t i = 1; i < numbers.size(); ++i) ASSERT_LT(numbers[i - 1], numbers[i]) << "order or duplicate";
    ASSERT_EQ(plat::visual::PublishedFrameCount(), whole);
    ASSERT_EQ(plat::visual::PublishedFrameCount() + plat::visual::DroppedFrameCount(), given);
    ASSERT_EQ(truncate(path_.c_str(), 0), 0);  // the writer is idle: the next seed starts on an empty file
    whole_before += numbers.size();
  }
  EXPECT_GT(whole, 0u);
  EXPECT_LT(whole, given);
}

// A write that never returns holds only the writer thread: Publish goes on (the queue takes kMaxQueuedFrames, the
// rest is dropped and counted), Close ends within its bounds and counts the queue and the frame in the write, and
// the record of that write, when it comes back after all, is cut away again.
TEST_F(FileSinkUnderDamage, BlockedWriteHoldsNeitherPublishNorTheStop) {
  plat::visual::testing::SetSyncInterval(std::chrono::milliseconds(0));  // the first three are on the disk at once
  plat::visual::testing::SetStopFinishBound(std::chrono::milliseconds(50));
  ASSERT_TRUE(plat::visual::Connect());
  plat::visual::testing::SetFileWrite({});
  const Publisher pub("PKh", kTopic, {1, 2, 3});
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_EQ(pub.Publish(Frame(i).data(), kFrameSize), 0);
  ASSERT_TRUE(plat::visual::Flush(std::chrono::seconds(60)));
  MisbehavingDisk disk(7);
  ASSERT_TRUE(PublishIntoABlockedWrite(disk, pub, 3));
  const std::uint32_t more = plat::visual::kMaxQueuedFrames + 40;
  int refused = 0;
  for (std::uint32_t i = 0; i < more; ++i) {
    if (pub.Publish(Frame(4 + i).data(), kFrameSize) != 0) ++refused;
  }
  EXPECT_EQ(refused, 40);
  EXPECT_FALSE(plat::visual::Flush(std::chrono::milliseconds(0)));
  EXPECT_EQ(plat::visual::Close(std::chrono::milliseconds(50)), plat::visual::kMaxQueuedFrames + 1);
  EXPECT_EQ(plat::visual::PublishedFrameCount(), 3u);
  EXPECT_EQ(plat::visual::PublishedFrameCount() + plat::visual::DroppedFrameCount(), 4u + more);
  EXPECT_EQ(pub.Publish(Frame(0).data(), kFrameSize), -1);  // after Close: dropped and counted
  EXPECT_EQ(plat::visual::DroppedFrameCount(), 1u + more + 1u);

  plat::visual::testing::SetFileWrite({});  // the disk thaws: the blocked write goes through whole...
  disk.Release();
  // ...and is cut away, since it was counted dropped: the file ends as the three records written.
  ASSERT_TRUE(plat::visual::Flush(std::chrono::seconds(60)));
  std::vector<std::uint32_t> numbers;
  EXPECT_TRUE(ReadFrameNumbers(path_, &numbers));
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(plat::visual::PublishedFrameCount(), 3u);
}

// A frame larger than the queue's byte bound still goes to the file whole when the queue is empty (it would never
// fit otherwise); while the queue holds frames, it is dropped and counted like any frame the queue cannot take.
TEST_F(FileSinkUnderDamage, AFrameLargerThanTheQueueBoundIsWrittenFromAnEmptyQueue) {
  ASSERT_TRUE(plat::visual::Connect());
  plat::visual::testing::SetFileWrite({});
  const Publisher pub("PKh", kTopic, {1, 2, 3});
  const std::vector<unsigned char> large(plat::visual::kMaxQueuedBytes + 1, 0x5a);
  ASSERT_EQ(pub.Publish(large.data(), static_cast<std::uint32_t>(large.size())), 0);
  ASSERT_TRUE(plat::visual::Flush(std::chrono::seconds(60)));

  MisbehavingDisk disk(3);
  ASSERT_TRUE(PublishIntoABlockedWrite(disk, pub, 0));
  ASSERT_EQ(pub.Publish(Frame(1).data(), kFrameSize), 0);  // queued behind the blocked write
  EXPECT_EQ(pub.Publish(large.data(), static_cast<std::uint32_t>(large.size())), -1);
  plat::visual::testing::SetFileWrite({});
  disk.Release();
  ASSERT_TRUE(plat::visual::Flush(std::chrono::seconds(60)));

  std::ifstream in(path_, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t large_record = 8 + kTopic.size() + large.size();
  ASSERT_GE(bytes.size(), large_record);
  EXPECT_EQ(Le32(bytes, 4 + kTopic.size()), large.size());
  EXPECT_EQ(bytes[large_record - 1], 0x5a);
  EXPECT_EQ(plat::visual::PublishedFrameCount() + plat::visual::DroppedFrameCount(), 4u);
  EXPECT_GE(plat::visual::DroppedFrameCount(), 1u);
}

// ---- Runs of the sink, each in a child process of its own ----

// Frames of an earlier run, left in the file before this run starts.
constexpr std::uint32_t kEarlierRun = 1000000;

// The bytes of `records` whole records of an earlier run, then `torn` bytes of one more.
std::vector<unsigned char> EarlierRunBytes(std::uint32_t records, std::size_t torn) {
  std::vector<unsigned char> bytes;
  for (std::uint32_t i = 0; i <= records; ++i) {
    const std::vector<unsigned char> frame = Frame(kEarlierRun + i);
    std::vector<unsigned char> record = {static_cast<unsigned char>(kTopic.size()), 0, 0, 0};
    record.insert(record.end(), kTopic.begin(), kTopic.end());
    for (int b = 0; b < 4; ++b) record.push_back(static_cast<unsigned char>(kFrameSize >> (8 * b)));
    record.insert(record.end(), frame.begin(), frame.end());
    bytes.insert(bytes.end(), record.begin(), record.begin() + (i < records ? record.size() : torn));
  }
  return bytes;
}

bool AppendBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return written;
}

// This run's records in the file at `path` (0 when there is none).
std::uint64_t RunRecordsIn(const std::string& path) {
  std::vector<std::uint32_t> numbers;
  if (!ReadFrameNumbers(path, &numbers)) return ~0ULL;  // the parent finds the file torn: it fails there
  return static_cast<std::uint64_t>(
      std::count_if(numbers.begin(), numbers.end(), [](std::uint32_t n) { return n < kEarlierRun; }));
}

// The disk of one run. Writes: mostly whole, some short, some failing (ENOSPC, EFBIG with SIGXFSZ); syncs: with
// `failing_syncs`, one in four fails with EIO. The next write can be made to move or remove the file first, or to
// stall the stop: it writes half of what it was given, and the write after it blocks until Release. The hook keeps
// the model: the records let through whole since the file's last sync, which a failing sync loses.
class RunDisk {
 public:
  RunDisk(unsigned seed, bool failing_syncs) : random_(seed), failing_syncs_(failing_syncs) {}

  ssize_t Write(int fd, const iovec* parts, int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (into_record_ != 0) {
      // Inside a record: the file is moved or removed only between records.
    } else if (!move_to_.empty()) {
      if (rename(path_.c_str(), move_to_.c_str()) == 0) ++moves_;
      move_to_.clear();
    } else if (remove_next_) {
      removed_records_ += RunRecordsIn(path_);
      if (unlink(path_.c_str()) == 0) ++removals_;
      remove_next_ = false;
      // This record goes into the removed file; the next one is the new file's first.
      resets_after_ = 2;
    }
    if (into_record_ == 0 && resets_after_ > 0 && --resets_after_ == 0) whole_since_sync_ = 0;
    const std::size_t asked = count == 1 ? parts[0].iov_len : 0;
    if (stall_ == Stall::kArmed) {
      stall_ = Stall::kHalfWritten;
      return Take(fd, parts[0], std::max<std::size_t>(asked / 2, 1));
    }
    if (stall_ == Stall::kHalfWritten) {
      stall_ = Stall::kBlocked;
      changed_.notify_all();
      changed_.wait(lock, [this] { return stall_ == Stall::kReleased; });
      stall_ = Stall::kNone;
    }
    const int act = std::uniform_int_distribution<int>(0, 39)(random_);
    if (act < 28) return Take(fd, parts[0], asked);
    if (act < 34) {
      return Take(fd, parts[0], asked > 1 ? std::uniform_int_distribution<std::size_t>(1, asked - 1)(random_) : 1);
    }
    if (act < 37) return Fail(ENOSPC);
    pthread_kill(pthread_self(), SIGXFSZ);
    return Fail(EFBIG);
  }

  int Sync(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool fail = failing_syncs_ && !syncs_held_ && std::uniform_int_distribution<int>(0, 3)(random_) == 0;
    if (fail) {
      lost_ += whole_since_sync_;
      ++failed_syncs_;
    }
    whole_since_sync_ = 0;
    if (!fail) return fdatasync(fd);
    errno = EIO;
    return -1;
  }

  // While held, every sync succeeds (a failing one would cut away what the test put at the file's end).
  void HoldSyncs(bool held) {
    std::lock_guard<std::mutex> lock(mutex_);
    syncs_held_ = held;
  }
  void MoveInNextWrite(const std::string& path, const std::string& to) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
    move_to_ = to;
  }
  // The file was removed between writes: the sink, which never syncs a removed file, finds it out at its next
  // record, and what it had since its sync is gone with it.
  void NoteRemoved() {
    std::lock_guard<std::mutex> lock(mutex_);
    resets_after_ = 1;
  }
  void RemoveInNextWrite(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
    remove_next_ = true;
  }
  void StallNextRecord() {
    std::lock_guard<std::mutex> lock(mutex_);
    stall_ = Stall::kArmed;
  }
  bool WaitUntilStalled() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return stall_ == Stall::kBlocked; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stall_ == Stall::kBlocked) stall_ = Stall::kReleased;
    changed_.notify_all();
  }

  struct Model {
    std::uint64_t lost = 0;
    std::uint64_t failed_syncs = 0;
    std::uint64_t unsynced = 0;  // whole since the last sync
    std::uint64_t moves = 0;
    std::uint64_t removals = 0;
    std::uint64_t removed_records = 0;
  };
  Model Truth() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {lost_, failed_syncs_, whole_since_sync_, moves_, removals_, removed_records_};
  }

 private:
  enum class Stall { kNone, kArmed, kHalfWritten, kBlocked, kReleased };

  ssize_t Take(int fd, const iovec& part, std::size_t bytes) {
    const iovec some{part.iov_base, bytes};
    const ssize_t n = writev(fd, &some, 1);
    if (n > 0) {
      into_record_ += static_cast<std::size_t>(n);
      if (into_record_ == kRecordSize) {
        ++whole_since_sync_;
        into_record_ = 0;
      }
    }
    return n;
  }
  ssize_t Fail(int error) {
    into_record_ = 0;  // the sink cuts what the record got so far and gives the record up
    errno = error;
    return -1;
  }

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::mt19937 random_;
  const bool failing_syncs_;
  bool syncs_held_ = false;
  std::size_t into_record_ = 0;
  int resets_after_ = 0;  // record starts until whole_since_sync_ starts again (a removed file's end)
  std::uint64_t whole_since_sync_ = 0;
  std::uint64_t lost_ = 0;
  std::uint64_t failed_syncs_ = 0;
  std::string path_;
  std::string move_to_;
  bool remove_next_ = false;
  std::uint64_t moves_ = 0;
  std::uint64_t removals_ = 0;
  std::uint64_t removed_records_ = 0;
  Stall stall_ = Stall::kNone;
};

// What a run's child reports to the test.
struct RunReport {
  std::uint64_t given = 0;
  std::uint64_t published = 0;
  std::uint64_t dropped = 0;
  std::uint64_t lost = 0;
  std::uint64_t unconfirmed = 0;
  std::uint64_t sync_failures = 0;
  std::uint64_t cut_bytes = 0;
  std::uint64_t planted_cut = 0;        // torn bytes the run put at the file's end before a reopen
  std::uint64_t planted_tails = 0;      // how many times
  std::uint64_t removed_records = 0;    // this run's records in files removed (between writes or inside one)
  std::uint64_t moved_files = 0;        // <path>.moved.0 to .moved.<n-1>, in that order
  std::uint64_t model_unconfirmed = 0;  // the disk's records unsynced when the stop gave up waiting
  RunDisk::Model model;
};

enum class StopKind { kPlain, kSlowWriteFinished, kSlowWriteAbandoned };

// One run of the sink on `path`, seeded: bursts of frames, and between them a move, a removal (both also inside
// the next write), a reopen, or a torn record put at the file's end and a reopen; then the stop. Runs in the
// child; returns its report.
RunReport RunSink(unsigned seed, const std::string& path) {
  std::mt19937 random(seed);
  RunDisk disk(seed, random() % 2 == 0);
  RunReport report;
  setenv("PLAT_VISUAL_SINK", ("file:" + path).c_str(), 1);
  plat::visual::testing::SetRetryInterval(std::chrono::milliseconds(0));
  const bool sync_each = random() % 2 == 0;  // every record synced as it is written
  plat::visual::testing::SetSyncInterval(sync_each ? std::chrono::milliseconds(0) : std::chrono::hours(1));
  plat::visual::testing::SetFileWrite(
      [&disk](int fd, const iovec* parts, int count) { return disk.Write(fd, parts, count); });
  plat::visual::testing::SetFileSync([&disk](int fd) { return disk.Sync(fd); });
  static_cast<void>(plat::visual::Connect());
  const Publisher pub("PKh", kTopic, {1, 2, 3});
  std::uint32_t number = 0;
  const auto publish = [&](int frames) {
    for (int i = 0; i < frames; ++i, ++report.given) {
      static_cast<void>(pub.Publish(Frame(number++).data(), kFrameSize));
    }
  };
  const auto moved = [&] { return path + ".moved." + std::to_string(report.moved_files++); };
  struct stat status {};
  const int steps = 3 + static_cast<int>(random() % 6);
  for (int step = 0; step < steps; ++step) {
    publish(1 + static_cast<int>(random() % 12));
    plat::visual::Flush(std::chrono::seconds(60));
    const bool there = stat(path.c_str(), &status) == 0;
    switch (random() % 8) {
      case 0:
        if (there && rename(path.c_str(), moved().c_str()) != 0) --report.moved_files;
        break;
      case 1:
        if (there) {
          report.removed_records += RunRecordsIn(path);
          unlink(path.c_str());
          disk.NoteRemoved();
        }
        break;
      case 2:
        plat::visual::RequestReopen();
        break;
      case 3:
        if (there) {
          // The reopen, served before the next record, finds the torn record and cuts it; a sync that failed
          // first would cut it away with the frames it lost.
          disk.HoldSyncs(true);
          const std::size_t torn = 1 + random() % (kRecordSize - 1);
          if (AppendBytes(path, EarlierRunBytes(0, torn))) {
            report.planted_cut += torn;
            ++report.planted_tails;
          }
          plat::visual::RequestReopen();
          publish(1);
          plat::visual::Flush(std::chrono::seconds(60));
          disk.HoldSyncs(false);
        }
        break;
      case 4:
        disk.MoveInNextWrite(path, moved());
        break;
      case 5:
        disk.RemoveInNextWrite(path);
        break;
      case 6:
        // Someone else cuts the file, maybe inside a record (seed 5 did, and found the sink appending after the
        // torn record); the sink finds it out before its next record. Only
        // synced records are cut (a failing sync would lose the others, which were cut away already).
        if (std::vector<std::uint32_t> numbers; there && sync_each && ReadFrameNumbers(path, &numbers)) {
          const auto cut_at = static_cast<std::size_t>(random() % (numbers.size() * kRecordSize + 1));
          if (truncate(path.c_str(), static_cast<off_t>(cut_at)) == 0) {
            report.removed_records += static_cast<std::uint64_t>(
                std::count_if(numbers.begin() + static_cast<std::ptrdiff_t>(cut_at / kRecordSize), numbers.end(),
                              [](std::uint32_t n) { return n < kEarlierRun; }));
            if (cut_at % kRecordSize != 0) {
              report.planted_cut += cut_at % kRecordSize;
              ++report.planted_tails;
            }
          }
        }
        break;
      default:
        break;
    }
  }
  publish(1 + static_cast<int>(random() % 4));
  const auto stop = static_cast<StopKind>(random() % 3);
  if (stop == StopKind::kPlain) {
    plat::visual::Close(std::chrono::seconds(60));
  } else {
    plat::visual::Flush(std::chrono::seconds(60));
    disk.StallNextRecord();
    publish(1);
    disk.WaitUntilStalled();
    publish(static_cast<int>(random() % 3));  // queued behind the stalled write
    if (stop == StopKind::kSlowWriteFinished) {
      plat::visual::testing::SetStopFinishBound(std::chrono::seconds(60));
      plat::visual::testing::SetStopObserver([&disk] { disk.Release(); });
      plat::visual::Close(std::chrono::milliseconds(0));
    } else {
      plat::visual::testing::SetStopFinishBound(std::chrono::milliseconds(1));
      plat::visual::testing::SetStopObserver([&] { report.model_unconfirmed = disk.Truth().unsynced; });
      plat::visual::Close(std::chrono::milliseconds(0));
      disk.Release();
      plat::visual::Flush(std::chrono::seconds(60));  // the writer is back from the write, and has cut it away
    }
  }
  report.published = plat::visual::PublishedFrameCount();
  report.dropped = plat::visual::DroppedFrameCount();
  report.lost = plat::visual::LostFrameCount();
  report.unconfirmed = plat::visual::UnconfirmedFrameCount();
  report.sync_failures = plat::visual::SyncFailureCount();
  report.cut_bytes = plat::visual::CutTailBytes();
  report.model = disk.Truth();
  report.removed_records += report.model.removed_records;
  return report;
}

// Each run in a child of its own (a sink is set up once in a process, and stopped once): it may begin on a file an
// earlier run left with a torn record at its end, and ends by a stop, maybe inside a slow write. Afterwards every
// file of the run (the ones moved away, in order, then the path) holds whole records, this run's frames once each
// and in order; the records it holds and the ones removed are the frames published and unconfirmed; published,
// dropped, lost and unconfirmed add up to the frames given; the lost and unconfirmed ones are those the disk's
// model says; every torn tail is cut, its bytes counted and said once.
TEST(FileSinkRuns, EveryRunsFilesHoldWholeRecordsAndItsCountsAreExactlyWhatTheyHold) {
  test_support::ScratchDir dir("plat_visual_runs");
  ASSERT_FALSE(dir.path().empty());
  std::uint64_t published = 0, lost = 0, unconfirmed = 0, cut = 0, moved = 0, removed = 0;
  for (unsigned seed = 1; seed <= 120; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string path = dir.File("run" + std::to_string(seed));
    const std::string errors_path = path + ".errors";
    std::mt19937 before(seed * 7919);
    // What an earlier run left: nothing, whole records, or whole records and a torn one.
    const std::uint32_t earlier = before() % 3 == 0 ? 0 : static_cast<std::uint32_t>(before() % 4);
    const std::size_t torn = before() % 2 == 0 ? 0 : 1 + before() % (kRecordSize - 1);
    if (earlier > 0 || torn > 0) {
      const std::vector<unsigned char> bytes = EarlierRunBytes(earlier, torn);
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    int report_pipe[2];
    ASSERT_EQ(pipe2(report_pipe, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(report_pipe[0]);
      const int errors = open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      dup2(errors, STDERR_FILENO);
      const RunReport report = RunSink(seed, path);
      const bool sent = write(report_pipe[1], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
      _exit(sent ? 0 : 3);
    }
    close(report_pipe[1]);
    RunReport report;
    const ssize_t got = read(report_pipe[0], &report, sizeof report);
    close(report_pipe[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::ifstream errors_in(errors_path);
    const std::string errors((std::istreambuf_iterator<char>(errors_in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run's child ended with " << status << "\n"
                                                               << errors;
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof report));

    std::vector<std::string> files;
    for (std::uint64_t i = 0; i < report.moved_files; ++i) files.push_back(path + ".moved." + std::to_string(i));
    files.push_back(path);
    std::uint64_t held = 0;
    std::int64_t last = -1;
    for (const std::string& file : files) {
      struct stat status_of {};
      if (stat(file.c_str(), &status_of) != 0) continue;
      std::vector<std::uint32_t> numbers;
      ASSERT_TRUE(ReadFrameNumbers(file, &numbers)) << file << " does not hold whole records only\n" << errors;
      for (const std::uint32_t n : numbers) {
        if (n >= kEarlierRun) continue;
        ASSERT_GT(static_cast<std::int64_t>(n), last) << file << ": order or duplicate";
        last = n;
        ++held;
      }
    }
    EXPECT_EQ(held + report.removed_records, report.published + report.unconfirmed) << errors;
    EXPECT_EQ(report.published + report.dropped + report.lost + report.unconfirmed, report.given) << errors;
    EXPECT_EQ(report.lost, report.model.lost) << errors;
    EXPECT_EQ(report.sync_failures, report.model.failed_syncs) << errors;
    EXPECT_EQ(report.unconfirmed, report.model_unconfirmed) << errors;
    EXPECT_EQ(report.cut_bytes, torn + report.planted_cut) << errors;
    const auto count = [&errors](const std::string& text) {
      std::size_t n = 0;
      for (std::size_t at = errors.find(text); at != std::string::npos; at = errors.find(text, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count("ended inside a record: its last "), report.planted_tails + (torn > 0 ? 1 : 0)) << errors;
    EXPECT_EQ(count("to the disk failed (Input/output error)"), report.sync_failures) << errors;
    published += report.published;
    lost += report.lost;
    unconfirmed += report.unconfirmed;
    cut += report.cut_bytes;
    moved += report.model.moves + report.moved_files;
    removed += report.model.removals + report.removed_records;
  }
  // The seeds together met every case.
  EXPECT_GT(published, 0u);
  EXPECT_GT(lost, 0u);
  EXPECT_GT(unconfirmed, 0u);
  EXPECT_GT(cut, 0u);
  EXPECT_GT(moved, 0u);
  EXPECT_GT(removed, 0u);
}

// ---- Files the sink finds as it did not leave them: at its open, or changed by someone else between records ----

// The counts of a sink run in a child process, and what it said on standard error.
struct ChildRun {
  bool ended = false;  // the child ran to its end
  std::uint64_t published = 0;
  std::uint64_t dropped = 0;
  std::uint64_t cut_bytes = 0;
  std::string errors;
};

// Runs `body` (which sets the sink up on `path`, publishes and stops it) in a child of its own, its standard error
// kept in a file beside `path`.
ChildRun RunInChild(const std::string& path, const std::function<void()>& body) {
  ChildRun run;
  const std::string errors_path = path + ".errors";
  int report_pipe[2];
  if (pipe2(report_pipe, O_CLOEXEC) != 0) return run;
  const pid_t child = fork();
  if (child == 0) {
    close(report_pipe[0]);
    const int errors = open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(errors, STDERR_FILENO);
    setenv("PLAT_VISUAL_SINK", ("file:" + path).c_str(), 1);
    body();
    const std::uint64_t counts[] = {plat::visual::PublishedFrameCount(), plat::visual::DroppedFrameCount(),
                                    plat::visual::CutTailBytes()};
    _exit(write(report_pipe[1], counts, sizeof counts) == static_cast<ssize_t>(sizeof counts) ? 0 : 3);
  }
  close(report_pipe[1]);
  std::uint64_t counts[3] = {};
  const ssize_t got = child > 0 ? read(report_pipe[0], counts, sizeof counts) : -1;
  close(report_pipe[0]);
  int status = 0;
  run.ended = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
              got == static_cast<ssize_t>(sizeof counts);
  run.published = counts[0];
  run.dropped = counts[1];
  run.cut_bytes = counts[2];
  std::ifstream errors_in(errors_path);
  run.errors.assign(std::istreambuf_iterator<char>(errors_in), std::istreambuf_iterator<char>());
  return run;
}

std::vector<unsigned char> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<unsigned char> Joined(std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<unsigned char> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string kForeignLine = "does not hold this sink's records";

// A file the sink is given to open: a torn record of its own at the end is cut away, but a file whose bytes are
// not its records, however short, is left exactly as it is and its frames are dropped.
TEST(FileSinkFiles, AtItsOpenAForeignFileIsLeftAsItIsAndOnlyATornRecordIsCut) {
  test_support::ScratchDir dir("plat_visual_open");
  const struct {
    const char* name;
    std::vector<unsigned char> before;
    bool foreign;
    std::uint64_t torn;  // bytes of a torn record at its end
  } cases[] = {
      {"two letters", Bytes("xy"), true, 0},
      {"a short line", Bytes("ok\n"), true, 0},
      {"a line", Bytes("hello\n"), true, 0},
      {"records, then a short line", Joined(EarlierRunBytes(2, 0), Bytes("ab\n")), true, 0},
      {"records, then a record's topic length cut short", EarlierRunBytes(2, 2), false, 2},
      {"the first byte of a record", EarlierRunBytes(0, 1), false, 1},
      {"records, then a torn one", EarlierRunBytes(2, 500), false, 500},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("open" + std::to_string(number++));
    ASSERT_TRUE(
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.before.data()), static_cast<std::streamsize>(c.before.size()))
            .good());
    const ChildRun run = RunInChild(path, [] {
      static_cast<void>(plat::visual::Connect());
      const Publisher pub("PKh", kTopic, {1, 2, 3});
      for (std::uint32_t i = 0; i < 2; ++i) static_cast<void>(pub.Publish(Frame(i).data(), kFrameSize));
      plat::visual::Close(std::chrono::seconds(60));
    });
    ASSERT_TRUE(run.ended) << run.errors;
    if (c.foreign) {
      EXPECT_TRUE(FileBytes(path) == c.before) << "the file was changed\n" << run.errors;
      EXPECT_EQ(run.published, 0u) << run.errors;
      EXPECT_EQ(run.dropped, 2u) << run.errors;
      EXPECT_EQ(run.cut_bytes, 0u) << run.errors;
      EXPECT_NE(run.errors.find(kForeignLine), std::string::npos) << run.errors;
    } else {
      std::vector<std::uint32_t> numbers;
      ASSERT_TRUE(ReadFrameNumbers(path, &numbers)) << run.errors;
      EXPECT_EQ(numbers.size(), c.before.size() / kRecordSize + 2);
      EXPECT_EQ(run.published, 2u) << run.errors;
      EXPECT_EQ(run.cut_bytes, c.torn) << run.errors;
    }
  }
}

// Another process changes the file between two of the sink's records: it cuts it inside a record, empties it,
// appends a torn record, whole records or a line of text. The sink looks before its next record: the file holds
// whole records only (a torn end cut away, said and counted), or, when what was added is not records, nothing more
// is appended to it (its frames dropped and counted).
TEST(FileSinkFiles, AFileChangedByAnotherProcessIsCheckedBeforeTheNextRecord) {
  test_support::ScratchDir dir("plat_visual_changed");
  const struct {
    const char* name;
    std::function<void(const std::string&)> change;
    std::vector<std::uint32_t> frames;  // this run's frames the file holds afterwards, in order
    std::uint64_t published;
    std::uint64_t cut;
    bool foreign;
  } cases[] = {
      {"cut inside its second record",
       [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(kRecordSize) + 100), 0); },
       {0, 3, 4, 5},
       6,
       100,
       false},
      {"emptied (a copy-and-truncate rotation)",
       [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 0), 0); },
       {3, 4, 5},
       6,
       0,
       false},
      {"a torn record appended",
       [](const std::string& path) { ASSERT_TRUE(AppendBytes(path, EarlierRunBytes(0, 300))); },
       {0, 1, 2, 3, 4, 5},
       6,
       300,
       false},
      {"whole records of another writer appended",
       [](const std::string& path) { ASSERT_TRUE(AppendBytes(path, EarlierRunBytes(2, 0))); },
       {0, 1, 2, 3, 4, 5},
       6,
       0,
       false},
      {"a line of text appended",
       [](const std::string& path) { ASSERT_TRUE(AppendBytes(path, Bytes("hello\n"))); },
       {0, 1, 2},
       3,
       0,
       true},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("changed" + std::to_string(number++));
    std::vector<unsigned char> changed;  // the file as the change left it
    const ChildRun run = RunInChild(path, [&] {
      static_cast<void>(plat::visual::Connect());
      const Publisher pub("PKh", kTopic, {1, 2, 3});
      for (std::uint32_t i = 0; i < 3; ++i) static_cast<void>(pub.Publish(Frame(i).data(), kFrameSize));
      plat::visual::Flush(std::chrono::seconds(60));
      c.change(path);
      for (std::uint32_t i = 3; i < 6; ++i) static_cast<void>(pub.Publish(Frame(i).data(), kFrameSize));
      plat::visual::Close(std::chrono::seconds(60));
    });
    ASSERT_TRUE(run.ended) << run.errors;
    EXPECT_EQ(run.published, c.published) << run.errors;
    EXPECT_EQ(run.published + run.dropped, 6u) << run.errors;
    EXPECT_EQ(run.cut_bytes, c.cut) << run.errors;
    const std::vector<unsigned char> bytes = FileBytes(path);
    if (c.foreign) {
      EXPECT_EQ(bytes.size(), 3 * kRecordSize + 6) << "appended to after the foreign bytes\n" << run.errors;
      EXPECT_NE(run.errors.find(kForeignLine), std::string::npos) << run.errors;
      continue;
    }
    std::vector<std::uint32_t> numbers;
    ASSERT_TRUE(ReadFrameNumbers(path, &numbers)) << "a torn or foreign record in the file\n" << run.errors;
    numbers.erase(std::remove_if(numbers.begin(), numbers.end(), [](std::uint32_t n) { return n >= kEarlierRun; }),
                  numbers.end());
    EXPECT_EQ(numbers, c.frames) << run.errors;
    EXPECT_EQ(run.errors.find("ended inside a record") != std::string::npos, c.cut > 0) << run.errors;
  }
}

// ---- A pipe whose readers come and go ----

// True while this process holds `path` open for writing (the sink's end of the pipe). Read from /proc, never through
// the descriptors themselves, which the sink's thread opens and closes meanwhile.
bool HoldsForWriting(const std::string& path) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return false;
  bool holds = false;
  while (const dirent* entry = readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0 || std::string(target, static_cast<std::size_t>(length)) != path) continue;
    std::ifstream info(std::string("/proc/self/fdinfo/") + entry->d_name);
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("flags:", 0) == 0 && (std::stoul(line.substr(6), nullptr, 8) & O_ACCMODE) == O_WRONLY) {
        holds = true;
      }
    }
  }
  closedir(fds);
  return holds;
}

bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Readers of a FIFO sink, one after the other, each reading a seeded number of bytes (often ending inside a
// record) and leaving: the sink notices at once and lets the pipe go, so that every reader's bytes start at a
// record, and each reader's frames are the ones published after the last one's, in order; the records a reader
// did not read whole are counted dropped, so that the published frames are exactly those read whole.
TEST(FileSinkOnAPipe, EachReaderStartsAtARecordAndWhatTheLastOneLeftUnreadIsCountedDropped) {
  test_support::ScratchDir dir("plat_visual_readers");
  const std::string path = dir.File("sink.fifo");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  setenv("PLAT_VISUAL_SINK", ("file:" + path).c_str(), 1);
  ASSERT_FALSE(plat::visual::Connect());  // no reader yet
  const Publisher pub("PKh", kTopic, {1, 2, 3});
  std::mt19937 random(58);
  std::uint32_t number = 0;
  std::uint64_t read_whole = 0;
  std::int64_t last = -1;
  for (int session = 0; session < 40; ++session) {
    SCOPED_TRACE("session " + std::to_string(session));
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int frames = 1 + static_cast<int>(random() % 20);  // the pipe holds them all
    for (int i = 0; i < frames; ++i) ASSERT_EQ(pub.Publish(Frame(number++).data(), kFrameSize), 0);
    ASSERT_TRUE(plat::visual::Flush(std::chrono::seconds(60)));
    // Reads up to what the pipe holds, maybe stopping inside a record, then leaves.
    int held = 0;
    ASSERT_EQ(ioctl(reader, FIONREAD, &held), 0);
    const std::size_t want = random() % 3 == 0 ? static_cast<std::size_t>(held) : random() % (held + 1);
    std::vector<unsigned char> bytes(want);
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = read(reader, bytes.data() + got, want - got);
      ASSERT_GT(n, 0);
      got += static_cast<std::size_t>(n);
    }
    close(reader);
    ASSERT_TRUE(WaitFor([&] { return !HoldsForWriting(path); })) << "the sink kept the pipe its reader left";
    // Whole records from the reader's first byte, in order, after the last reader's.
    for (std::size_t at = 0; at + kRecordSize <= got; at += kRecordSize) {
      ASSERT_EQ(Le32(bytes, at), kTopic.size());
      ASSERT_EQ(Le32(bytes, at + 4 + kTopic.size()), kFrameSize);
      const std::vector<unsigned char> frame(bytes.begin() + at + 8 + kTopic.size(), bytes.begin() + at + kRecordSize);
      const std::uint32_t n = Le32(frame, 0);
      ASSERT_EQ(frame, Frame(n));
      ASSERT_GT(static_cast<std::int64_t>(n), last);
      last = n;
      ++read_whole;
    }
    ASSERT_EQ(plat::visual::PublishedFrameCount(), read_whole);
    ASSERT_EQ(plat::visual::PublishedFrameCount() + plat::visual::DroppedFrameCount(), number);
  }
  EXPECT_GT(read_whole, 0u);
  EXPECT_GT(plat::visual::DroppedFrameCount(), 0u);
}

}  // namespace
