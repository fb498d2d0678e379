// The ledger of the receive and command paths, as property tests: seeded random mixes of good and damaged
// datagrams through the receive loop on real sockets, and of good and refused SWC2CAN samples through the command
// wrappers. Whatever the mix, every datagram, record and sample is counted once under what became of it, the
// counts equal what the test sent of each kind, and the store and the command values equal a model of the good
// ones. A reader held up long enough for its receive buffer to overflow gets the kernel's drops counted too.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "can/can_messages.def"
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

#define CAN_TEST_ID_(Name, name, id, ...) id,
constexpr std::uint32_t kKnownIds[] = {CAN_RECEIVED_MESSAGES(CAN_TEST_ID_)};
#undef CAN_TEST_ID_
static_assert(std::size(kKnownIds) == 30, "30 received messages");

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

CanFrameRecord RandomRecord(std::mt19937& random, std::uint32_t id) {
  CanFrameRecord record;
  record.can_id = id;
  record.flag = static_cast<std::uint8_t>(random());
  record.dlc = 8;
  record.timestamp_s = random();
  record.timestamp_ns = random();
  for (auto& byte : record.data) byte = static_cast<std::uint8_t>(random());
  return record;
}

std::uint32_t UnknownId(std::mt19937& random) {
  for (;;) {
    const std::uint32_t id = random() % 4 == 0 ? static_cast<std::uint32_t>(random()) : random() % 0x800;
    if (id != kCommandFrameId && std::find(std::begin(kKnownIds), std::end(kKnownIds), id) == std::end(kKnownIds)) {
      return id;
    }
  }
}

Bytes Build(const std::vector<CanFrameRecord>& records) {
  Bytes bytes(DatagramSize(records.size()));
  std::size_t written = 0;
  EXPECT_EQ(BuildDatagram(static_cast<std::uint16_t>(records.size()), records.data(), records.size(), bytes.data(),
                          bytes.size(), &written),
            BuildStatus::kOk);
  return bytes;
}

void SetPayloadLength(Bytes& bytes, std::uint16_t length) {
  bytes[2] = static_cast<std::uint8_t>(length >> 8);
  bytes[3] = static_cast<std::uint8_t>(length);
}

enum class Kind { kGood, kNotData, kCut, kTooLong, kLengthNotValid, kLengthMismatch };

// Seeds that once failed are kept here as fixed cases.
constexpr unsigned kSeeds[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST_F(LedgerReceive, RandomMixesOfGoodAndDamagedDatagramsBalanceTheLedger) {
  Start();
  ReceiveCounts expected;
  SignalStore model;
  std::size_t sent = 0;
  for (const unsigned seed : kSeeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int n = 0; n < 120; ++n) {
      const auto kind = static_cast<Kind>(random() % 6);
      // A datagram of 1 to 63 records: known ids mostly, some unknown ones and some of the command frame.
      std::vector<CanFrameRecord> records;
      const std::size_t count = kind == Kind::kGood && random() % 8 == 0 ? kMaxReceivedRecords : 1 + random() % 12;
      std::size_t known = 0, unknown = 0, commands = 0;
      for (std::size_t i = 0; i < count; ++i) {
        const unsigned pick = random() % 10;
        if (pick == 0) {
          records.push_back(RandomRecord(random, UnknownId(random)));
          ++unknown;
        } else if (pick == 1) {
          records.push_back(RandomRecord(random, kCommandFrameId));
          ++commands;
        } else {
          records.push_back(RandomRecord(random, kKnownIds[random() % std::size(kKnownIds)]));
          ++known;
        }
      }
      Bytes bytes = Build(records);
      switch (kind) {
        case Kind::kGood:
          // The sequence number and the check byte are not looked at.
          if (random() % 2 == 0) bytes.back() ^= static_cast<std::uint8_t>(1 + random() % 255);
          for (const CanFrameRecord& record : records) static_cast<void>(DispatchFrame(model, record, 0));
          expected.records_applied += known;
          expected.unknown_id += unknown;
          expected.command_id += commands;
          break;
        case Kind::kNotData:
          bytes[0] = bytes[1] = bytes[2] = bytes[3] = 0xFF;
          if (random() % 2 == 0) bytes.resize(4 + random() % 200);
          ++expected.not_data;
          break;
        case Kind::kCut: {
          // Cut inside a record or the check byte, or grown by a few bytes: packet loss, or a stray tail.
          const std::size_t change = 1 + random() % 31;
          if (random() % 2 == 0) {
            bytes.resize(bytes.size() > change ? bytes.size() - change : 0);
          } else {
            bytes.resize(bytes.size() + change, static_cast<std::uint8_t>(random()));
          }
          ++expected.cut;
          break;
        }
        case Kind::kTooLong:
          // Longer than the receive buffer: cut to 2048 bytes by the receive call.
          bytes.resize(kReceiveBufferSize + 1 + random() % 500, static_cast<std::uint8_t>(random()));
          ++expected.cut;
          break;
        case Kind::kLengthNotValid:
          SetPayloadLength(bytes, random() % 2 == 0
                                      ? 0
                                      : static_cast<std::uint16_t>(32 * (random() % 64) + 1 + random() % 31));
          ++expected.length_not_valid;
          break;
        case Kind::kLengthMismatch: {
          // One flipped bit of the length field, or any other multiple of 32.
          const std::uint16_t right = static_cast<std::uint16_t>(32 * count);
          std::uint16_t wrong = right;
          while (wrong == right || wrong == 0) {
            wrong = random() % 2 == 0 ? static_cast<std::uint16_t>(right ^ (0x20u << (random() % 11)))
                                      : static_cast<std::uint16_t>(32 * (1 + random() % 2047));
          }
          SetPayloadLength(bytes, wrong);
          ++expected.length_mismatch;
          break;
        }
      }
      Send(bytes);
      ++sent;
      // In step with the loop, a few datagrams at a time: its receive buffer never overflows.
      if (n % 8 == 7) {
        ASSERT_TRUE(WaitUntil([&] { return handler_.Counts().datagrams == sent; }));
      }
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return handler_.Counts().datagrams == sent; }));
  expected.datagrams = sent;
  const ReceiveCounts counts = Finish();
  EXPECT_EQ(counts.datagrams, expected.datagrams);
  EXPECT_EQ(counts.records_applied, expected.records_applied);
  EXPECT_EQ(counts.not_data, expected.not_data);
  EXPECT_EQ(counts.cut, expected.cut);
  EXPECT_EQ(counts.length_not_valid, expected.length_not_valid);
  EXPECT_EQ(counts.length_mismatch, expected.length_mismatch);
  EXPECT_EQ(counts.unknown_id, expected.unknown_id);
  EXPECT_EQ(counts.command_id, expected.command_id);
  EXPECT_EQ(counts.kernel_dropped, 0u);
  EXPECT_TRUE(can_test::SameMembers(store_.Snapshot(), model.Snapshot())) << "the store is not the good records'";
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
  Send(Build({RandomRecord(random, 0x420)}));
  ASSERT_TRUE(WaitUntil([&] { return handler_.Counts().records_applied == 1; }));
  const ReceiveCounts counts = Finish();
  EXPECT_GT(counts.kernel_dropped, 0u);
  EXPECT_EQ(counts.datagrams + counts.kernel_dropped, static_cast<std::uint64_t>(kFlood + 2));
  EXPECT_EQ(counts.cut + counts.records_applied, counts.datagrams);
  EXPECT_EQ(console_.Count("Datagrams dropped by the kernel, the receive buffer full ("), 1u);
}

// The commands a random sample should leave, from the signal table's ranges written out here.
struct CommandModel {
  CommandValues values;
  CommandCounts counts;

  void Apply(std::uint8_t index, std::uint64_t value, bool target_set) {
    ++counts.received;
    if (!target_set) {
      ++counts.not_running;
      return;
    }
    if (index > 12) {
      ++counts.unknown_index;
      return;
    }
    const std::set<std::uint8_t> one_bit = {0, 2, 5, 8, 10};
    const std::set<std::uint8_t> two_bits = {1, 11, 12};
    if (index == 3) {  // the rolling counter wraps
      values.value[3] = static_cast<float>(value & 0xFF);
      ++counts.applied;
      return;
    }
    if (one_bit.count(index) != 0 || two_bits.count(index) != 0) {
      const std::uint64_t largest = one_bit.count(index) != 0 ? 1 : 3;
      if (value > largest) {
        ++counts.out_of_range;
        return;
      }
      values.value[index] = static_cast<float>(value);
      ++counts.applied;
      return;
    }
    double physical = 0;
    std::memcpy(&physical, &value, sizeof physical);
    if (!std::isfinite(physical)) {
      ++counts.not_finite;
      return;
    }
    const auto [lowest, highest] = Range(index);
    if (physical < lowest || physical > highest) {
      ++counts.out_of_range;
      return;
    }
    values.value[index] = static_cast<float>(physical);
    ++counts.applied;
  }

  static std::pair<double, double> Range(std::uint8_t index) {
    switch (index) {
      case 4: return {0.0, 12.7};
      case 6: return {0.0, 8.0};
      case 7: return {-700.0, 700.0};
      default: return {0.0, 25.5};  // 9
    }
  }
};

std::uint64_t RandomCommandValue(std::mt19937& random, std::uint8_t index) {
  if (index > 12 || (index != 4 && index != 6 && index != 7 && index != 9)) {
    switch (random() % 4) {
      case 0: return random() % 2;
      case 1: return random() % 4;
      case 2: return random() % 300;
      default: return (std::uint64_t{random()} << 32) | random();
    }
  }
  const auto [lowest, highest] = CommandModel::Range(index);
  switch (random() % 8) {
    case 0: return Bits(lowest);
    case 1: return Bits(highest);
    case 2: return Bits(highest + 0.01 + std::uniform_real_distribution<double>(0, 1000)(random));
    case 3: return Bits(lowest - 0.01 - std::uniform_real_distribution<double>(0, 1000)(random));
    case 4: return Bits(random() % 2 == 0 ? std::nan("") : (random() % 2 == 0 ? 1 : -1) * HUGE_VAL);
    default: return Bits(std::uniform_real_distribution<double>(lowest, highest)(random));
  }
}

TEST(LedgerCommands, RandomSamplesOfBothSubscriptionsBalanceTheLedger) {
  for (const unsigned seed : kSeeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    CapturedConsole console;
    Lat2CAN_SubDataWrapper lateral(console);
    Long2CAN_SubDataWrapper longitudinal(console);
    CanCommand command;
    CommandModel lateral_model;
    CommandModel longitudinal_model;
    CommandValues expected;
    bool target_set = false;
    for (int n = 0; n < 400; ++n) {
      if (!target_set && random() % 20 == 0) {
        lateral.SetTarget(&command);
        longitudinal.SetTarget(&command);
        target_set = true;
      }
      const auto index = static_cast<std::uint8_t>(random() % 16);
      const std::uint64_t value = RandomCommandValue(random, index);
      const bool lat = random() % 2 == 0;
      CommandModel& model = lat ? lateral_model : longitudinal_model;
      // Both subscriptions write the same command values: the model keeps one set too.
      model.values = expected;
      model.Apply(index, value, target_set);
      expected = model.values;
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
  }
}

}  // namespace
}  // namespace can
