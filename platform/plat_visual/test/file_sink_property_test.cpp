// The regular-file sink under a disk that misbehaves: a write hook takes part of a record, fails with ENOSPC or
// EFBIG (raising SIGXFSZ, as the kernel does) or blocks. Whatever it does, the file holds whole records only, each
// frame once and in order, and every frame given is written or counted dropped. Each case runs in its own process
// (ctest): the sink is the process's own.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "plat/visual/publisher.h"
#include "plat/visual/testing.h"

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

}  // namespace
