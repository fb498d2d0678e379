/*
 * Checks delivery, loss counts, matching and offer watching of the in-process transport. Each test
 * builds its own transport, so no samples or offers carry over. Writes land in the cache of a
 * matching reader and stay there until Take passes them to a callback, so the sample tests run on
 * one thread without waiting. Offer lists arrive on another thread, so that test collects them
 * under a mutex and waits for each.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ara/com/transport/in_process_transport.h"

namespace {

using namespace std::chrono_literals;
using ara::com::transport::EventEndpoint;
using ara::com::transport::InProcessTransport;

TEST(InProcessTransport, ReaderKeepsTheNewestDepthSamplesInOrder) {
  InProcessTransport transport;
  std::atomic<int> signals{0};
  auto reader = transport.CreateReader({"/s/A", "1", 7, 3}, [&] { signals.fetch_add(1); });
  auto other = transport.CreateReader({"/s/A", "2", 7, 3}, nullptr);
  auto writer = transport.CreateWriter({"/s/A", "1", 7, 16});
  EXPECT_EQ(writer.value->MatchedReaders(), 1u);
  for (std::uint8_t i = 1; i <= 5; ++i) ASSERT_EQ(writer.value->Write(&i, 1), ara::com::transport::TransportErrc::kOk);
  // Read without waiting: the callback must have run once per write by the time Write returns,
  // also for writes that displaced an older sample.
  EXPECT_EQ(signals.load(), 5);
  std::vector<int> got;
  // With depth 3, samples 1 and 2 of the five are pushed out; this call takes 3 and 4, leaving
  // only 5 for the next.
  EXPECT_EQ(reader.value->Take(2, [&](const std::uint8_t* d, std::size_t) { got.push_back(*d); }), 2u);
  EXPECT_EQ(reader.value->Take(10, [&](const std::uint8_t* d, std::size_t) { got.push_back(*d); }), 1u);
  EXPECT_EQ(got, (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(transport.DroppedSamples(), 2u);
  EXPECT_EQ(other.value->Take(10, [](const std::uint8_t*, std::size_t) {}), 0u);  // another instance
}

// Each writer numbers its samples: what a full cache dropped after the reader's first sample of a writer is counted
// missed for that writer alone; what it dropped before is not.
TEST(InProcessTransport, ReaderCountsWhatItsCacheDroppedPerWriter) {
  InProcessTransport transport;
  auto reader = transport.CreateReader({"/s/A", "1", 7, 2}, nullptr);
  auto first = transport.CreateWriter({"/s/A", "1", 7, 16});
  auto second = transport.CreateWriter({"/s/A", "1", 7, 16});
  const auto take_all = [&] { return reader.value->Take(100, [](const std::uint8_t*, std::size_t) {}); };
  std::uint8_t byte = 0;
  for (int i = 0; i < 3; ++i) first.value->Write(&byte, 1);  // 1 dropped before anything was received
  EXPECT_EQ(take_all(), 2u);
  for (int i = 0; i < 5; ++i) first.value->Write(&byte, 1);  // 3 dropped
  second.value->Write(&byte, 1);                              // pushes out one more of the first
  EXPECT_EQ(take_all(), 2u);
  // The first writer sent eight samples: 1 fell before any receipt, 2, 3 and 8 were received, and
  // 4 to 7 were missed.
  const auto missed = reader.value->Missed();
  EXPECT_EQ(missed.total, 4u);
  ASSERT_EQ(missed.by_writer.size(), 2u);
  EXPECT_EQ(missed.by_writer[0].received, 3u);
  EXPECT_EQ(missed.by_writer[0].missed, 4u);
  EXPECT_EQ(missed.by_writer[1].received, 1u);
  EXPECT_EQ(missed.by_writer[1].missed, 0u);
  EXPECT_NE(missed.by_writer[0].writer, missed.by_writer[1].writer);
}

TEST(InProcessTransport, ReaderCountsTheWritersOfItsEventNow) {
  InProcessTransport transport;
  auto reader = transport.CreateReader({"/s/A", "1", 7, 2}, nullptr);
  EXPECT_EQ(reader.value->MatchedWriters(), 0u);
  auto first = transport.CreateWriter({"/s/A", "1", 7, 16});
  auto other_instance = transport.CreateWriter({"/s/A", "2", 7, 16});
  EXPECT_EQ(reader.value->MatchedWriters(), 1u);
  {
    auto second = transport.CreateWriter({"/s/A", "1", 7, 16});
    EXPECT_EQ(reader.value->MatchedWriters(), 2u);
  }
  EXPECT_EQ(reader.value->MatchedWriters(), 1u);
  // Destroying a writer unmatches it, just as leaving the scope did above.
  first.value.reset();
  EXPECT_EQ(reader.value->MatchedWriters(), 0u);
}

TEST(InProcessTransport, OfferListsAreReportedOnTheTransportsThread) {
  InProcessTransport transport;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> lists;
  std::thread::id caller = std::this_thread::get_id();
  bool other_thread = true;
  // Offered before the watch starts, so the first list already holds "12".
  auto offer12 = transport.Offer("/s/A", "12");
  // Declared after the locals it captures by reference, so a failed ASSERT that returns early
  // destroys the watch before them.
  auto watch = transport.WatchOffers("/s/A", [&](const std::vector<std::string>& ids) {
    std::lock_guard<std::mutex> lock(mutex);
    other_thread = other_thread && std::this_thread::get_id() != caller;
    lists.push_back(ids);
    cv.notify_all();
  });
  auto wait_for = [&](std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    // Testing the size under the lock catches a list that arrived before the wait began; after 10
    // s without it the result is false.
    return cv.wait_for(lock, 10s, [&] { return lists.size() >= n; });
  };
  ASSERT_TRUE(wait_for(1));
  auto offer13 = transport.Offer("/s/A", "13");
  // Waiting here before the next change gives each state its own list.
  ASSERT_TRUE(wait_for(2));
  offer12.value.reset();
  ASSERT_TRUE(wait_for(3));
  // Reset before locking, since a callback still running needs the mutex to finish.
  watch.value.reset();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(lists, (std::vector<std::vector<std::string>>{{"12"}, {"12", "13"}, {"13"}}));
  EXPECT_TRUE(other_thread);
}

}  // namespace
