// A point-cloud port without middleware: a pool of samples whose slot states the test controls, and a record
// of every sample sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "oriel/point_cloud_port.h"

namespace oriel_test {

// Stands in for the real port under a publisher: FindFreeSample picks a slot, GetSample marks it
// in use and lends its sample, and PublishRaw records a copy, refills the slot and frees or holds
// it. Slot states, switches and most counters are atomics, so a test thread can steer and watch
// while another publishes; the record of sends is under mutex_.
class FakePointCloudPort final : public oriel::PointCloudPort {
 public:
  static constexpr std::int32_t kSlots = 10;

  FakePointCloudPort() {
    // Before C++20 a default-constructed atomic holds no defined value, so each state is stored
    // explicitly.
    for (auto& state : states_) state.store(0);
    for (auto& sample : samples_) sample = NewSample();
  }

  bool Init(bool with_pool) override {
    init_calls_.push_back(with_pool);
    return offer_result_;
  }
  std::string InitError() const override { return offer_result_ ? "" : "middleware unavailable"; }
  // The lowest free slot wins, without being reserved: with only slot 4 at 0 it returns 4, and
  // again 4 until GetSample marks it. Failed searches count too, which lets a test see that a
  // waiting caller is still looking.
  std::int32_t FindFreeSample() override {
    find_calls_.fetch_add(1);
    for (std::int32_t slot = 0; slot < kSlots; ++slot) {
      if (states_[slot].load() == 0) return slot;
    }
    return -1;
  }
  Sample& GetSample(std::int32_t slot) override {
    EXPECT_TRUE(slot >= 0 && slot < kSlots) << "GetSample(" << slot << ")";
    // Marks the slot in use whatever its state was, even when a test only wants to read the
    // sample.
    states_[slot].store(1);
    return samples_[slot];
  }
  bool PublishRaw(std::int32_t slot) override {
    EXPECT_TRUE(slot >= 0 && slot < kSlots) << "PublishRaw(" << slot << ")";
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Copied before the refill replaces the sample, and before acceptance is decided, so refused
      // sends are recorded as well.
      sent_.push_back(*samples_[slot]);
      sent_slots_.push_back(slot);
    }
    // Refilled at once unless the test holds the pool.
    samples_[slot] = NewSample();
    // Must follow the refill: once the state reads 0, another thread may be given this slot. A
    // held slot stays at 2 until SetState changes it.
    states_[slot].store(hold_sent_.load() ? 2 : 0);
    const bool accepted = accept_sends_.load();
    if (accepted && matched_readers_.load() == 0) sent_without_reader_.fetch_add(1);
    return accepted;
  }
  std::size_t MatchedReaders() override { return matched_readers_.load(); }
  void StopOffer() override { stop_offer_calls_.fetch_add(1); }
  std::uint64_t UnacknowledgedAtStop() const override { return 0; }
  std::uint64_t SentWithoutReader() const override { return sent_without_reader_.load(); }
  oriel::DataWrapper& Data() override { return data_; }
  const std::string& PortName() const override { return name_; }

  // Test side: slot states (0 free, 1 in use, 2 sent) and what was sent.
  void SetState(std::int32_t slot, std::int32_t state) { states_[slot].store(state); }
  std::int32_t State(std::int32_t slot) const { return states_[slot].load(); }
  void HoldSentSlots(bool hold) { hold_sent_.store(hold); }
  void SetOfferResult(bool offered) { offer_result_ = offered; }
  void AcceptSends(bool accept) { accept_sends_.store(accept); }
  void SetMatchedReaders(std::size_t readers) { matched_readers_.store(readers); }
  std::uint64_t StopOfferCalls() const { return stop_offer_calls_.load(); }
  // Returns a copy made under the lock, so later sends do not alter what the test examines.
  std::vector<LidarPointCloudNew> Sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<std::int32_t> SentSlots() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_slots_;
  }
  std::uint64_t FindCalls() const { return find_calls_.load(); }
  const std::vector<bool>& InitCalls() const { return init_calls_; }

 private:
  static Sample NewSample() { return Sample(new LidarPointCloudNew(), ara::com::internal::PooledDeleter<LidarPointCloudNew>()); }

  const std::string name_ = "test/test/FakePPort";
  oriel::DataWrapper data_;
  Sample samples_[kSlots];
  std::atomic<std::int32_t> states_[kSlots];
  std::atomic<bool> hold_sent_{false};
  std::atomic<bool> accept_sends_{true};
  std::atomic<std::size_t> matched_readers_{0};
  std::atomic<std::uint64_t> stop_offer_calls_{0};
  std::atomic<std::uint64_t> sent_without_reader_{0};
  // Not atomic, so set it before another thread can call Init or InitError.
  bool offer_result_ = true;
  std::atomic<std::uint64_t> find_calls_{0};
  std::vector<bool> init_calls_;
  mutable std::mutex mutex_;  // guards sent_, sent_slots_
  std::vector<LidarPointCloudNew> sent_;
  std::vector<std::int32_t> sent_slots_;
};

}  // namespace oriel_test
