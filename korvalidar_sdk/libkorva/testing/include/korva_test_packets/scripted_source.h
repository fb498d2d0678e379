// A packet source for tests: hands out a script of datagrams and receive results, in order, as a Lidar's receive
// thread asks for them. The Lidar owns the source; the test keeps the script (a shared handle) and adds to it at
// any time. With the script empty, Receive waits up to its time-out for more, then gives the idle result.
//
// The script keeps a clock of its own (Now; ScriptedOptions gives it to the Lidar), which moves only where the
// script says (Advance): a silence the test does not script never happens, however slowly the script is fed. Like
// a socket with a sender check, the source refuses other senders' datagrams (Foreign) and counts them.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "korva/lidar/source.h"
#include "korva/lidar/udp_packet.h"

namespace korva::lidar::test_packets {

// Thread-safe: the test adds, the receive thread takes.
class SourceScript {
 public:
  // A datagram, handed out as it is.
  void Datagram(const std::vector<std::uint8_t>& bytes) { Add({bytes, static_cast<int>(bytes.size())}); }
  void Datagrams(const std::vector<std::vector<std::uint8_t>>& all) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& bytes : all) entries_.push_back({bytes, static_cast<int>(bytes.size())});
    changed_.notify_all();
  }
  // A receive result without a datagram: kReceiveTimeout (0), kReceiveNothing (-1), kReceiveSkipped (-2).
  void Result(int result) { Add({{}, result}); }
  // `count` datagrams of another sender, refused (counted as foreign) as one receive that hands on nothing.
  void Foreign(std::uint64_t count = 1) { Add({{}, kReceiveNothing, count, 0}); }
  // The script's clock moves on by `us` (time passes without a datagram), as one receive that hands on nothing
  // and a second one, begun after that time, that hands on nothing too.
  void Advance(std::int64_t us) {
    HeldAfterRead(us);
    Add({{}, kReceiveNothing, 0, 0});
  }
  // A receive that hands on nothing, after which the clock moves on by `us` before the next one (the receiving
  // thread held up after its read): the time passed, but no read looked at it.
  void HeldAfterRead(std::int64_t us) { Add({{}, kReceiveNothing, 0, us}); }
  // The script's clock: microseconds, moved by Advance only.
  std::int64_t Now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_us_;
  }
  std::uint64_t foreign() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return foreign_;
  }
  // What Receive gives while the script is empty (kReceiveNothing by default; kReceiveTimeout: a silence).
  void SetIdleResult(int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_result_ = result;
  }

  // Entries handed out so far, and entries still waiting.
  std::uint64_t taken() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
  }
  std::size_t left() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }
  std::uint32_t receive_buffer_size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return receive_buffer_size_;
  }

  // The source's side.
  int Take(UdpPacket& pkt, std::uint16_t len, int timeout_us) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::microseconds(timeout_us > 0 ? timeout_us : 0),
                      [this] { return !entries_.empty(); });
    if (entries_.empty()) {
      if (idle_result_ == kReceiveTimeout) pkt.is_timeout = 1;
      return idle_result_;
    }
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    ++taken_;
    foreign_ += entry.foreign;
    now_us_ += entry.advance_us;
    if (entry.bytes.empty()) {
      if (entry.result == kReceiveTimeout) pkt.is_timeout = 1;
      return entry.result;
    }
    const std::size_t size = std::min<std::size_t>({entry.bytes.size(), len, kUdpPacketBufferSize});
    std::memcpy(pkt.buffer, entry.bytes.data(), size);
    pkt.packet_len = static_cast<std::uint16_t>(size);
    return static_cast<int>(size);
  }
  void SetReceiveBufferSize(std::uint32_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    receive_buffer_size_ = size;
  }

 private:
  struct Entry {
    std::vector<std::uint8_t> bytes;
    int result = 0;
    std::uint64_t foreign = 0;  // other senders' datagrams refused
    std::int64_t advance_us = 0;
  };
  void Add(Entry entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
    changed_.notify_all();
  }

  mutable std::mutex mutex_;  // guards every member
  std::condition_variable changed_;
  std::deque<Entry> entries_;
  int idle_result_ = kReceiveNothing;
  std::uint64_t taken_ = 0;
  std::uint32_t receive_buffer_size_ = 0;
  std::uint64_t foreign_ = 0;
  std::int64_t now_us_ = 1000000;  // never 0: a clock of 0 reads as unreadable
};

class ScriptedSource : public Source {
 public:
  explicit ScriptedSource(std::shared_ptr<SourceScript> script) : script_(std::move(script)) {}
  bool Open() override { return true; }
  bool IsOpened() override { return true; }
  int Send(const std::uint8_t*, std::uint16_t len, int) override { return len; }
  int Receive(UdpPacket& pkt, std::uint16_t len, int, int timeout) override { return script_->Take(pkt, len, timeout); }
  int SetReceiveBufferSize(std::uint32_t size) override {
    script_->SetReceiveBufferSize(size);
    return 0;
  }
  SourceCounts Counts() const override {
    SourceCounts counts;
    counts.foreign_sender = script_->foreign();
    return counts;
  }
  bool IsLive() const override { return true; }

 private:
  std::shared_ptr<SourceScript> script_;
};

}  // namespace korva::lidar::test_packets
