// RawSaver fed directly (no socket): chunk order, gaps, dropped datagrams, timers, bounds, write and rename
// failures, file mode and the directory quota, against files in a scratch directory.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "raw_recorder.h"
#include "raw_test_support.h"

namespace zelvar {
namespace {

using raw_testing::datagram;
using raw_testing::list_names;
using raw_testing::RawTestClient;
using raw_testing::read_bytes;
using test_support::ScratchDir;
using raw_testing::text_datagram;
using namespace std::chrono_literals;

constexpr uint32_t kMsgId = 5;

std::vector<uint8_t> payload(uint32_t seq_no, size_t size = 64) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seq_no * 13 + i);
  return bytes;
}

std::vector<uint8_t> concat(std::initializer_list<uint32_t> seqs, size_t size = 64) {
  std::vector<uint8_t> all;
  for (uint32_t s : seqs) {
    const std::vector<uint8_t> p = payload(s, size);
    all.insert(all.end(), p.begin(), p.end());
  }
  return all;
}

RawRecorderTimings timings(std::chrono::milliseconds missing, std::chrono::milliseconds inactivity = 10s,
                           std::chrono::milliseconds destroy_after = 10s) {
  RawRecorderTimings t;
  t.missing_chunk_wait = missing;
  t.inactivity = inactivity;
  t.destroy_after = destroy_after;
  t.receive_timeout = 20ms;
  t.room_wait = 30s;  // a loaded machine may hold up the flush thread; only the test of the bound shortens it
  return t;
}

RawRecorderLimits cache_limits(uint32_t max_chunks, uint64_t max_bytes) {
  RawRecorderLimits limits;
  limits.max_cached_chunks = max_chunks;
  limits.max_cached_bytes = max_bytes;
  return limits;
}

// Waits (bounded) until the directory's only entry holds `size` bytes.
void wait_for_only_file_size(const std::string& dir, size_t size) {
  for (int i = 0; i < 500; ++i) {
    const std::vector<std::string> names = list_names(dir);
    if (names.size() == 1 && read_bytes(dir + "/" + names[0]).size() >= size) return;
    std::this_thread::sleep_for(10ms);
  }
}

class RawSaverTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  // A saver of a (not started) receiver that lends it the save path, waits and limits.
  RawSaver& make_saver(RawRecorderTimings t = timings(10s), RawRecorderLimits limits = {}) {
    return make_saver_in(dir_.path(), t, std::move(limits));
  }
  RawSaver& make_saver_in(const std::string& dir, RawRecorderTimings t, RawRecorderLimits limits = {}) {
    saver_.reset();
    receiver_ = std::make_unique<RawReceiver>(&client_, 0, dir, t, std::move(limits));
    saver_ = std::make_unique<RawSaver>(&client_, receiver_.get(), kMsgId);
    return *saver_;
  }
  void add(const std::vector<uint8_t>& bytes) { saver_->add(bytes.data(), static_cast<uint32_t>(bytes.size())); }
  void add_texts(const std::string& sn, const std::string& cause) {
    add(text_datagram(kMsgId, kRaw4PacketTypeSerialNumber, sn));
    add(text_datagram(kMsgId, kRaw4PacketTypeCause, cause));
  }
  void add_chunk(uint32_t seq_no, bool last, size_t size = 64) {
    add(datagram(kMsgId, kRaw4PacketTypeData, seq_no, last ? 1 : 0, payload(seq_no, size)));
  }
  bool wait_finished(size_t count = 1) { return client_.wait_for_code(kZelvMessageCodeRawDataFinished, count); }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

  RawTestClient client_;
  ScratchDir dir_;
  std::unique_ptr<RawReceiver> receiver_;
  std::unique_ptr<RawSaver> saver_;
};

TEST_F(RawSaverTest, ChunksOutOfOrderMakeOneCompleteFile) {
  const mode_t old_mask = umask(0);
  make_saver();
  add_texts("ZV 01/2.3", "manual");
  add_chunk(0, false);
  add_chunk(2, true);
  add_chunk(1, false);
  ASSERT_TRUE(wait_finished());
  umask(old_mask);

  EXPECT_EQ(list_names(dir_.path()), std::vector<std::string>{"snZV0123-manual.zelv_raw"});
  EXPECT_EQ(read_bytes(path("snZV0123-manual.zelv_raw")), concat({0, 1, 2}));
  struct stat st {};
  ASSERT_EQ(stat(path("snZV0123-manual.zelv_raw").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "created 0644 whatever the process's mask";
  const std::vector<raw_testing::RecordedMessage> messages = client_.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].level, 6);
  EXPECT_EQ(messages[0].text, "[snZV0123-manual-5] raw data recording finished");
  EXPECT_EQ(saver_->status(), RawSaver::Status::STOPPED);
}

TEST_F(RawSaverTest, MissingChunkIsGivenUpAndMarksTheFileIncomplete) {
  make_saver(timings(30ms));
  add_texts("ZV9", "gap");
  add_chunk(0, false);
  add_chunk(1, false);
  add_chunk(3, true);
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(list_names(dir_.path()), std::vector<std::string>{"snZV9-gap-incomplete.zelv_raw"});
  EXPECT_EQ(read_bytes(path("snZV9-gap-incomplete.zelv_raw")), concat({0, 1, 3}));
}

TEST_F(RawSaverTest, MalformedStaleAndDuplicateDatagramsAreDropped) {
  make_saver();
  add_texts("A", "B");
  const std::vector<uint8_t> header_only = datagram(kMsgId, kRaw4PacketTypeData, 0, 1, {});
  ASSERT_EQ(header_only.size(), 10u);
  add(header_only);                                                        // no payload
  add(datagram(kMsgId, 3, 0, 1, payload(0)));                              // unknown type
  add_chunk(0, false);
  add(datagram(kMsgId, kRaw4PacketTypeData, 1, 0, payload(1)));
  add(datagram(kMsgId, kRaw4PacketTypeData, 1, 0, payload(77)));          // duplicate: first copy stays
  add(datagram(kMsgId, kRaw4PacketTypeData, 0, 0, payload(99)));          // stale or duplicate
  saver_->add(nullptr, 40);
  add_chunk(2, true);
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(read_bytes(path("snA-B.zelv_raw")), concat({0, 1, 2}));
  EXPECT_EQ(saver_->lost_chunks(), 0u);
}

TEST_F(RawSaverTest, TextsAreCleanedAndCutForTheName) {
  make_saver();
  const std::string long_cause(400, 'c');
  add_texts("SN\x01 with/evil..\n", long_cause);
  add_chunk(0, true);
  ASSERT_TRUE(wait_finished());
  const std::vector<std::string> names = list_names(dir_.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("snSNwithevil-ccc", 0), 0u) << names[0];
  EXPECT_EQ(names[0].size(), kRawMaxNameComponent);
}

TEST_F(RawSaverTest, SilentRecordingIsFinishedThenDestroyed) {
  make_saver(timings(30ms, 1s, 500ms));  // a second of silence: time for the flush thread on a loaded machine
  add_texts("Q", "idle");
  add_chunk(0, false);
  add_chunk(1, false);
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(saver_->status(), RawSaver::Status::STOPPED);
  add_chunk(2, true);  // a stopped saver drops everything
  for (int i = 0; i < 500 && saver_->status() != RawSaver::Status::DESTROYED; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(saver_->status(), RawSaver::Status::DESTROYED);
  // It never got its last chunk: incomplete, and that chunk counts as lost; the one that came late is refused.
  EXPECT_EQ(list_names(dir_.path()), std::vector<std::string>{"snQ-idle-incomplete.zelv_raw"});
  EXPECT_EQ(read_bytes(path("snQ-idle-incomplete.zelv_raw")), concat({0, 1}));
  EXPECT_EQ(client_.count_code(kZelvMessageCodeRawDataFinished), 1u);
  EXPECT_EQ(client_.messages().back().text, "[snQ-idle-5] raw data recording finished, 1 chunks lost");
  EXPECT_EQ(saver_->lost_chunks(), 1u);
  EXPECT_EQ(saver_->refused_chunks(), 1u);
}

TEST_F(RawSaverTest, ShutdownFinishesTheOpenRecording) {
  make_saver();
  add_texts("S", "cut");
  add_chunk(0, false);
  wait_for_only_file_size(dir_.path(), 64);
  saver_->shutdown();
  EXPECT_EQ(saver_->status(), RawSaver::Status::DESTROYED);
  ASSERT_EQ(client_.count_code(kZelvMessageCodeRawDataFinished), 1u);
  EXPECT_EQ(read_bytes(path("snS-cut-incomplete.zelv_raw")), concat({0}));
  EXPECT_EQ(saver_->lost_chunks(), 1u) << "the last chunk never came";
  saver_->shutdown();  // twice is harmless
}

TEST_F(RawSaverTest, RecordingWithoutChunksIsReportedWithoutFile) {
  make_saver();
  add_texts("N", "none");
  saver_->shutdown();
  EXPECT_EQ(client_.count_code(kZelvMessageCodeRawDataFinished), 1u);
  EXPECT_EQ(client_.messages().back().text, "[snN-none-5] raw data recording finished, 1 chunks lost");
  EXPECT_TRUE(list_names(dir_.path()).empty());
}

// A stray chunk far ahead, arriving while the next chunk is missing, lies outside the window: it is refused and
// counted, and the real chunks after it reach the file.
TEST_F(RawSaverTest, AStrayChunkOutsideTheWindowIsRefused) {
  make_saver(timings(30s), cache_limits(16, 1u << 20));
  add_texts("W", "stray");
  add_chunk(0, false);
  wait_for_only_file_size(dir_.path(), 64);
  add_chunk(5000, false);  // while chunk 1 is missing
  add_chunk(1, false);
  add_chunk(2, false);
  add_chunk(3, true);
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(list_names(dir_.path()), std::vector<std::string>{"snW-stray.zelv_raw"});
  EXPECT_EQ(read_bytes(path("snW-stray.zelv_raw")), concat({0, 1, 2, 3}));
  EXPECT_EQ(saver_->lost_chunks(), 0u);
  EXPECT_EQ(saver_->refused_chunks(), 1u);
}

// A file that is written more slowly than chunks come holds up the receive thread only for the room wait: then
// the chunk is dropped and counted, and the recording goes on, incomplete.
TEST_F(RawSaverTest, AChunkWithoutRoomIsDroppedAfterABoundedWait) {
  static std::mutex gate_mutex;
  static std::condition_variable gate_cv;
  static bool gate_open;
  static bool writing;
  gate_open = false;
  writing = false;
  RawRecorderLimits limits = cache_limits(2, 1u << 20);
  limits.write = [](int fd, const void* data, size_t length) -> ssize_t {
    std::unique_lock<std::mutex> lock(gate_mutex);
    writing = true;
    gate_cv.notify_all();
    gate_cv.wait(lock, [] { return gate_open; });
    return ::write(fd, data, length);
  };
  RawRecorderTimings t = timings(30ms);
  t.room_wait = 50ms;
  make_saver(t, limits);
  add_texts("R", "room");
  add_chunk(0, false);  // taken by the flush thread, which stalls writing it
  {
    std::unique_lock<std::mutex> lock(gate_mutex);
    ASSERT_TRUE(gate_cv.wait_for(lock, 20s, [] { return writing; }));
  }
  add_chunk(1, false);
  add_chunk(2, false);  // the cache is full, nothing is missing
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::thread adder([&] {
    add_chunk(3, false);
    std::lock_guard<std::mutex> lock(done_mutex);
    done = true;
    done_cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(done_mutex);
    EXPECT_TRUE(done_cv.wait_for(lock, 20s, [&] { return done; })) << "the receive thread waits on a slow file";
  }
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    gate_open = true;
  }
  gate_cv.notify_all();
  adder.join();
  add_chunk(4, true);
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(read_bytes(path("snR-room-incomplete.zelv_raw")), concat({0, 1, 2, 4}));
  EXPECT_EQ(saver_->lost_chunks(), 1u) << "chunk 3, counted once";
}

struct CacheBoundCase {
  const char* name;
  uint32_t max_chunks;
  uint64_t max_bytes;
  std::vector<uint32_t> early;  // sent while chunk 0 is missing
  std::vector<uint32_t> rest;   // sent after a late chunk 0; the last one ends the recording
  std::initializer_list<uint32_t> written;
};

// Reaching a bound while chunk 0 is missing gives it up at once (its wait is 30 s here, never waited out): the chunk
// that reached the bound is kept, nothing newer is refused, 0 arriving afterwards is stale, and the file says it
// is incomplete.
TEST_F(RawSaverTest, ReachingACacheBoundGivesUpTheMissingChunkAtOnce) {
  const CacheBoundCase cases[] = {
      // Room for four cached chunks: 5 finds the cache full, 0 is given up, and 5 waits until the flush thread
      // has taken 1.
      {"chunks", 4, 1u << 20, {1, 2, 3, 4, 5}, {6}, {1, 2, 3, 4, 5, 6}},
      // Room for two cached datagrams (74 bytes each): 3 finds the cache full, 0 is given up, and 3 waits until
      // the flush thread has taken 1.
      {"bytes", 1024, 150, {1, 2, 3}, {4, 5}, {1, 2, 3, 4, 5}},
  };
  for (const CacheBoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir case_dir;
    make_saver_in(case_dir.path(), timings(30s), cache_limits(c.max_chunks, c.max_bytes));
    const size_t finished = client_.count_code(kZelvMessageCodeRawDataFinished);
    add_texts("C", c.name);
    for (uint32_t s : c.early) add_chunk(s, false);
    EXPECT_EQ(saver_->lost_chunks(), 1u) << "given up as the bound was reached";
    add_chunk(0, false);  // too late
    for (size_t i = 0; i < c.rest.size(); ++i) add_chunk(c.rest[i], i + 1 == c.rest.size());
    ASSERT_TRUE(client_.wait_for_code(kZelvMessageCodeRawDataFinished, finished + 1));
    const std::string name = std::string("snC-") + c.name + "-incomplete.zelv_raw";
    EXPECT_EQ(read_bytes(case_dir.path() + "/" + name), concat(c.written));
    EXPECT_EQ(saver_->lost_chunks(), 1u);
    EXPECT_EQ(client_.messages().back().text, std::string("[snC-") + c.name + "-5] raw data recording finished, 1 "
                                                                                 "chunks lost");
    EXPECT_EQ(saver_->refused_chunks(), 1u) << "chunk 0, after it was given up";
    saver_.reset();
  }
}

// A recording first seen at a high chunk number (recording switched on part-way, or its id resumed after its
// saver was removed) is kept from that chunk on, and says how many chunks before it are missing.
TEST_F(RawSaverTest, RecordingFirstSeenAtAHighChunkNumberIsKept) {
  for (const uint32_t first : {5000u, 3000000000u}) {
    SCOPED_TRACE(first);
    ScratchDir case_dir;
    make_saver_in(case_dir.path(), timings(30ms));
    const size_t finished = client_.count_code(kZelvMessageCodeRawDataFinished);
    add_texts("L", "late");
    add_chunk(first, false);
    add_chunk(first + 2, false);
    add_chunk(first + 1, false);
    add_chunk(first + 3, true);
    ASSERT_TRUE(client_.wait_for_code(kZelvMessageCodeRawDataFinished, finished + 1));
    EXPECT_EQ(list_names(case_dir.path()), std::vector<std::string>{"snL-late-incomplete.zelv_raw"});
    EXPECT_EQ(read_bytes(case_dir.path() + "/snL-late-incomplete.zelv_raw"),
              concat({first, first + 1, first + 2, first + 3}));
    EXPECT_EQ(saver_->lost_chunks(), first);
    EXPECT_EQ(client_.messages().back().text,
              "[snL-late-5] raw data recording finished, " + std::to_string(first) + " chunks lost");
    saver_.reset();
  }
}

// One lost datagram in a stream much faster than the missing-chunk wait (30 s here): the chunk is given up as soon
// as a bound is reached and every later chunk reaches the file.
TEST_F(RawSaverTest, ALostChunkUnderAFastStreamCostsOnlyThatChunk) {
  struct Case {
    const char* name;
    uint32_t max_chunks;
    uint64_t max_bytes;
  } cases[] = {{"bytes", 1024, 8 * 74}, {"chunks", 8, 1u << 20}};
  constexpr uint32_t kLast = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir case_dir;
    make_saver_in(case_dir.path(), timings(30s), cache_limits(c.max_chunks, c.max_bytes));
    const size_t finished = client_.count_code(kZelvMessageCodeRawDataFinished);
    add_texts("F", c.name);
    std::vector<uint8_t> expected;
    for (uint32_t seq = 0; seq <= kLast; ++seq) {
      if (seq == 1) continue;  // lost on the way
      add_chunk(seq, seq == kLast);
      const std::vector<uint8_t> p = payload(seq);
      expected.insert(expected.end(), p.begin(), p.end());
    }
    ASSERT_TRUE(client_.wait_for_code(kZelvMessageCodeRawDataFinished, finished + 1));
    const std::string name = std::string("snF-") + c.name + "-incomplete.zelv_raw";
    EXPECT_EQ(read_bytes(case_dir.path() + "/" + name), expected);
    EXPECT_EQ(saver_->lost_chunks(), 1u);
    saver_.reset();
  }
}

TEST_F(RawSaverTest, RecordingSizeIsBounded) {
  RawRecorderLimits limits;
  limits.max_recording_bytes = 150;
  make_saver(timings(10s), limits);
  add_texts("Z", "big");
  add_chunk(0, false);
  add_chunk(1, false);
  add_chunk(2, false);  // would make 192 bytes
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(read_bytes(path("snZ-big-incomplete.zelv_raw")), concat({0, 1}));
}

TEST_F(RawSaverTest, ShortWritesAreContinued) {
  RawRecorderLimits limits;
  limits.write = [](int fd, const void* data, size_t length) { return ::write(fd, data, std::min<size_t>(length, 7)); };
  make_saver(timings(10s), limits);
  add_texts("W", "short");
  add_chunk(0, false, 100);
  add_chunk(1, true, 100);
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(read_bytes(path("snW-short.zelv_raw")), concat({0, 1}, 100));
}

TEST_F(RawSaverTest, FullDiskMarksTheRecordingIncomplete) {
  struct Case {
    const char* name;
    ssize_t (*write)(int, const void*, size_t);
  };
  static int calls;
  const Case cases[] = {
      // The second chunk fails with ENOSPC after half of it went out.
      {"enospc", [](int fd, const void* data, size_t length) -> ssize_t {
         if (++calls == 1) return ::write(fd, data, length);
         if (calls == 2) return ::write(fd, data, length / 2);
         errno = ENOSPC;
         return -1;
       }},
      // A write that makes no progress.
      {"zero", [](int fd, const void* data, size_t length) -> ssize_t {
         return ++calls == 1 ? ::write(fd, data, length) : 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls = 0;
    ScratchDir case_dir;
    RawRecorderLimits limits;
    limits.write = c.write;
    const size_t finished = client_.count_code(kZelvMessageCodeRawDataFinished);
    receiver_ = std::make_unique<RawReceiver>(&client_, 0, case_dir.path(), timings(10s), limits);
    saver_ = std::make_unique<RawSaver>(&client_, receiver_.get(), kMsgId);
    add_texts("D", c.name);
    add_chunk(0, false);
    add_chunk(1, false);
    add_chunk(2, true);
    ASSERT_TRUE(client_.wait_for_code(kZelvMessageCodeRawDataFinished, finished + 1));
    const std::vector<std::string> names = list_names(case_dir.path());
    EXPECT_EQ(names, std::vector<std::string>{std::string("snD-") + c.name + "-incomplete.zelv_raw"});
    // The chunk whose write failed, and chunk 2: cached and never written, or (not yet come) the last one missing.
    EXPECT_EQ(saver_->lost_chunks(), 2u);
    saver_.reset();
  }
}

TEST_F(RawSaverTest, FailedRenameKeepsTheTemporaryFileAndSaysSo) {
  ASSERT_EQ(mkdir(path("snR-keep.zelv_raw").c_str(), 0700), 0);  // the final name is taken by a directory
  make_saver();
  add_texts("R", "keep");
  add_chunk(0, false);
  add_chunk(1, true);
  ASSERT_TRUE(wait_finished());
  std::string kept;
  for (const std::string& name : list_names(dir_.path())) {
    if (is_raw_temp_name(name)) kept = name;
  }
  ASSERT_FALSE(kept.empty()) << "temporary file discarded";
  EXPECT_EQ(kept.rfind("5-tmp.zelv_raw.", 0), 0u);
  EXPECT_EQ(read_bytes(path(kept)), concat({0, 1}));
  const std::vector<raw_testing::RecordedMessage> messages = client_.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "[snR-keep-5] raw data recording finished, temporary file kept: " + path(kept));
}

struct FileSpec {
  std::string name;
  off_t size;
  time_t mtime;
};

struct QuotaCase {
  const char* what;
  std::vector<FileSpec> files;
  std::vector<std::string> deleted;
};

constexpr off_t kMiB = 1 << 20;
constexpr off_t kQuota = 100 * kMiB;
constexpr off_t kNewRecording = 64;  // the recording the test finishes

TEST_F(RawSaverTest, QuotaDeletesTheOldestFileOnly) {
  const QuotaCase cases[] = {
      {"over", {{"old.zelv_raw", 60 * kMiB, 1000}, {"mid.zelv_raw", 50 * kMiB, 2000}}, {"old.zelv_raw"}},
      {"exactly full", {{"old.zelv_raw", kQuota - kNewRecording, 1000}}, {}},
      {"one byte over", {{"old.zelv_raw", kQuota - kNewRecording + 1, 1000}}, {"old.zelv_raw"}},
      {"one per finish", {{"a.zelv_raw", 90 * kMiB, 1000}, {"b.zelv_raw", 90 * kMiB, 2000}}, {"a.zelv_raw"}},
      {"kept temporary counts",
       {{"9-tmp.zelv_raw.55", 60 * kMiB, 500}, {"old.zelv_raw", 50 * kMiB, 1000}},
       {"9-tmp.zelv_raw.55"}},
      {"other names ignored",
       {{"notes.txt", 200 * kMiB, 1}, {"old.zelv_raw.bak", 200 * kMiB, 1}, {"x-tmp.zelv_raw.1", 200 * kMiB, 1},
        {"old.zelv_raw", 10 * kMiB, 1000}},
       {}},
  };
  for (const QuotaCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir case_dir;
    for (const FileSpec& f : c.files) {
      const std::string p = case_dir.path() + "/" + f.name;
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, f.size), 0);  // sparse: size without disk use
      const timespec times[2] = {{f.mtime, 0}, {f.mtime, 0}};
      ASSERT_EQ(futimens(fd, times), 0);
      ::close(fd);
    }
    const size_t finished = client_.count_code(kZelvMessageCodeRawDataFinished);
    receiver_ = std::make_unique<RawReceiver>(&client_, 0, case_dir.path(), timings(10s));
    saver_ = std::make_unique<RawSaver>(&client_, receiver_.get(), kMsgId);
    add_texts("Q", "quota");
    add_chunk(0, true, kNewRecording);
    ASSERT_TRUE(client_.wait_for_code(kZelvMessageCodeRawDataFinished, finished + 1));
    std::vector<std::string> expected = {"snQ-quota.zelv_raw"};
    for (const FileSpec& f : c.files) {
      if (std::find(c.deleted.begin(), c.deleted.end(), f.name) == c.deleted.end()) expected.push_back(f.name);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list_names(case_dir.path()), expected);
    saver_.reset();
  }
}

TEST_F(RawSaverTest, QuotaIgnoresRecordingsInProgress) {
  // Without the open recording the directory is 32 bytes below the quota; with it 32 bytes above.
  const std::string old_file = path("old.zelv_raw");
  const int fd = ::open(old_file.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, kQuota - kNewRecording - 32), 0);
  const timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(futimens(fd, times), 0);
  ::close(fd);
  make_saver();
  add_texts("OPEN", "busy");
  add_chunk(0, false, kNewRecording);  // stays open
  for (int i = 0; i < 500 && list_names(dir_.path()).size() < 2; ++i) std::this_thread::sleep_for(10ms);
  RawSaver other(&client_, receiver_.get(), kMsgId + 1);
  const auto other_chunk = datagram(kMsgId + 1, kRaw4PacketTypeData, 0, 1, payload(0, kNewRecording));
  other.add(other_chunk.data(), static_cast<uint32_t>(other_chunk.size()));
  ASSERT_TRUE(wait_finished());
  const std::vector<std::string> names = list_names(dir_.path());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "5-tmp.zelv_raw." + names[0].substr(15));
  EXPECT_EQ(names[1], "old.zelv_raw");
  EXPECT_EQ(names[2], "sn-.zelv_raw");
}

TEST_F(RawSaverTest, QuotaSkipsLinksAndDirectories) {
  const std::string target = path("big.bin");
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 200 * kMiB), 0);
  ::close(fd);
  ASSERT_EQ(symlink(target.c_str(), path("link.zelv_raw").c_str()), 0);
  ASSERT_EQ(mkdir(path("dir.zelv_raw").c_str(), 0700), 0);
  make_saver();
  add_texts("L", "links");
  add_chunk(0, true);
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(list_names(dir_.path()),
            (std::vector<std::string>{"big.bin", "dir.zelv_raw", "link.zelv_raw", "snL-links.zelv_raw"}));
}

}  // namespace
}  // namespace zelvar
