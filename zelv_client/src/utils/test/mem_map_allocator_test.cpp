// The mapped allocator and the delegate's direct-memory mode, on an anonymous file standing in for the memory
// device: it goes with the process, so a case that ends the process leaves nothing behind.
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_log_capture.h"
#include "test_support/scratch_dir.h"
#include "zelv_utils/mem_allocator.h"
#include "zelv_utils/mem_pool_manager.h"

namespace zelvar {
namespace {

using testing::CapturePipe;
using testing::LogCaptureTest;

const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
constexpr unsigned char kDeviceFill = 0xEE;  // what the device holds before a block is zeroed

// A file of `bytes` bytes of kDeviceFill without a name; path() opens it again.
class Device {
 public:
  explicit Device(size_t bytes) : fd_(memfd_create("mem_device", MFD_CLOEXEC)) {
    const std::vector<unsigned char> fill(bytes, kDeviceFill);
    EXPECT_EQ(::write(fd_, fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
  }
  ~Device() { ::close(fd_); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }
  int fd() const { return fd_; }

 private:
  const int fd_;
};

// One range as pages (or bytes) from the mapping's start, for comparing lists.
struct Piece {
  size_t offset;
  size_t size;
  bool dirty;
  bool operator==(const Piece& o) const { return offset == o.offset && size == o.size && dirty == o.dirty; }
};

std::ostream& operator<<(std::ostream& os, const Piece& p) {
  return os << "{" << p.offset << "+" << p.size << (p.dirty ? " dirty" : " clean") << "}";
}

// The allocator's ranges relative to `base`, in bytes; fails the test when the list's links are broken.
std::vector<Piece> PiecesOf(const MemMapMemAllocator& allocator, const char* base) {
  const std::vector<MemRange> ranges = allocator.get_ranges();
  std::vector<Piece> pieces;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const MemRange& r = ranges[i];
    EXPECT_EQ(r.end - r.offset + 1, static_cast<ptrdiff_t>(r.size)) << "range " << i;
    EXPECT_EQ(r.prev == nullptr, i == 0) << "range " << i;
    EXPECT_EQ(r.next == nullptr, i + 1 == ranges.size()) << "range " << i;
    // The node after range i is the node before range i + 2.
    if (i + 2 < ranges.size()) {
      EXPECT_EQ(r.next, ranges[i + 2].prev) << "range " << i;
    }
    pieces.push_back({static_cast<size_t>(r.offset - base), r.size, r.is_dirty});
  }
  return pieces;
}

// Pieces given in pages.
std::vector<Piece> Pages(std::initializer_list<Piece> pages) {
  std::vector<Piece> pieces;
  for (const Piece& p : pages) pieces.push_back({p.offset * kPage, p.size * kPage, p.dirty});
  return pieces;
}

bool AllBytesAre(const void* block, size_t size, unsigned char value) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != value) return false;
  }
  return true;
}

char* MapBase(const MemMapMemAllocator& allocator) { return allocator.get_ranges().front().offset; }

class MemMapAllocatorTest : public LogCaptureTest {
 protected:
  // An allocator over `bytes` bytes at page `base_page` of a fresh device.
  std::unique_ptr<MemMapMemAllocator> Map(size_t bytes, size_t base_page = 0) {
    device_ = std::make_unique<Device>(base_page * kPage + bytes);
    const uint64_t base = base_page * kPage;
    auto allocator = std::make_unique<MemMapMemAllocator>(base, base + bytes - 1, device_->path().c_str());
    EXPECT_TRUE(allocator->is_ready());
    return allocator;
  }

  std::unique_ptr<Device> device_;
};

TEST_F(MemMapAllocatorTest, MapsTheRangeAtItsOffsetOfTheDeviceAsOneCleanRange) {
  auto allocator = Map(16 * kPage, 2);
  EXPECT_NE(out_.drain().find("mem_allocator:"), std::string::npos);
  EXPECT_STREQ(allocator->get_name(), "MemMapMemAllocator");
  char* base = MapBase(*allocator);
  EXPECT_EQ(PiecesOf(*allocator, base), Pages({{0, 16, false}}));
  EXPECT_TRUE(allocator->owns(base));
  EXPECT_TRUE(allocator->owns(base + 16 * kPage - 1));
  EXPECT_FALSE(allocator->owns(base + 16 * kPage));
  EXPECT_FALSE(allocator->owns(base - 1));

  // The mapping is shared: a block's bytes are the device's bytes from the base address on.
  char* block = static_cast<char*>(allocator->calloc(1, kPage));
  ASSERT_EQ(block, base);
  std::memcpy(block + 10, "mapped", 6);
  char read_back[6] = {};
  EXPECT_EQ(pread(device_->fd(), read_back, sizeof(read_back), static_cast<off_t>(2 * kPage + 10)), 6);
  EXPECT_EQ(std::string(read_back, 6), "mapped");
  allocator->free(block);

  allocator.reset();
  char expected[64];
  std::snprintf(expected, sizeof(expected), "unmap success, map_base:%p", static_cast<void*>(base));
  EXPECT_NE(out_.drain().find(expected), std::string::npos) << expected;
}

TEST_F(MemMapAllocatorTest, ARangeThatCannotBeMappedLeavesItNotReadyAndOwningNothing) {
  const Device device(16 * kPage);
  test_support::ScratchDir dir("mem_map_test");
  ASSERT_FALSE(dir.path().empty());
  ASSERT_EQ(::mkdir(dir.File("a_directory").c_str(), 0700), 0);
  struct Case {
    uint64_t base;
    uint64_t high;
    std::string device;
    std::string line;  // on standard error (level 4)
  };
  const Case cases[] = {
      {0x2000, 0x2000, device.path(), "init with base_addr:2000, higi_addr:2000"},
      {0x3000, 0x1fff, device.path(), "init with base_addr:3000, higi_addr:1fff"},
      {0, 0xfff, dir.File("missing"), "open " + dir.File("missing") + " failed! errno:2"},
      {0, 0xfff, dir.File("a_directory"), "open " + dir.File("a_directory") + " failed! errno:21"},
      {100, 0x1fff, device.path(), "map failed! errno:22"},  // the base is not on a page
      {0, UINT64_MAX, device.path(), "map failed! errno:22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    MemMapMemAllocator allocator(c.base, c.high, c.device.c_str());
    EXPECT_FALSE(allocator.is_ready());
    EXPECT_TRUE(allocator.get_ranges().empty());
    int local = 0;
    EXPECT_FALSE(allocator.owns(&local));
    EXPECT_EQ(allocator.calloc(1, 1), nullptr);
    EXPECT_NE(err_.drain().find(c.line), std::string::npos);
    EXPECT_NE(out_.drain().find("no range is applicable"), std::string::npos);
  }
}

TEST_F(MemMapAllocatorTest, BlocksAreWholeZeroedPagesTakenFirstFit) {
  auto allocator = Map(16 * kPage);
  char* base = MapBase(*allocator);

  // 3 pages less 100 bytes is a 3-page block and a 13-page clean rest.
  char* a = static_cast<char*>(allocator->calloc(1, 3 * kPage - 100));
  ASSERT_EQ(a, base);
  EXPECT_TRUE(AllBytesAre(a, 3 * kPage, 0));
  EXPECT_TRUE(AllBytesAre(a + 3 * kPage, kPage, kDeviceFill)) << "the rest is untouched";
  EXPECT_EQ(PiecesOf(*allocator, base), Pages({{0, 3, true}, {3, 13, false}}));
  allocator->free(a);
  EXPECT_EQ(PiecesOf(*allocator, base), Pages({{0, 16, false}}));

  struct Step {
    size_t count;
    size_t size;
    size_t at_page;  // SIZE_MAX: no range is applicable
  };
  std::vector<void*> blocks;
  for (const Step& s : {Step{0, 0, 0},                   // nothing asked: one page
                        Step{2, kPage, 1},               // 2 pages
                        Step{1, kPage + 1, 3},           // rounded up to 2 pages
                        Step{kPage, 4, 5},               // count times size: 4 pages
                        Step{1, 8 * kPage, SIZE_MAX},    // 7 pages left
                        Step{SIZE_MAX, 2, SIZE_MAX},     // the size overflows
                        Step{1, SIZE_MAX, SIZE_MAX}}) {  // its rounding overflows
    void* block = allocator->calloc(s.count, s.size);
    if (s.at_page == SIZE_MAX) {
      EXPECT_EQ(block, nullptr) << s.count << " x " << s.size;
      EXPECT_NE(out_.drain().find("no range is applicable"), std::string::npos);
    } else {
      EXPECT_EQ(block, base + s.at_page * kPage) << s.count << " x " << s.size;
      blocks.push_back(block);
    }
  }
  EXPECT_EQ(PiecesOf(*allocator, base), Pages({{0, 1, true}, {1, 2, true}, {3, 2, true}, {5, 4, true}, {9, 7, false}}));

  // The first clean range large enough wins, even when a later one fits better.
  allocator->free(blocks[1]);  // pages 1-2
  void* first_fit = allocator->calloc(1, kPage);
  EXPECT_EQ(first_fit, base + kPage);
  EXPECT_EQ(PiecesOf(*allocator, base),
            Pages({{0, 1, true}, {1, 1, true}, {2, 1, false}, {3, 2, true}, {5, 4, true}, {9, 7, false}}));
  EXPECT_EQ(allocator->calloc(1, 2 * kPage), base + 9 * kPage) << "page 2 alone is too small";
  EXPECT_EQ(allocator->calloc(1, kPage), base + 2 * kPage) << "page 2 fits exactly";
  for (size_t page : {0, 1, 2, 3, 5, 9}) allocator->free(base + page * kPage);
  EXPECT_EQ(PiecesOf(*allocator, base), Pages({{0, 16, false}}));
}

TEST_F(MemMapAllocatorTest, ARangeLessThanAPageLargerThanTheRequestIsTakenWhole) {
  const size_t mapped = 4 * kPage + 100;
  auto allocator = Map(mapped);
  char* base = MapBase(*allocator);
  char* all = static_cast<char*>(allocator->calloc(1, 4 * kPage));
  ASSERT_EQ(all, base);
  EXPECT_EQ(PiecesOf(*allocator, base), std::vector<Piece>({{0, mapped, true}}));
  EXPECT_TRUE(AllBytesAre(all, mapped, 0)) << "every byte of the taken range is zeroed";
  EXPECT_EQ(allocator->calloc(1, 1), nullptr);
  allocator->free(all);

  // A split leaves the odd bytes to the clean rest.
  char* first = static_cast<char*>(allocator->calloc(1, 3 * kPage));
  EXPECT_EQ(PiecesOf(*allocator, base), std::vector<Piece>({{0, 3 * kPage, true}, {3 * kPage, kPage + 100, false}}));
  allocator->free(first);
  EXPECT_EQ(PiecesOf(*allocator, base), std::vector<Piece>({{0, mapped, false}}));
}

TEST_F(MemMapAllocatorTest, AFreedBlockMergesWithTheNextThenThePreviousCleanRange) {
  auto allocator = Map(16 * kPage);
  char* base = MapBase(*allocator);
  void* a = allocator->calloc(1, kPage);
  void* b = allocator->calloc(1, 2 * kPage);
  void* c = allocator->calloc(1, 3 * kPage);
  void* d = allocator->calloc(1, kPage);
  EXPECT_EQ(PiecesOf(*allocator, base), Pages({{0, 1, true}, {1, 2, true}, {3, 3, true}, {6, 1, true}, {7, 9, false}}));
  struct Step {
    void* block;
    std::vector<Piece> after;
  };
  const Step steps[] = {
      {b, Pages({{0, 1, true}, {1, 2, false}, {3, 3, true}, {6, 1, true}, {7, 9, false}})},  // both neighbours dirty
      {a, Pages({{0, 3, false}, {3, 3, true}, {6, 1, true}, {7, 9, false}})},                // with the next
      {d, Pages({{0, 3, false}, {3, 3, true}, {6, 10, false}})},                             // with the next
      {c, Pages({{0, 16, false}})},                                                          // next, then previous
  };
  for (const Step& s : steps) {
    allocator->free(s.block);
    EXPECT_EQ(PiecesOf(*allocator, base), s.after)
        << "after freeing page " << (static_cast<char*>(s.block) - base) / kPage;
  }
}

TEST_F(MemMapAllocatorTest, FlushingKeepsTheBytes) {
  auto allocator = Map(4 * kPage);
  char* block = static_cast<char*>(allocator->calloc(1, 2 * kPage));
  std::memset(block, 0x5A, 2 * kPage);
  MemMapMemAllocator::flush_cache(block, 2 * kPage);
  MemMapMemAllocator::flush_cache(block + MemMapMemAllocator::kCacheLineSize, 1);  // part of one line
  MemMapMemAllocator::flush_cache(block, 0);
  EXPECT_TRUE(AllBytesAre(block, 2 * kPage, 0x5A));
  allocator->free(block);
}

TEST_F(MemMapAllocatorTest, ThreadsShareTheRanges) {
  auto allocator = Map(8 * kPage);
  std::vector<std::thread> threads;
  for (int t = 1; t <= 4; ++t) {
    threads.emplace_back([&allocator, t] {
      for (int i = 0; i < 300; ++i) {
        auto* block = static_cast<unsigned char*>(allocator->calloc(1, kPage * (1 + i % 2)));
        if (block == nullptr) continue;  // the others hold the mapping right now
        ASSERT_TRUE(AllBytesAre(block, kPage, 0));
        std::memset(block, t, kPage);
        ASSERT_TRUE(AllBytesAre(block, kPage, static_cast<unsigned char>(t))) << "nobody else holds this block";
        allocator->free(block);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(PiecesOf(*allocator, MapBase(*allocator)), Pages({{0, 8, false}}));
}

TEST(MemMapAllocatorDeathTest, MisuseEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto with_block = [](auto&& misuse) {
    const Device device(8 * kPage);
    MemMapMemAllocator allocator(0, 8 * kPage - 1, device.path().c_str());
    char* block = static_cast<char*>(allocator.calloc(1, 2 * kPage));
    misuse(allocator, block);
    allocator.free(block);
  };
  const char* invalid = "condition check failed: \\(range\\)\n[^\n]*try to free a invalid point 0x[0-9a-f]+";
  EXPECT_DEATH(with_block([](MemMapMemAllocator& a, char* block) { a.free(block + kPage); }), invalid);
  EXPECT_DEATH(with_block([](MemMapMemAllocator& a, char* block) { a.free(block + 2 * kPage); }), invalid)
      << "the clean rest is no block";
  EXPECT_DEATH(with_block([](MemMapMemAllocator& a, char* block) {
                 a.free(block);
                 a.free(block);
               }),
               invalid);
  int local = 0;
  EXPECT_DEATH(with_block([&local](MemMapMemAllocator& a, char*) { a.free(&local); }), invalid);

  EXPECT_DEATH(
      {
        const Device device(8 * kPage);
        MemMapMemAllocator allocator(0, 8 * kPage - 1, device.path().c_str());
        allocator.calloc(1, kPage);
        void* second = allocator.calloc(1, kPage);
        allocator.free(second);
      },
      "condition check failed: \\(range->is_dirty == false\\)\n[^\n]*range 0x[0-9a-f]+ is dirty");

  alignas(64) static char lines[256];
  EXPECT_DEATH(MemMapMemAllocator::flush_cache(lines + 32, 64),
               "condition check failed: \\(\\(\\(reinterpret_cast<uint64_t>\\(addr\\) & \\(cache_line_size - "
               "1\\)\\) == 0\\)\\)\n[^\n]*size 64 is not aligned to cache line size 64");
  EXPECT_DEATH(MemMapMemAllocator::flush_cache(lines + 1, 64), "size 64 is not aligned to cache line size 64");
}

// The mapped allocator against a list of pieces kept by the rules, over seeded allocate and free sequences.
class RangeModel {
 public:
  RangeModel(size_t bytes, size_t page) : page_(page) { pieces_.push_back({0, bytes, false}); }

  // The offset of the block, or SIZE_MAX for none.
  size_t alloc(size_t count, size_t size) {
    size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes) || bytes > SIZE_MAX - page_) return SIZE_MAX;
    const size_t need = bytes == 0 ? page_ : (bytes + page_ - 1) / page_ * page_;
    for (size_t i = 0; i < pieces_.size(); ++i) {
      Piece& p = pieces_[i];
      if (p.dirty || p.size < need) continue;
      if (p.size - need < page_) {
        p.dirty = true;
        return p.offset;
      }
      const Piece taken{p.offset, need, true};
      p.offset += need;
      p.size -= need;
      pieces_.insert(pieces_.begin() + static_cast<ptrdiff_t>(i), taken);
      return taken.offset;
    }
    return SIZE_MAX;
  }

  // Returns the size of the freed block.
  size_t free(size_t offset) {
    size_t i = 0;
    while (pieces_[i].offset != offset) ++i;
    const size_t size = pieces_[i].size;
    pieces_[i].dirty = false;
    if (i + 1 < pieces_.size() && !pieces_[i + 1].dirty) {
      pieces_[i].size += pieces_[i + 1].size;
      pieces_.erase(pieces_.begin() + static_cast<ptrdiff_t>(i) + 1);
    }
    if (i > 0 && !pieces_[i - 1].dirty) {
      pieces_[i - 1].size += pieces_[i].size;
      pieces_.erase(pieces_.begin() + static_cast<ptrdiff_t>(i));
    }
    return size;
  }

  const std::vector<Piece>& pieces() const { return pieces_; }

 private:
  const size_t page_;
  std::vector<Piece> pieces_;
};

struct LiveBlock {
  char* start;
  size_t size;  // of its range
  unsigned char mark;
};

// The invariants of the range list: address order, exact coverage, no two clean neighbours, live blocks apart.
void ExpectSoundList(const std::vector<Piece>& pieces, size_t mapped, const std::vector<LiveBlock>& live,
                     const char* base) {
  size_t next = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].offset, next) << "range " << i << " does not follow its predecessor";
    EXPECT_GT(pieces[i].size, 0u);
    if (i > 0) {
      EXPECT_FALSE(!pieces[i].dirty && !pieces[i - 1].dirty) << "ranges " << i - 1 << " and " << i;
    }
    next = pieces[i].offset + pieces[i].size;
  }
  EXPECT_EQ(next, mapped) << "the ranges do not cover the mapping";
  std::vector<std::pair<size_t, size_t>> spans;
  for (const LiveBlock& b : live) spans.push_back({static_cast<size_t>(b.start - base), b.size});
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i) {
    EXPECT_LE(spans[i - 1].first + spans[i - 1].second, spans[i].first) << "two live blocks overlap";
  }
}

void RunSeed(uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  // Mappings of whole pages and of pages with odd bytes at the end.
  const size_t odd_tail[] = {0, 0, 100, kPage - 1};
  const size_t mapped = (4 + pick(20)) * kPage + odd_tail[pick(4)];
  const Device device(mapped);
  MemMapMemAllocator allocator(0, mapped - 1, device.path().c_str());
  ASSERT_TRUE(allocator.is_ready());
  char* const base = allocator.get_ranges().front().offset;
  RangeModel model(mapped, kPage);
  std::vector<LiveBlock> live;
  // The blocks still out go back however the steps end, so the allocator can be destroyed.
  struct FreeAll {
    MemMapMemAllocator& allocator;
    std::vector<LiveBlock>& live;
    ~FreeAll() {
      for (const LiveBlock& b : live) allocator.free(b.start);
    }
  } free_all{allocator, live};

  for (int step = 0; step < 250; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    if (!live.empty() && pick(5) < 2) {
      // Free a random live block after checking nobody wrote over it.
      const size_t which = pick(live.size());
      const LiveBlock b = live[which];
      ASSERT_TRUE(AllBytesAre(b.start, b.size, b.mark)) << "a block was written by another";
      live.erase(live.begin() + static_cast<ptrdiff_t>(which));
      EXPECT_EQ(model.free(static_cast<size_t>(b.start - base)), b.size);
      allocator.free(b.start);
    } else {
      size_t count = 1;
      size_t size = 0;
      switch (pick(8)) {
        case 0:  // nothing asked
          break;
        case 1:  // whole pages
          size = (1 + pick(4)) * kPage;
          break;
        case 2:  // pages and a part
          size = (1 + pick(4)) * kPage + 1 + pick(kPage - 1);
          break;
        case 3:  // at most a page
          size = 1 + pick(kPage);
          break;
        case 4:  // count times size
          count = 1 + pick(64);
          size = 1 + pick(256);
          break;
        case 5:  // the whole mapping or one byte more
          size = mapped + pick(2);
          break;
        case 6:  // the product overflows
          count = SIZE_MAX / 2 + pick(4);
          size = 2 + pick(3);
          break;
        default:  // large
          size = (5 + pick(8)) * kPage;
          break;
      }
      const size_t expected = model.alloc(count, size);
      auto* block = static_cast<char*>(allocator.calloc(count, size));
      if (block != nullptr && (expected == SIZE_MAX || block != base + expected)) {
        live.push_back({block, 0, 0});  // not the model's block: only given back
      }
      if (expected == SIZE_MAX) {
        ASSERT_EQ(block, nullptr) << count << " x " << size;
      } else {
        ASSERT_EQ(block, base + expected) << count << " x " << size;
        size_t taken = 0;
        for (const Piece& p : model.pieces()) {
          if (p.offset == expected) taken = p.size;
        }
        ASSERT_TRUE(AllBytesAre(block, taken, 0)) << "the block is not zeroed";
        const auto mark = static_cast<unsigned char>(1 + pick(250));
        std::memset(block, mark, taken);
        live.push_back({block, taken, mark});
      }
    }
    const std::vector<Piece> pieces = PiecesOf(allocator, base);
    ASSERT_EQ(pieces, model.pieces());
    ExpectSoundList(pieces, mapped, live, base);
    if (::testing::Test::HasFailure()) return;
  }
  for (const LiveBlock& b : live) allocator.free(b.start);
  live.clear();
  EXPECT_EQ(PiecesOf(allocator, base), std::vector<Piece>({{0, mapped, false}}));
}

TEST(MemMapAllocatorProperty, AllocateAndFreeSequencesKeepTheRangeListSound) {
  set_log_level(4);  // "no range is applicable" is a level-6 line; keep the console quiet
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RunSeed(seed);
    if (HasFailure()) break;
  }
  set_log_level(kDefaultLogLevel);
}

// The delegate's direct-memory mode needs a process in which no block was requested through the delegate yet:
// each case runs in a fresh one (the death-test style "threadsafe" starts the test binary again).

// Runs checks and says every failure on standard error (a death test shows only that); the exit status is 0
// when they all held.
int ExitStatusOfChecks(void (*checks)()) {
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
    checks();
  }
  for (int i = 0; i < failures.size(); ++i) {
    const ::testing::TestPartResult& failure = failures.GetTestPartResult(i);
    std::fprintf(stderr, "%s:%d: %s\n", failure.file_name() ? failure.file_name() : "?", failure.line_number(),
                 failure.message());
  }
  return failures.size() == 0 ? 0 : 1;
}

// A delegate in direct mode over an anonymous device.
void CheckDirectMode() {
  CapturePipe out;
  CapturePipe err;
  set_logs(out.write_fd(), err.write_fd(), nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, false);
  const size_t mapped = 16 * kPage;
  const Device device(mapped);
  MemAllocDelegate* delegate = MemAllocDelegate::get();
  EXPECT_EQ(delegate->get_allocation_count(), 0u);

  // A device that cannot be opened keeps the default allocator.
  EXPECT_FALSE(delegate->enter_direct_memory_mode(0, mapped - 1, "/proc/self/fd/-1"));
  EXPECT_NE(err.drain().find("open /proc/self/fd/-1 failed! errno:2"), std::string::npos);
  delegate->leave_direct_memory_mode();
  EXPECT_NE(out.drain().find("Not in live direct memory mode."), std::string::npos);

  EXPECT_TRUE(delegate->enter_direct_memory_mode(0, mapped - 1, device.path().c_str()));
  EXPECT_NE(out.drain().find("init MemMapMemAllocator success"), std::string::npos);
  EXPECT_TRUE(delegate->enter_direct_memory_mode(0, mapped - 1, device.path().c_str()));
  EXPECT_NE(out.drain().find("Already in live direct memory mode."), std::string::npos);
  {
    // 4 units of 4096 bytes and one for the alignment: a block of 5 (or fewer, larger) pages of the mapping.
    MemPool pool("direct_pool", 4096, 4, 32, false);
    void* unit = pool.alloc();
    EXPECT_STREQ(delegate->get_allocator_name(unit), "MemMapMemAllocator");
    const std::string lines = out.drain();
    EXPECT_NE(lines.find("MemMapMemAllocator calloc start"), std::string::npos) << lines;
    EXPECT_NE(lines.find("unit_size=4096, unit_count=4, allocator=MemMapMemAllocator"), std::string::npos) << lines;
    std::memset(unit, 0x11, 4096);

    // What the mapping cannot hold comes from the default allocator.
    void* big = delegate->calloc(1, mapped + 1);
    EXPECT_STREQ(delegate->get_allocator_name(big), "DefaultMemAllocator");
    const std::string big_lines = out.drain();
    EXPECT_NE(big_lines.find("no range is applicable"), std::string::npos) << big_lines;
    EXPECT_NE(big_lines.find("MemMapMemAllocator calloc failed"), std::string::npos) << big_lines;
    EXPECT_NE(big_lines.find("DefaultMemAllocator calloc start"), std::string::npos) << big_lines;
    delegate->free(big);
    pool.free(unit);
  }
  EXPECT_EQ(delegate->get_allocation_count(), 2u);
  delegate->leave_direct_memory_mode();
  EXPECT_NE(out.drain().find("unmap success, map_base:"), std::string::npos);
  EXPECT_EQ(delegate->get_allocation_count(), 0u);
  void* block = delegate->calloc(1, 64);
  EXPECT_STREQ(delegate->get_allocator_name(block), "DefaultMemAllocator");
  delegate->free(block);
  set_logs(1, 2, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, false);
}

TEST(MemAllocDelegateDirectMode, PoolBlocksComeFromTheMappingUntilTheModeIsLeft) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(ExitStatusOfChecks(CheckDirectMode)), ::testing::ExitedWithCode(0), "");
}

TEST(MemAllocDelegateDirectModeDeathTest, MisuseEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Refused before any device is opened: after a block was requested through the delegate.
  EXPECT_DEATH(
      {
        const Device device(16 * kPage);
        MemAllocDelegate* delegate = MemAllocDelegate::get();
        delegate->free(delegate->calloc(1, 8));
        delegate->enter_direct_memory_mode(0, 16 * kPage - 1, device.path().c_str());
      },
      "condition check failed: \\(allocation_cnt_ == 0\\)\n[^\n]*Did memory allocation with MemAllocDelegate before "
      "the directmemory mode setting up in direct memory mode!Please checking the usage of MemAllocDelegate");
  // Leaving the mode while a pool still holds its block.
  EXPECT_DEATH(
      {
        const Device device(16 * kPage);
        MemAllocDelegate* delegate = MemAllocDelegate::get();
        delegate->enter_direct_memory_mode(0, 16 * kPage - 1, device.path().c_str());
        MemPool pool("held_pool", 64, 2, 32, false);
        delegate->leave_direct_memory_mode();
      },
      "condition check failed: \\(range->is_dirty == false\\)\n[^\n]*range 0x[0-9a-f]+ is dirty");
}

}  // namespace
}  // namespace zelvar
