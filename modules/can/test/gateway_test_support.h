// Helpers of the gateway tests: a console that keeps its lines, loopback multicast and unicast sockets, bounded
// waiting, and CAN2SWC comparison.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "can/console.h"
#include "can/periodic_loop.h"
#include "can/unique_fd.h"
#include "field_codec/fields.h"
#include "test_support/wait_until.h"
#include "types/can2swc.h"

namespace can_test {

class CapturedConsole final : public can::Console {
 public:
  void Print(std::string_view text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(text);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool Contains(std::string_view line) const {
    for (const std::string& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;  // guards lines_
  std::vector<std::string> lines_;
};

using test_support::WaitUntil;

// Virtual time for one periodic loop, in lockstep with the test: each sleep of the loop waits until the test
// releases it, then wakes the released lateness after its deadline (never before the current time). So the loop's
// time only moves inside a sleep: between two releases, Now is the time of the cycle the last release started.
// Close ends the current and every later sleep (false). Any thread.
class SteppedClock final : public can::LoopClock {
 public:
  can::LoopTimePoint Now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  bool SleepUntil(can::LoopTimePoint deadline) override {
    std::unique_lock<std::mutex> lock(mutex_);
    released_.wait(lock, [this] { return closed_ || !wakes_.empty(); });
    if (closed_) return false;
    now_ = std::max(now_, deadline) + wakes_.front();
    wakes_.pop_front();
    return true;
  }
  // Lets one sleep of the loop end, `late` after its deadline.
  void Release(std::chrono::milliseconds late = std::chrono::milliseconds(0)) {
    std::lock_guard<std::mutex> lock(mutex_);
    wakes_.push_back(late);
    released_.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    released_.notify_all();
  }

 private:
  std::mutex mutex_;  // guards now_, wakes_, closed_
  std::condition_variable released_;
  can::LoopTimePoint now_{std::chrono::seconds(1000)};
  std::deque<std::chrono::milliseconds> wakes_;
  bool closed_ = false;
};

// The bit pattern of a double, as a command sample carries it.
inline std::uint64_t Bits(double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

inline in_addr Address(const char* text) {
  in_addr address{};
  inet_pton(AF_INET, text, &address);
  return address;
}

// A group of 239.255.0.0/16 of this test alone (administratively scoped; never leaves loopback here).
inline std::string RandomGroup() {
  std::random_device random;
  return "239.255." + std::to_string(1 + random() % 250) + "." + std::to_string(1 + random() % 250);
}

inline std::uint16_t LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Sends to a multicast group through the loopback interface only.
class LoopbackMulticastSender {
 public:
  LoopbackMulticastSender() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const in_addr loopback = Address("127.0.0.1");
    const unsigned char ttl = 1;
    setsockopt(fd_.Get(), IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
    setsockopt(fd_.Get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  }
  bool Send(const std::string& group, std::uint16_t port, const std::vector<std::uint8_t>& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = Address(group.c_str());
    to.sin_port = htons(port);
    return ::sendto(fd_.Get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
  }

 private:
  can::UniqueFd fd_;
};

// A UDP socket on 127.0.0.1 at an ephemeral port, with a bounded receive.
class LoopbackReceiver {
 public:
  LoopbackReceiver() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = Address("127.0.0.1");
    local.sin_port = 0;
    bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local);
    timeval timeout{5, 0};
    setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  std::uint16_t Port() const { return LocalPort(fd_.Get()); }
  // One datagram, or an empty vector after 5 s without one.
  std::vector<std::uint8_t> Receive() const {
    std::vector<std::uint8_t> bytes(4096);
    const ssize_t size = ::recv(fd_.Get(), bytes.data(), bytes.size(), 0);
    bytes.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    return bytes;
  }

 private:
  can::UniqueFd fd_;
};

// The members' bytes of a CAN2SWC in declaration order, padding left out.
inline std::string MemberBytes(const CAN2SWC& record) {
  std::string bytes;
  fields::VisitFields(record, [&](const char*, const auto& group) {
    fields::VisitFields(group, [&](const char*, const auto& value) {
      bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    });
  });
  return bytes;
}

inline bool SameMembers(const CAN2SWC& a, const CAN2SWC& b) { return MemberBytes(a) == MemberBytes(b); }

}  // namespace can_test
