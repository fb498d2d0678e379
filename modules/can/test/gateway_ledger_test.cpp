// The ledger of the receive and command paths, as property tests: seeded random mixes of good and damaged
// datagrams through the receive loop on real sockets, and of good and refused SWC2CAN samples through the command
// wrappers. Whatever the mix, every datagram, record and sample is counted once under what became of it, the
// counts equal what the test sent of each kind, and the store and the command values equal a model of the good
// ones. A reader held up long enough for its receive buffer to overflow gets the kernel's drops counted too.
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "can/datagram.h"
#include "can/datagram_receiver.h"
#include "can/service_ports.h"
#include "can/signal_store.h"
#include "gateway_test_support.h"
#include "test_support/udp_drops.h"

namespace can {
namespace {

using can_test::Bits;
using can_test::CapturedConsole;
using can_test::WaitUntil;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The 30 received CAN ids, in the order of their CAN2SWC groups.
constexpr std::uint32_t kGroupIds[] = {0xB1,  0xB2,  0x420, 0x41A, 0x419, 0x418, 0x417, 0x416, 0x415, 0x414,
                                       0x413, 0x412, 0x411, 0x410, 0x40F, 0x40E, 0x40D, 0x40C, 0x40B, 0x40A,
                                       0x409, 0x408, 0x406, 0x405, 0x404, 0x402, 0x401, 0x400, 0x100, 0x101};

bool IsReceivedId(std::uint32_t id) {
  return std::find(std::begin(kGroupIds), std::end(kGroupIds), id) != std::end(kGroupIds);
}

// The receive loop on a loopback group of its own, with a handler whose console the test can hold up.
class LedgerReceive : public testing::Test {
 protected:
  void SetUp() override {
    group_ = can_test::RandomGroup();
    GatewaySettings settings;
    settings.receive.address = can_test::Address("127.0.0.1");
    settings.receive.port = 0;
    settings.group = can_test::Address(group_.c_str());
    socket_ = OpenReceiveSocket(settings);
    ASSERT_TRUE(socket_.IsValid());
    port_ = can_test::LocalPort(socket_.Get());
  }
  void Start() {
    thread_ = std::thread([this] { ReceiveDatagrams(socket_, stop_, handler_); });
  }
  void TearDown() override {
    console_.Release();
    stop_.Request();
    if (thread_.joinable()) thread_.join();
  }

  // Stops the loop: the counts are final (the kernel's last drops included).
  ReceiveCounts Finish() {
    stop_.Request();
    if (thread_.joinable()) thread_.join();
    return handler_.Counts();
  }

  void Send(const Bytes& bytes) { ASSERT_TRUE(sender_.Send(group_, port_, bytes)); }

  // A console the receive thread can be held up in: while held, the first line it prints waits there.
  class HoldingConsole final : public Console {
   public:
    void Print(std::string_view text) override {
      std::unique_lock<std::mutex> lock(mutex_);
      lines_.emplace_back(text);
      if (!held_) return;
      waiting_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_; });
      waiting_ = false;
    }
    void Hold() {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = true;
    }
    bool WaitUntilWaiting() {
      std::unique_lock<std::mutex> lock(mutex_);
      return changed_.wait_for(lock, 20s, [this] { return waiting_; });
    }
    void Release() {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
      changed_.notify_all();
    }
    std::size_t Count(const std::string& prefix) {
      std::lock_guard<std::mutex> lock(mutex_);
      std::size_t n = 0;
      for (const std::string& line : lines_) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
      return n;
    }

   private:
    std::mutex mutex_;  // guards all below
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool held_ = false;
    bool waiting_ = false;
  };

  std::string group_;
  std::uint16_t port_ = 0;
  UniqueFd socket_;
  common::StopSignal stop_;
  SignalStore store_;
  HoldingConsole console_;
  DatagramHandler handler_{store_, console_};
  can_test::LoopbackMulticastSender sender_;
  std::thread thread_;
};

// Each record carries a timestamp of its own, so that a group's timestamps name the record it came from.
CanFrameRecord RandomRecord(std::mt19937& random, std::uint32_t id) {
  static std::uint64_t serial = 0;
  CanFrameRecord record;
  record.can_id = id;
  record.flag = static_cast<std::uint8_t>(random());
  record.dlc = 8;
  record.timestamp_s = random();
  record.timestamp_ns = ++serial;
  for (auto& byte : record.data) byte = static_cast<std::uint8_t>(random());
  return record;
}

std::uint32_t UnknownId(std::mt19937& random) {
  for (;;) {
    const std::uint32_t id = random() % 4 == 0 ? static_cast<std::uint32_t>(random()) : random() % 0x800;
    if (id != kCommandFrameId && !IsReceivedId(id)) return id;
  }
}

Bytes Build(const std::vector<CanFrameRecord>& records, std::uint16_t sequence) {
  Bytes bytes(DatagramSize(records.size()));
  std::size_t written = 0;
  EXPECT_EQ(BuildDatagram(sequence, records.data(), records.size(), bytes.data(), bytes.size(), &written),
            BuildStatus::kOk);
  return bytes;
}

void SetPayloadLength(Bytes& bytes, std::uint16_t length) {
  bytes[2] = static_cast<std::uint8_t>(length >> 8);
  bytes[3] = static_cast<std::uint8_t>(length);
}

std::uint64_t LittleEndian(const std::uint8_t* bytes, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

enum class Outcome { kData, kNotData, kCut, kLengthNotValid, kLengthMismatch };

// What the receive loop must make of the datagrams, by the datagram rules written out here rather than the code's:
// the ledger, the last good record of each CAN id, and those records decoded into a store.
class ReceiveModel {
 public:
  // One datagram as sent, read by the loop.
  Outcome Take(const Bytes& sent) {
    ++counts_.datagrams;
    const std::size_t size = std::min<std::size_t>(sent.size(), 2048);  // the receive buffer cuts the rest
    const std::uint8_t* b = sent.data();
    if (size >= 4 && b[0] == 0xFF && b[1] == 0xFF && b[2] == 0xFF && b[3] == 0xFF) {
      ++counts_.not_data;
      return Outcome::kNotData;
    }
    if (size < 5 || (size - 5) % 32 != 0) {
      ++counts_.cut;
      return Outcome::kCut;
    }
    const unsigned length = (unsigned{b[2]} << 8) | b[3];
    if (length == 0 || length % 32 != 0) {
      ++counts_.length_not_valid;
      return Outcome::kLengthNotValid;
    }
    if (length / 32 != (size - 5) / 32) {
      ++counts_.length_mismatch;
      return Outcome::kLengthMismatch;
    }
    for (std::size_t i = 0; i < length / 32; ++i) {
      const std::uint8_t* r = b + 4 + 32 * i;
      CanFrameRecord record;
      record.can_id = static_cast<std::uint32_t>(LittleEndian(r, 4));
      record.timestamp_s = LittleEndian(r + 8, 8);
      record.timestamp_ns = LittleEndian(r + 16, 8);
      std::copy(r + 24, r + 32, record.data.begin());
      if (IsReceivedId(record.can_id)) {
        ++counts_.records_applied;
        last_[record.can_id] = record;
        static_cast<void>(DispatchFrame(decoded_, record, 0));
      } else if (record.can_id == kCommandFrameId) {
        ++counts_.command_id;
      } else {
        ++counts_.unknown_id;
      }
    }
    return Outcome::kData;
  }

  void KernelDropped() { ++counts_.kernel_dropped; }

  const ReceiveCounts& Counts() const { return counts_; }
  const SignalStore& Decoded() const { return decoded_; }

  // The timestamps every group must carry: those of the last good record of its id, 0 when none came.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> GroupTimestamps() const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stamps;
    for (const std::uint32_t id : kGroupIds) {
      const auto it = last_.find(id);
      stamps.emplace_back(it == last_.end() ? std::make_pair(std::uint64_t{0}, std::uint64_t{0})
                                            : std::make_pair(it->second.timestamp_s, it->second.timestamp_ns));
    }
    return stamps;
  }

 private:
  ReceiveCounts counts_;
  std::map<std::uint32_t, CanFrameRecord> last_;
  SignalStore decoded_;
};

std::vector<std::pair<std::uint64_t, std::uint64_t>> GroupTimestamps(const CAN2SWC& record) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stamps;
  fields::VisitFields(
      record, [&](const char*, const auto& group) { stamps.emplace_back(group.timestamp_s, group.timestamp_ns); });
  return stamps;
}

enum class Kind {
  kGood,
  kNotData,
  kCut,             // cut inside a record or the check byte, or a few bytes too many
  kTooLong,         // longer than the receive buffer
  kLengthNotValid,  // payload length 0 or no multiple of 32
  kLengthMismatch,  // payload length damaged: a flipped bit, or another multiple of 32
  kRecordsLost,     // whole records lost or added: the size is right for another count than the header's
  kTiny,            // 0 to 4 bytes, mostly FF
  kJunk,            // random bytes of a random size
};
constexpr int kKinds = 9;

struct Made {
  Bytes bytes;
  std::optional<Outcome> meant;  // what the kind is built to be (none for random bytes)
};

// One datagram of `kind`: 1 to 12 records (sometimes 63): known ids mostly, some unknown, some of the command frame.
Made MakeDatagram(std::mt19937& random, Kind kind) {
  if (kind == Kind::kTiny) {
    Bytes bytes(random() % 5);
    for (auto& byte : bytes) byte = random() % 4 == 0 ? static_cast<std::uint8_t>(random()) : 0xFF;
    return {bytes, std::nullopt};
  }
  if (kind == Kind::kJunk) {
    Bytes bytes(random() % 2100);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return {bytes, std::nullopt};
  }
  std::vector<CanFrameRecord> records;
  const std::size_t count = kind == Kind::kGood && random() % 8 == 0 ? kMaxReceivedRecords : 1 + random() % 12;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned pick = random() % 10;
    const std::uint32_t id = pick == 0   ? UnknownId(random)
                             : pick == 1 ? kCommandFrameId
                                         : kGroupIds[random() % std::size(kGroupIds)];
    records.push_back(RandomRecord(random, id));
  }
  // Any sequence number but FF FF, which with a length byte of FF would make the datagram one of no data.
  Bytes bytes = Build(records, static_cast<std::uint16_t>(random() % 0xFFFF));
  switch (kind) {
    case Kind::kGood:
      // The sequence number and the check byte are not looked at.
      if (random() % 2 == 0) bytes.back() ^= static_cast<std::uint8_t>(1 + random() % 255);
      return {bytes, Outcome::kData};
    case Kind::kNotData:
      bytes[0] = bytes[1] = bytes[2] = bytes[3] = 0xFF;
      if (random() % 2 == 0) bytes.resize(4 + random() % 200);
      return {bytes, Outcome::kNotData};
    case Kind::kCut: {
      const std::size_t change = 1 + random() % 31;
      if (random() % 2 == 0) {
        bytes.resize(bytes.size() - change);
      } else {
        bytes.resize(bytes.size() + change, static_cast<std::uint8_t>(random()));
      }
      return {bytes, Outcome::kCut};
    }
    case Kind::kTooLong:
      // Cut to 2048 bytes by the receive call.
      bytes.resize(kReceiveBufferSize + 1 + random() % 500, static_cast<std::uint8_t>(random()));
      return {bytes, Outcome::kCut};
    case Kind::kLengthNotValid:
      SetPayloadLength(bytes,
                       random() % 2 == 0 ? 0 : static_cast<std::uint16_t>(32 * (random() % 64) + 1 + random() % 31));
      return {bytes, Outcome::kLengthNotValid};
    case Kind::kLengthMismatch: {
      const auto right = static_cast<std::uint16_t>(32 * count);
      std::uint16_t wrong = right;
      while (wrong == right || wrong == 0) {
        wrong = random() % 2 == 0 ? static_cast<std::uint16_t>(right ^ (0x20u << (random() % 11)))
                                  : static_cast<std::uint16_t>(32 * (1 + random() % 2047));
      }
      SetPayloadLength(bytes, wrong);
      return {bytes, Outcome::kLengthMismatch};
    }
    case Kind::kRecordsLost: {
      // The header keeps its count; the size says another one.
      const bool fewer = count > 1 && random() % 2 == 0;
      const std::size_t k = fewer ? 1 + random() % (count - 1) : 1 + random() % (kMaxReceivedRecords - count);
      if (fewer) {
        bytes.resize(bytes.size() - 32 * k);
      } else {
        bytes.resize(bytes.size() + 32 * k, static_cast<std::uint8_t>(random()));
      }
      return {bytes, Outcome::kLengthMismatch};
    }
    case Kind::kTiny:
    case Kind::kJunk:
      break;
  }
  return {bytes, std::nullopt};
}

struct SocketMemory {
  std::uint32_t queued = 0;   // bytes the receive queue holds
  std::uint32_t dropped = 0;  // datagrams the kernel dropped so far
};

SocketMemory MemoryOf(int socket) {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof info;
  EXPECT_EQ(getsockopt(socket, SOL_SOCKET, SO_MEMINFO, info, &length), 0);
  return {info[SK_MEMINFO_RMEM_ALLOC], info[SK_MEMINFO_DROPS]};
}

// Seeds that once failed are kept here as fixed cases.
constexpr unsigned kSeeds[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Per seed, 120 datagrams of every kind in step with the loop, and once a burst while the loop is held up in a
// console line with its receive buffer made small: the kernel drops some of the burst, and the test tells which
// from the socket's own counters.
TEST_F(LedgerReceive, RandomMixesOfGoodAndDamagedDatagramsBalanceTheLedger) {
  int buffer = 0;
  socklen_t buffer_size = sizeof buffer;
  ASSERT_EQ(getsockopt(socket_.Get(), SOL_SOCKET, SO_RCVBUF, &buffer, &buffer_size), 0);
  Start();
  ReceiveModel model;
  std::uint64_t bursts_dropped = 0;
  const auto read_all = [&] { return handler_.Counts().datagrams == model.Counts().datagrams; };
  for (const unsigned seed : kSeeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const int burst_at = static_cast<int>(random() % 120);
    for (int n = 0; n < 120; ++n) {
      if (n == burst_at) {
        console_.Hold();
        const Bytes hold(DatagramSize(1) - 1, 0x33);  // its "May have packet Loss! " line holds the loop
        Send(hold);
        ASSERT_EQ(model.Take(hold), Outcome::kCut);
        ASSERT_TRUE(console_.WaitUntilWaiting());
        const int small = 4096;
        ASSERT_EQ(setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        const int burst = 20 + static_cast<int>(random() % 40);
        for (int i = 0; i < burst; ++i) {
          const Made made = MakeDatagram(random, static_cast<Kind>(random() % kKinds));
          const SocketMemory before = MemoryOf(socket_.Get());
          Send(made.bytes);
          SocketMemory after;
          ASSERT_TRUE(WaitUntil([&] {
            after = MemoryOf(socket_.Get());
            return after.dropped != before.dropped || after.queued != before.queued;
          }));
          if (after.dropped != before.dropped) {
            ASSERT_EQ(after.dropped, before.dropped + 1);
            model.KernelDropped();
            ++bursts_dropped;
          } else if (made.meant) {
            EXPECT_EQ(model.Take(made.bytes), *made.meant) << i;
          } else {
            static_cast<void>(model.Take(made.bytes));
          }
        }
        const int restored = buffer / 2;  // the kernel doubles what it is given
        ASSERT_EQ(setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVBUF, &restored, sizeof restored), 0);
        console_.Release();
        ASSERT_TRUE(WaitUntil(read_all));
        continue;
      }
      const Made made = MakeDatagram(random, static_cast<Kind>(random() % kKinds));
      Send(made.bytes);
      if (made.meant) {
        EXPECT_EQ(model.Take(made.bytes), *made.meant) << n;
      } else {
        static_cast<void>(model.Take(made.bytes));
      }
      // A few datagrams at a time: the full-sized receive buffer never overflows.
      if (n % 8 == 7) {
        ASSERT_TRUE(WaitUntil(read_all));
      }
    }
  }
  ASSERT_TRUE(WaitUntil(read_all));
  const ReceiveCounts counts = Finish();
  const ReceiveCounts& expected = model.Counts();
  EXPECT_GT(bursts_dropped, 0u) << "no burst overflowed the receive buffer";
  EXPECT_EQ(counts.datagrams, expected.datagrams);
  EXPECT_EQ(counts.records_applied, expected.records_applied);
  EXPECT_EQ(counts.not_data, expected.not_data);
  EXPECT_EQ(counts.cut, expected.cut);
  EXPECT_EQ(counts.length_not_valid, expected.length_not_valid);
  EXPECT_EQ(counts.length_mismatch, expected.length_mismatch);
  EXPECT_EQ(counts.unknown_id, expected.unknown_id);
  EXPECT_EQ(counts.command_id, expected.command_id);
  EXPECT_EQ(counts.kernel_dropped, expected.kernel_dropped);
  EXPECT_EQ(counts.queued_at_stop, 0u);
  // Every group holds the last good record of its id (its timestamps say which), decoded.
  EXPECT_EQ(GroupTimestamps(store_.Snapshot()), model.GroupTimestamps());
  EXPECT_TRUE(can_test::SameMembers(store_.Snapshot(), model.Decoded().Snapshot()))
      << "the store is not the good records'";
  // The Part's own lines come one per datagram.
  EXPECT_EQ(console_.Count("May have packet Loss! "), expected.cut);
  EXPECT_EQ(console_.Count("The data length is not valid! :"), expected.length_not_valid);
}

// The receive thread held up (here in a console line) while datagrams keep coming: the socket's small buffer
// overflows, and what the kernel dropped is counted, so that read and dropped add up to what was sent.
TEST_F(LedgerReceive, DatagramsTheKernelDroppedAreCounted) {
  const int small = 4096;
  ASSERT_EQ(setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  console_.Hold();
  Start();
  const Bytes cut(DatagramSize(1) - 1, 0x22);
  Send(cut);
  ASSERT_TRUE(console_.WaitUntilWaiting());
  constexpr int kFlood = 300;
  for (int i = 0; i < kFlood; ++i) Send(cut);
  console_.Release();
  // Once the reader has emptied its buffer, a last datagram gets through.
  ASSERT_TRUE(WaitUntil([&] { return test_support::UdpReceiveQueued(port_) == 0; }));
  std::mt19937 random(7);
  Send(Build({RandomRecord(random, 0x420)}, 1));
  ASSERT_TRUE(WaitUntil([&] { return handler_.Counts().records_applied == 1; }));
  // While it runs: the drops came with the datagram after them, counted and said then (not only at the stop, when
  // the socket's counter is read once more).
  const std::uint64_t dropped_while_running = handler_.Counts().kernel_dropped;
  EXPECT_GT(dropped_while_running, 0u);
  EXPECT_EQ(console_.Count("Datagrams dropped by the kernel, the receive buffer full (" +
                           std::to_string(dropped_while_running) + " since the last such line)"),
            1u);
  const ReceiveCounts counts = Finish();
  EXPECT_EQ(counts.kernel_dropped, dropped_while_running);
  EXPECT_EQ(counts.datagrams + counts.kernel_dropped, static_cast<std::uint64_t>(kFlood + 2));
  EXPECT_EQ(counts.cut + counts.records_applied, counts.datagrams);
  EXPECT_EQ(console_.Count("Datagrams dropped by the kernel, the receive buffer full ("), 1u);
}

// A stop while datagrams still wait in the socket: they are not read into the store, and counted.
TEST_F(LedgerReceive, DatagramsStillQueuedAtTheStopAreCounted) {
  console_.Hold();
  Start();
  const Bytes cut(DatagramSize(1) - 1, 0x44);
  Send(cut);
  ASSERT_TRUE(console_.WaitUntilWaiting());
  std::mt19937 random(11);
  constexpr int kQueued = 5;
  for (int i = 0; i < kQueued; ++i) {
    const std::uint32_t queued_before = MemoryOf(socket_.Get()).queued;
    Send(Build({RandomRecord(random, 0x420)}, static_cast<std::uint16_t>(i)));
    ASSERT_TRUE(WaitUntil([&] { return MemoryOf(socket_.Get()).queued > queued_before; }));
  }
  stop_.Request();
  console_.Release();
  const ReceiveCounts counts = Finish();
  EXPECT_EQ(counts.datagrams, 1u);
  EXPECT_EQ(counts.cut, 1u);
  EXPECT_EQ(counts.queued_at_stop, static_cast<std::uint64_t>(kQueued));
  EXPECT_EQ(counts.records_applied, 0u);
  EXPECT_EQ(store_.Snapshot().DEVSTATUS_Signals.timestamp_ns, 0u);
  EXPECT_EQ(Describe(counts),
            "1 received, 0 records applied; not applied: 1 datagram cut or with packet loss, 5 datagrams still queued "
            "at the stop");
}

// The commands a random sample should leave, from the signal table written out here: raw ranges, factors, offsets.
struct CommandModel {
  CommandValues values;
  CommandCounts counts;

  enum class Result { kApplied, kRefused, kIgnored };

  Result Apply(std::uint8_t index, std::uint64_t value, bool target_set) {
    ++counts.received;
    if (!target_set) {
      ++counts.not_running;
      return Result::kIgnored;
    }
    if (index > 12) {
      ++counts.unknown_index;
      return Result::kIgnored;
    }
    const std::set<std::uint8_t> one_bit = {0, 2, 5, 8, 10};
    const std::set<std::uint8_t> two_bits = {1, 11, 12};
    if (index == 3) {  // the rolling counter wraps
      values.value[3] = static_cast<float>(value & 0xFF);
      ++counts.applied;
      return Result::kApplied;
    }
    if (one_bit.count(index) != 0 || two_bits.count(index) != 0) {
      const std::uint64_t largest = one_bit.count(index) != 0 ? 1 : 3;
      if (value > largest) {
        ++counts.out_of_range;
        return Result::kRefused;
      }
      values.value[index] = static_cast<float>(value);
      ++counts.applied;
      return Result::kApplied;
    }
    double physical = 0;
    std::memcpy(&physical, &value, sizeof physical);
    if (!std::isfinite(physical)) {
      ++counts.not_finite;
      return Result::kRefused;
    }
    const FloatSignal signal = Signal(index);
    if (physical < signal.Lowest() || physical > signal.Highest()) {
      ++counts.out_of_range;
      return Result::kRefused;
    }
    values.value[index] = static_cast<float>(physical);
    ++counts.applied;
    return Result::kApplied;
  }

  // A float command's signal: its values are raw x factor + offset for raw 0 to raw_max.
  struct FloatSignal {
    double raw_max, factor, offset;
    double Lowest() const { return offset; }
    double Highest() const { return raw_max * factor + offset; }
  };
  static FloatSignal Signal(std::uint8_t index) {
    switch (index) {
      case 4:
        return {127, 0.1, 0};
      case 6:
        return {160, 0.05, 0};
      case 7:
        return {14000, 0.1, -700};
      default:
        return {255, 0.1, 0};  // 9: any raw value of its 8 bits
    }
  }
};

std::uint64_t RandomCommandValue(std::mt19937& random, std::uint8_t index) {
  if (index > 12 || (index != 4 && index != 6 && index != 7 && index != 9)) {
    switch (random() % 5) {
      case 0: return random() % 2;
      case 1: return random() % 4;
      case 2: return random() % 300;
      case 3:
        return std::uint64_t{1} << (random() % 64);
      default: return (std::uint64_t{random()} << 32) | random();
    }
  }
  const CommandModel::FloatSignal signal = CommandModel::Signal(index);
  const double lowest = signal.Lowest();
  const double highest = signal.Highest();
  const double step = signal.factor;
  const auto uniform = [&](double from, double to) { return std::uniform_real_distribution<double>(from, to)(random); };
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  switch (random() % 14) {
    case 0: return Bits(lowest);
    case 1: return Bits(highest);
    // Just beyond an end: the next double, or less than a step, which the step would cut back into the range.
    case 2:
      return Bits(std::nextafter(highest, kInfinity));
    case 3:
      return Bits(std::nextafter(lowest, -kInfinity));
    case 4:
      return Bits(std::nextafter(highest + uniform(0, step), kInfinity));
    case 5:
      return Bits(std::nextafter(lowest - uniform(0, step), -kInfinity));
    case 6:
      return Bits(highest + 0.01 + uniform(0, 1000));
    case 7:
      return Bits(lowest - 0.01 - uniform(0, 1000));
    case 8:
      return Bits(random() % 2 == 0 ? -0.0 : -std::numeric_limits<double>::denorm_min());
    case 9:
      return Bits(random() % 2 == 0 ? 1e300 : -1e300);
    case 10: {
      // NaNs of either sign, quiet or signalling, and both infinities.
      const std::uint64_t kinds[] = {0x7FF8000000000000u, 0xFFF8000000000000u, 0x7FF0000000000001u,
                                     0x7FF4000000000000u, 0x7FF0000000000000u, 0xFFF0000000000000u};
      return kinds[random() % std::size(kinds)];
    }
    default:
      return Bits(uniform(lowest, highest));
  }
}

// The wrappers' clock in these tests: it moves only when the test moves it, a whole interval at a time.
std::atomic<std::int64_t> g_command_now_ms{0};
LoopTimePoint CommandNow() { return LoopTimePoint(std::chrono::milliseconds(g_command_now_ms.load())); }

// Both subscriptions' samples in one random sequence: the command values equal the model's, every sample is
// counted under what became of it, and the refusals of each index are said once per interval with the count of
// refusals since that index's line before.
TEST(LedgerCommands, RandomSamplesOfBothSubscriptionsBalanceTheLedger) {
  const std::regex refused_line("^Refused command ([0-9]+): .* \\(([0-9]+) since the last such line\\)\n$");
  for (const unsigned seed : kSeeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    g_command_now_ms += 10 * kReportInterval.count();  // no interval of the seed before goes on
    CapturedConsole console;
    Lat2CAN_SubDataWrapper lateral(console, &CommandNow);
    Long2CAN_SubDataWrapper longitudinal(console, &CommandNow);
    CanCommand command;
    CommandModel lateral_model;
    CommandModel longitudinal_model;
    CommandValues expected;
    // Per index: refusals not said yet, and whether a line was said in this interval.
    std::array<std::uint64_t, kCommandCount> unsaid{};
    std::array<bool, kCommandCount> said{};
    std::vector<std::pair<int, std::uint64_t>> expected_lines;
    std::size_t torque_lines = 0;
    bool target_set = false;
    for (int n = 0; n < 400; ++n) {
      if (!target_set && random() % 20 == 0) {
        lateral.SetTarget(&command);
        longitudinal.SetTarget(&command);
        target_set = true;
      }
      if (random() % 50 == 0) {
        g_command_now_ms += kReportInterval.count();
        said.fill(false);
      }
      const auto index = static_cast<std::uint8_t>(random() % 16);
      const std::uint64_t value = RandomCommandValue(random, index);
      const bool lat = random() % 2 == 0;
      CommandModel& model = lat ? lateral_model : longitudinal_model;
      // Both subscriptions write the same command values: the model keeps one set too.
      model.values = expected;
      const CommandModel::Result result = model.Apply(index, value, target_set);
      expected = model.values;
      if (result == CommandModel::Result::kRefused) {
        ++unsaid[index];
        if (!said[index]) {
          expected_lines.emplace_back(index, unsaid[index]);
          unsaid[index] = 0;
          said[index] = true;
        }
      }
      if (result == CommandModel::Result::kApplied && index == 9) ++torque_lines;
      (lat ? static_cast<SWC2CAN_CommandDataWrapper&>(lateral) : longitudinal)
          .OnData(ara::com::SamplePtr<const SWC2CAN>(new SWC2CAN{index, value}));
    }
    EXPECT_EQ(command.Snapshot().value, expected.value);
    for (const auto& [wrapper, model] :
         {std::pair<SWC2CAN_CommandDataWrapper*, CommandModel*>{&lateral, &lateral_model},
          std::pair<SWC2CAN_CommandDataWrapper*, CommandModel*>{&longitudinal, &longitudinal_model}}) {
      const CommandCounts counts = wrapper->Counts();
      EXPECT_EQ(counts.received, model->counts.received);
      EXPECT_EQ(counts.applied, model->counts.applied);
      EXPECT_EQ(counts.not_running, model->counts.not_running);
      EXPECT_EQ(counts.unknown_index, model->counts.unknown_index);
      EXPECT_EQ(counts.not_finite, model->counts.not_finite);
      EXPECT_EQ(counts.out_of_range, model->counts.out_of_range);
    }
    std::vector<std::pair<int, std::uint64_t>> lines;
    std::size_t torque = 0;
    for (const std::string& line : console.Lines()) {
      std::smatch match;
      if (std::regex_match(line, match, refused_line)) {
        lines.emplace_back(std::stoi(match[1].str()), std::stoull(match[2].str()));
      } else if (line.rfind("+++++OP torque in float: ", 0) == 0) {
        ++torque;
      } else {
        ADD_FAILURE() << "unexpected line: " << line;
      }
    }
    EXPECT_EQ(lines, expected_lines);
    EXPECT_EQ(torque, torque_lines);
  }
}

}  // namespace
}  // namespace can
