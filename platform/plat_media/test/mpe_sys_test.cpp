/*
 * Tests the media system's user count, its registered memory, its epoll wrappers and the hooks
 * that force failures and record calls. The state is global, so tests begin from a reset; those on
 * the MediaTest fixture also begin with one init already made and recorded. Sequences of calls run
 * as step tables, in which a step often relies on what the previous ones left behind. Direct
 * assertions follow where returned memory, events or record contents matter.
 */
#include "mpe/mpe_sys.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "media_fixture.h"
#include "mpe/mpe_media.h"
#include "mpe/mpe_venc.h"
#include "mpe/mpe_vpc.h"
#include "plat/media_test.h"
#include "test_support/scratch_dir.h"
#include "venc_records.h"

namespace {

using media_fixture::MediaTest;

using media_fixture::Step;

// Binds the shared runner to mpe_error_name, so failure messages show the expected code by name.
void RunSteps(const std::vector<Step>& steps) { media_fixture::RunSteps(steps, mpe_error_name); }

// A plain TEST, because the fixture would already have made the first init and the count has to
// start at zero.
TEST(MediaSystemTest, IsCountedAndEveryOtherCallNeedsAUser) {
  plat::media_test::Reset();
  void* block = nullptr;
  std::uint32_t channel = 0;
  // Zeroed attributes are enough here: the missing init must be reported before anything else is.
  const mpe_vpc_chn_attr vpc_attr{};
  const mpe_venc_chn_attr venc_attr = media_fixture::CameraChannel(128, 128, 30);
  std::int32_t handle = 0;
  // The user count goes 1, 2, 1, 0 and back to 1. Memory can be allocated while one user is left,
  // cannot be freed at zero, and can be freed again after a new init, so the last exit does not
  // release blocks.
  RunSteps({
      {"exit without init", [] { return mpe_sys_exit(); }, MPE_ERR_NOT_INITIALISED},
      {"memory", [&] { return mpe_media_malloc(0, 64, &block); }, MPE_ERR_SYS_NOT_INITIALISED},
      {"VPC channel", [&] { return mpe_vpc_sys_create_chn(&channel, &vpc_attr); }, MPE_ERR_SYS_NOT_INITIALISED},
      {"encoder channel", [&] { return mpe_venc_create_chn(0, &venc_attr); }, MPE_ERR_SYS_NOT_INITIALISED},
      {"event wait", [&] { return mpe_sys_create_epoll(10, &handle); }, MPE_ERR_SYS_NOT_INITIALISED},
      {"first init", [] { return mpe_sys_init(); }, MPE_OK},
      {"second init", [] { return mpe_sys_init(); }, MPE_OK},
      {"one exit", [] { return mpe_sys_exit(); }, MPE_OK},
      {"memory with one user left", [&] { return mpe_media_malloc(0, 64, &block); }, MPE_OK},
      {"last exit", [] { return mpe_sys_exit(); }, MPE_OK},
      {"free without users", [&] { return mpe_media_free(block); }, MPE_ERR_SYS_NOT_INITIALISED},
      {"exit once too often", [] { return mpe_sys_exit(); }, MPE_ERR_NOT_INITIALISED},
      {"init again", [] { return mpe_sys_init(); }, MPE_OK},
      {"the block outlived the exits", [&] { return mpe_media_free(block); }, MPE_OK},
  });
  // The refused exits did not push the count below zero; otherwise the final init would not bring
  // it to 1.
  EXPECT_EQ(plat::media_test::MediaSystemUsers(), 1);
  plat::media_test::Reset();
}

// Refused calls come first, then one real block is checked for alignment, content and accounting
// before it is freed.
TEST_F(MediaTest, MediaMemoryIsRegisteredAndOnlyItsBlocksAreFreed) {
  void* block = nullptr;
  // Goes only to calls that must fail, so that the check below can show that they leave the
  // pointer alone.
  void* unused = nullptr;
  // Supplies a valid address that never came from the allocator.
  int on_stack = 0;
  RunSteps({
      {"into null", [] { return mpe_media_malloc(0, 64, nullptr); }, MPE_ERR_NULL_POINTER},
      {"device 1", [&] { return mpe_media_malloc(1, 64, &unused); }, MPE_ERR_INVALID_ARGUMENT},
      {"0 bytes", [&] { return mpe_media_malloc(0, 0, &unused); }, MPE_ERR_INVALID_ARGUMENT},
      {"above the largest block", [&] { return mpe_media_malloc(0, kMpeMaxMediaBlock + 1, &unused); },
       MPE_ERR_NO_MEMORY},
      {"3110400 bytes", [&] { return mpe_media_malloc(0, 3110400, &block); }, MPE_OK},
      {"free null", [] { return mpe_media_free(nullptr); }, MPE_ERR_NULL_POINTER},
      {"free inside the block", [&] { return mpe_media_free(static_cast<char*>(block) + 128); },
       MPE_ERR_UNKNOWN_ADDRESS},
      {"free an address never allocated", [&] { return mpe_media_free(&on_stack); }, MPE_ERR_UNKNOWN_ADDRESS},
  });
  // Still null after the refused device, the zero size and the oversized request.
  EXPECT_EQ(unused, nullptr);
  ASSERT_NE(block, nullptr);
  // Blocks are aligned to 128 bytes. The interior address tried above, block + 128, is aligned as
  // well, so it has to be refused by lookup and not by alignment.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 128, 0u);
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  EXPECT_EQ(bytes[0], 0);
  // The last byte of the block; with the first one it checks that the memory arrives zeroed from
  // end to end.
  EXPECT_EQ(bytes[3110399], 0);
  // Exactly one block is live, so neither the refused allocations nor the refused frees changed
  // the books.
  EXPECT_EQ(plat::media_test::LiveMediaBlocks(), 1u);
  EXPECT_EQ(plat::media_test::LiveMediaBytes(), 3110400u);
  EXPECT_EQ(mpe_media_free(block), MPE_OK);
  EXPECT_EQ(mpe_media_free(block), MPE_ERR_UNKNOWN_ADDRESS);  // freed already
  EXPECT_EQ(plat::media_test::LiveMediaBlocks(), 0u);
}

// Eight threads make 200 allocate and free pairs each, 1600 in all, against the one shared
// registry.
TEST_F(MediaTest, MediaMemoryTakesCallsFromManyThreads) {
  std::vector<std::thread> threads;
  // One slot per thread: each thread writes its own element, so no lock is needed, and the results
  // are read after the joins.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 200; ++i) {
        void* block = nullptr;
        // The || stops at a failed allocation, so a null block is never passed on to free.
        if (mpe_media_malloc(0, 256 + static_cast<std::uint64_t>(i), &block) != MPE_OK ||
            mpe_media_free(block) != MPE_OK) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
  // A lost update in the registry would leave a block behind here even if the calls had all
  // reported success.
  EXPECT_EQ(plat::media_test::LiveMediaBlocks(), 0u);
}

// Uses an eventfd as a descriptor whose readiness the test controls: it is not readable until
// something is written to it.
TEST_F(MediaTest, EventWaitsAreEpollOnTheGivenDescriptors) {
  const int ready = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(ready, 0);
  std::int32_t handle = -1;
  // The data value is arbitrary and must come back unchanged with the event.
  mpe_sys_epoll_event watch{MPE_EPOLL_IN, 0xC0FFEE};
  mpe_sys_epoll_event events[3] = {};
  // Starts at -1 so that a count written by the timed-out wait can be told from one never written.
  std::int32_t count = -1;
  const std::uint64_t one = 1;
  RunSteps({
      {"size 0", [&] { return mpe_sys_create_epoll(0, &handle); }, MPE_ERR_INVALID_ARGUMENT},
      {"into null", [] { return mpe_sys_create_epoll(10, nullptr); }, MPE_ERR_NULL_POINTER},
      {"create", [&] { return mpe_sys_create_epoll(10, &handle); }, MPE_OK},
      {"unknown handle", [&] { return mpe_sys_ctl_epoll(handle + 1000, MPE_EPOLL_CTL_ADD, ready, &watch); },
       MPE_ERR_UNKNOWN_HANDLE},
      {"operation 4", [&] { return mpe_sys_ctl_epoll(handle, 4, ready, &watch); }, MPE_ERR_INVALID_ARGUMENT},
      {"add without an event", [&] { return mpe_sys_ctl_epoll(handle, MPE_EPOLL_CTL_ADD, ready, nullptr); },
       MPE_ERR_NULL_POINTER},
      {"unknown event bits",
       [&] {
         // Lives only for this step; the call is expected to refuse its event bits.
         mpe_sys_epoll_event odd{0x400000, 0};
         return mpe_sys_ctl_epoll(handle, MPE_EPOLL_CTL_ADD, ready, &odd);
       },
       MPE_ERR_INVALID_ARGUMENT},
      {"a closed descriptor", [&] { return mpe_sys_ctl_epoll(handle, MPE_EPOLL_CTL_ADD, 1 << 20, &watch); },
       MPE_ERR_SYSTEM_CALL},
      {"add", [&] { return mpe_sys_ctl_epoll(handle, MPE_EPOLL_CTL_ADD, ready, &watch); }, MPE_OK},
      {"add twice", [&] { return mpe_sys_ctl_epoll(handle, MPE_EPOLL_CTL_ADD, ready, &watch); },
       MPE_ERR_SYSTEM_CALL},
      {"no event yet", [&] { return mpe_sys_wait_epoll(handle, events, 3, 0, &count); }, MPE_ERR_TIMEOUT},
      {"time-out below -1", [&] { return mpe_sys_wait_epoll(handle, events, 3, -2, &count); },
       MPE_ERR_INVALID_ARGUMENT},
      {"no count", [&] { return mpe_sys_wait_epoll(handle, events, 3, 0, nullptr); }, MPE_ERR_NULL_POINTER},
  });
  // The wait that timed out stored 0, and the refused waits after it did not change that.
  EXPECT_EQ(count, 0);
  // An eventfd takes writes of exactly 8 bytes; adding 1 to its counter makes it readable.
  ASSERT_EQ(::write(ready, &one, sizeof(one)), 8);
  // A time-out of -1 waits without limit, which is fine here because the event is already pending.
  ASSERT_EQ(mpe_sys_wait_epoll(handle, events, 3, -1, &count), MPE_OK);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(events[0].events, MPE_EPOLL_IN);
  EXPECT_EQ(events[0].data, 0xC0FFEEu);
  // The eventfd was never read and so is still readable. The time-out after the removal therefore
  // comes from the removal and not from a lack of events.
  RunSteps({
      {"remove", [&] { return mpe_sys_ctl_epoll(handle, MPE_EPOLL_CTL_DEL, ready, nullptr); }, MPE_OK},
      {"removed: no event", [&] { return mpe_sys_wait_epoll(handle, events, 3, 0, &count); }, MPE_ERR_TIMEOUT},
      {"close", [&] { return mpe_sys_close_epoll(handle); }, MPE_OK},
      {"close again", [&] { return mpe_sys_close_epoll(handle); }, MPE_ERR_UNKNOWN_HANDLE},
      {"wait on a closed handle", [&] { return mpe_sys_wait_epoll(handle, events, 3, 0, &count); },
       MPE_ERR_UNKNOWN_HANDLE},
  });
  ::close(ready);
}

// An entry reads call:times:code:after, the last two being optional. The list mixes two valid
// entries with an unknown call and a malformed count, to show that bad entries do not disable the
// good ones.
TEST(MediaHooksTest, TheEnvironmentForcesFailuresAndNamesARecordFile) {
  test_support::ScratchDir dir("media_hooks");
  const std::string record = dir.File("calls.txt");
  ::setenv("PLAT_MEDIA_FAIL", "mpe_media_malloc:2:0x0D0B,no_such_call:1,mpe_media_free:1:0:1,mpe_sys_exit:x", 1);
  ::setenv("PLAT_MEDIA_CALL_RECORD", record.c_str(), 1);
  plat::media_test::Reset();  // the environment is read again at the next call
  ASSERT_EQ(mpe_sys_init(), MPE_OK);
  void* first = nullptr;
  void* second = nullptr;
  // Two failures were ordered with code 0x0D0B, which is returned as MPE_ERR_NO_MEMORY; the third
  // call gets through.
  EXPECT_EQ(mpe_media_malloc(0, 64, &first), MPE_ERR_NO_MEMORY);
  EXPECT_EQ(mpe_media_malloc(0, 64, &first), MPE_ERR_NO_MEMORY);
  EXPECT_EQ(mpe_media_malloc(0, 64, &first), MPE_OK);
  EXPECT_EQ(mpe_media_malloc(0, 64, &second), MPE_OK);
  EXPECT_EQ(mpe_media_free(first), MPE_OK);  // after one normal call,
  // The entry gives code 0, which selects the default MPE_ERR_FORCED. The block stays registered,
  // so the next free of the same address succeeds.
  EXPECT_EQ(mpe_media_free(second), MPE_ERR_FORCED);  // one forced failure
  EXPECT_EQ(mpe_media_free(second), MPE_OK);
  EXPECT_EQ(mpe_sys_exit(), MPE_OK);  // the malformed entry was ignored
  ::unsetenv("PLAT_MEDIA_FAIL");
  ::unsetenv("PLAT_MEDIA_CALL_RECORD");

  // Read before the final reset, so the lines must have reached the file while recording was still
  // on.
  const auto lines = media_fixture::ReadFile(record);
  const std::string text(lines.begin(), lines.end());
  // The user count in the line is the one after the call.
  EXPECT_NE(text.find("mpe_sys_init users=1 result=0\n"), std::string::npos) << text;
  // The closing newline anchors the match, so a longer number that starts with the same digits
  // does not pass.
  EXPECT_NE(text.find("mpe_media_malloc device=0 size=64 result=" + std::to_string(MPE_ERR_NO_MEMORY) + "\n"),
            std::string::npos);
  // Only the prefix is compared, because addresses differ from run to run.
  EXPECT_NE(text.find("mpe_media_free address=0x"), std::string::npos);
  plat::media_test::Reset();
}

TEST_F(MediaTest, TheRecordKeepsTheNewestCallsAndCountsTheDroppedOnes) {
  const std::size_t extra = 10;
  // Starting at 1 makes up for the mpe_sys_init recorded by the fixture: with a capacity of C that
  // is 1 init and C + 9 mallocs, C + 10 calls in all, of which 10 are dropped.
  for (std::size_t i = 1; i < plat::media_test::kRecordCapacity + extra; ++i) {
    void* address = nullptr;
    // Zero bytes are refused, so the loop fills the record without allocating anything.
    ASSERT_EQ(mpe_media_malloc(0, 0, &address), MPE_ERR_INVALID_ARGUMENT);
  }
  const auto calls = plat::media_test::Calls();
  EXPECT_EQ(calls.size(), plat::media_test::kRecordCapacity);
  EXPECT_EQ(plat::media_test::DroppedRecords(), extra);  // mpe_sys_init first, then the oldest mallocs
  // The init was the oldest entry; finding a malloc in front shows that dropping starts at the old
  // end.
  EXPECT_EQ(calls.front().call, "mpe_media_malloc");
}

}  // namespace
