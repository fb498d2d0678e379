// A LidarServicePort for tests: records offers, withdrawals and every sample sent; results can be set to fail.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "korva_server/service_port.h"

namespace korva_server_test {

using ara::com::ComErrc;

// Shared between the test and the port KorvaLidar owns. Thread-safe.
struct PortRecord {
  std::mutex mutex;  // guards every member
  std::condition_variable changed;
  int offers = 0;
  int stop_offers = 0;
  // Copies of the samples whose Send succeeded, oldest first.
  std::vector<LidarPointCloudNew> sent;
  // What Offer returns; a refused offer is still counted in offers.
  ComErrc offer_result = ComErrc::kOk;
  ComErrc send_result = ComErrc::kOk;
  bool allocate_fails = false;
  // One reader by default, so a test that needs a waiting server sets this to 0.
  std::size_t matched_readers = 1;
  int matched_queries = 0;  // MatchedReaders calls

  int Offers() {
    std::lock_guard<std::mutex> lock(mutex);
    return offers;
  }
  // Returns a copy made under the lock, so a test can go through it while the application thread
  // sends more.
  std::vector<LidarPointCloudNew> Sent() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent;
  }
};

// KorvaLidar owns the port, so the results live in the shared record, which the test can read and
// change while the port is in use.
class FakeServicePort final : public korva_server::LidarServicePort {
 public:
  explicit FakeServicePort(std::shared_ptr<PortRecord> record) : record_(std::move(record)) {}

  ComErrc Offer() override {
    std::lock_guard<std::mutex> lock(record_->mutex);
    ++record_->offers;
    record_->changed.notify_all();
    return record_->offer_result;
  }
  void StopOffer() override {
    std::lock_guard<std::mutex> lock(record_->mutex);
    ++record_->stop_offers;
  }
  Sample Allocate() override {
    std::lock_guard<std::mutex> lock(record_->mutex);
    if (record_->allocate_fails) return Sample();
    // A plain heap sample; the default-made deleter is there because the Sample type asks for it.
    return Sample(new LidarPointCloudNew(), ara::com::internal::PooledDeleter<LidarPointCloudNew>());
  }
  ComErrc Send(Sample sample) override {
    std::lock_guard<std::mutex> lock(record_->mutex);
    // A failed send records nothing, so the size of sent counts successes only.
    if (record_->send_result == ComErrc::kOk) record_->sent.push_back(*sample);
    record_->changed.notify_all();
    return record_->send_result;
  }
  std::size_t MatchedReaders() override {
    std::lock_guard<std::mutex> lock(record_->mutex);
    // Counted so that a test can tell that the wait for a reader has begun.
    ++record_->matched_queries;
    record_->changed.notify_all();
    return record_->matched_readers;
  }
  std::uint64_t UnacknowledgedAtStop() const override { return 0; }

 private:
  std::shared_ptr<PortRecord> record_;
};

}  // namespace korva_server_test
