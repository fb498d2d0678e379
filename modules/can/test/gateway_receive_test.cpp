// The receive side on real sockets: a loopback multicast group, the receive loop on its own thread, a store of the
// test's own.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

#include "can/datagram.h"
#include "can/datagram_receiver.h"
#include "can/signal_store.h"
#include "gateway_test_support.h"

namespace can {
namespace {

using can_test::CapturedConsole;
using can_test::WaitUntil;
using Bytes = std::vector<std::uint8_t>;

CanFrameRecord Record(std::uint32_t id, std::array<std::uint8_t, 8> data, std::uint64_t ts_s, std::uint64_t ts_ns) {
  CanFrameRecord record;
  record.can_id = id;
  record.dlc = 8;
  record.timestamp_s = ts_s;
  record.timestamp_ns = ts_ns;
  record.data = data;
  return record;
}

Bytes Datagram(const std::vector<CanFrameRecord>& records, std::uint16_t sequence = 7) {
  Bytes bytes(DatagramSize(records.size()));
  std::size_t written = 0;
  EXPECT_EQ(BuildDatagram(sequence, records.data(), records.size(), bytes.data(), bytes.size(), &written),
            BuildStatus::kOk);
  return bytes;
}

// The handler's clock: moved on by the tests, so that episodes do not depend on how fast the machine is.
std::atomic<std::int64_t> g_now_ms{0};
LoopTimePoint TestNow() { return LoopTimePoint(std::chrono::milliseconds(g_now_ms.load())); }

// The receive loop of the gateway on a loopback group of its own, until the fixture ends.
class GatewayReceive : public testing::Test {
 protected:
  void SetUp() override {
    group_ = can_test::RandomGroup();
    GatewaySettings settings;
    settings.receive.address = can_test::Address("127.0.0.1");
    settings.receive.port = 0;  // ephemeral: no port shared with a parallel test
    settings.group = can_test::Address(group_.c_str());
    socket_ = OpenReceiveSocket(settings);
    ASSERT_TRUE(socket_.IsValid());
    port_ = can_test::LocalPort(socket_.Get());
    thread_ = std::thread([this] {
      receive_thread_ = pthread_self();
      thread_started_ = true;
      ReceiveDatagrams(socket_, stop_, handler_);
      loop_ended_ = true;
    });
    ASSERT_TRUE(WaitUntil([this] { return thread_started_.load(); }));
  }
  void TearDown() override {
    stop_.Request();
    if (thread_.joinable()) thread_.join();
  }

  void Send(const Bytes& bytes) {
    ASSERT_TRUE(sender_.Send(group_, port_, bytes));
    ++sent_;
  }

  // Sends a datagram with one DEVSTATUS record carrying `marker` as timestamp_ns, and waits until it is stored and
  // counted (the store is written before the ledger). Datagrams sent before it from the same socket have been
  // handled by then (loopback keeps their order).
  void SendMarkerAndWait(std::uint64_t marker) {
    Send(Datagram({Record(0x420, {0x27, 0x10, 0, 0, 0, 0, 0, 0}, 1, marker)}));
    ASSERT_TRUE(WaitUntil([&] {
      return store_.Snapshot().DEVSTATUS_Signals.timestamp_ns == marker && handler_.Counts().datagrams == sent_;
    }));
  }

  std::string group_;
  std::uint16_t port_ = 0;
  std::uint64_t sent_ = 0;  // datagrams sent through Send
  UniqueFd socket_;
  common::StopSignal stop_;
  SignalStore store_;
  CapturedConsole console_;
  DatagramHandler handler_{store_, console_, &TestNow};
  can_test::LoopbackMulticastSender sender_;
  std::thread thread_;
  std::atomic<bool> thread_started_{false};
  std::atomic<bool> loop_ended_{false};
  pthread_t receive_thread_{};
};

TEST_F(GatewayReceive, OneRecordDecodesIntoItsGroupWithTimestamps) {
  // IMU_ORIGIN_GYRO (0x400), all data bytes 0; sequence number and check byte are not looked at.
  Bytes datagram = Datagram({Record(0x400, {}, 1700000123, 456789)}, 0x1234);
  datagram.back() ^= 0x5A;
  Send(datagram);
  ASSERT_TRUE(WaitUntil([&] { return store_.Snapshot().IMU_ORIGIN_GYRO_Signals.timestamp_s == 1700000123; }));
  const CAN2SWC stored = store_.Snapshot();
  EXPECT_DOUBLE_EQ(stored.IMU_ORIGIN_GYRO_Signals.IMU_ORI_gyroX, -5.23598);
  EXPECT_DOUBLE_EQ(stored.IMU_ORIGIN_GYRO_Signals.IMU_ORI_gyroY, -5.23598);
  EXPECT_DOUBLE_EQ(stored.IMU_ORIGIN_GYRO_Signals.IMU_ORI_gyroZ, -5.23598);
  EXPECT_EQ(stored.IMU_ORIGIN_GYRO_Signals.timestamp_ns, 456789u);
  EXPECT_EQ(stored.IMU_ORIGIN_GYRO_Signals.crc8, 0);
  EXPECT_TRUE(console_.Lines().empty());
}

TEST_F(GatewayReceive, SixtyThreeRecordsDecodeIntoTheirGroups) {
  // 63 records over 21 messages (three rounds): the last record of each id wins, timestamps included.
  const std::uint32_t ids[] = {0xB1,  0xB2,  0x420, 0x41A, 0x419, 0x418, 0x417, 0x416, 0x415, 0x414, 0x413,
                               0x412, 0x411, 0x410, 0x40F, 0x40E, 0x40D, 0x400, 0x401, 0x100, 0x101};
  std::vector<CanFrameRecord> records;
  for (std::uint8_t round = 0; round < 3; ++round) {
    for (std::uint32_t id : ids) {
      const auto n = static_cast<std::uint8_t>(records.size());
      records.push_back(Record(id, {n, static_cast<std::uint8_t>(n * 3), 0x55, round, 0xA5, n, 0x0F, 0xF0},
                               1000 + records.size(), 2000 + records.size()));
    }
  }
  ASSERT_EQ(records.size(), kMaxReceivedRecords);
  // The one record that sets INS_SOL_RESULT_COMMON in the last round: week 2200, second 300.
  records[records.size() - 21 + 12] = Record(0x411, {0x08, 0x98, 0x00, 0x00, 0x01, 0x2C, 0x00, 0x00}, 77, 88);
  const Bytes datagram = Datagram(records);
  ASSERT_EQ(datagram.size(), 2021u);
  Send(datagram);

  SignalStore expected;
  for (const CanFrameRecord& record : records) static_cast<void>(DispatchFrame(expected, record, 0));
  ASSERT_TRUE(WaitUntil([&] { return can_test::SameMembers(store_.Snapshot(), expected.Snapshot()); }));

  const CAN2SWC stored = store_.Snapshot();
  EXPECT_EQ(stored.INS_SOL_RESULT_COMMON_Signals.INS_gpsWeek, 2200);
  EXPECT_EQ(stored.INS_SOL_RESULT_COMMON_Signals.INS_gpsSow, 300u);
  EXPECT_EQ(stored.INS_SOL_RESULT_COMMON_Signals.timestamp_s, 77u);
  EXPECT_EQ(stored.INS_SOL_RESULT_COMMON_Signals.timestamp_ns, 88u);
  EXPECT_EQ(stored.VCU_Info_1_Signals.timestamp_s, 1000u + 42);  // first id, third round
  EXPECT_EQ(stored.Message_HS_CAN_101_Signals.timestamp_ns, 2000u + 62);
  EXPECT_EQ(stored.Message_HS_CAN_101_Signals.pas_fl_distance, 62);
  // Groups of messages not sent stay all 0.
  EXPECT_EQ(stored.GNSS_SOL_RESULT_NUM_Signals.timestamp_s, 0u);
  EXPECT_TRUE(console_.Lines().empty());
}

TEST_F(GatewayReceive, BadDatagramsPrintTheirLinesAndChangeNothing) {
  const Bytes good = Datagram({Record(0xB2, {0xFA, 0x64, 0x01, 0, 0, 0, 0x03, 0}, 5, 6)});
  Bytes all_ones = Datagram({Record(0xB2, {0x10, 0x10, 0, 0, 0, 0, 0, 0}, 9, 9)});
  all_ones[0] = all_ones[1] = all_ones[2] = all_ones[3] = 0xFF;
  Bytes payload_zero(5, 0);
  Bytes one_byte_short(good.begin(), good.end() - 1);
  Bytes payload_not_multiple = good;
  payload_not_multiple[3] = 33;
  Bytes longer_than_buffer(2100, 0);
  longer_than_buffer[3] = 32;
  longer_than_buffer[4] = 0xB2;

  for (const Bytes* bad : {&all_ones, &payload_zero, &one_byte_short, &payload_not_multiple, &longer_than_buffer}) {
    Send(*bad);
  }
  SendMarkerAndWait(4242);

  const std::vector<std::string> expected_lines = {
      "The data length is not valid! :0\n",
      "May have packet Loss! \n",
      "The data length is not valid! :33\n",
      "May have packet Loss! \n",
  };
  EXPECT_EQ(console_.Lines(), expected_lines);
  ReceiveCounts counts = handler_.Counts();
  EXPECT_EQ(counts.datagrams, 6u);
  EXPECT_EQ(counts.not_data, 1u);
  EXPECT_EQ(counts.length_not_valid, 2u);
  EXPECT_EQ(counts.cut, 2u);
  EXPECT_EQ(counts.records_applied, 1u);  // the marker
  CAN2SWC only_marker{};
  only_marker.DEVSTATUS_Signals = store_.Snapshot().DEVSTATUS_Signals;
  EXPECT_TRUE(can_test::SameMembers(store_.Snapshot(), only_marker)) << "a bad datagram changed the store";

  // The good datagram is still taken afterwards.
  Send(good);
  ASSERT_TRUE(WaitUntil([&] { return store_.Snapshot().VCU_Info_2_Signals.timestamp_s == 5; }));
  EXPECT_DOUBLE_EQ(store_.Snapshot().VCU_Info_2_Signals.SOC1, 100.0);
}

// A payload length that disagrees with the size (a flipped bit in either) refuses the datagram whole, with one
// line per episode; the ledger counts it.
TEST_F(GatewayReceive, PayloadLengthAndSizeThatDisagreeRefuseTheDatagram) {
  Bytes longer_claim = Datagram({Record(0xB2, {}, 11, 1), Record(0x41A, {}, 12, 2)});
  longer_claim[3] = 0x80;  // claims four records, two are there
  Bytes shorter_claim = longer_claim;
  shorter_claim[3] = 0x20;  // claims one
  Send(longer_claim);
  Send(shorter_claim);
  SendMarkerAndWait(99);
  EXPECT_EQ(store_.Snapshot().VCU_Info_2_Signals.timestamp_s, 0u);
  EXPECT_EQ(store_.Snapshot().HEADING_ANGLE_Signals.timestamp_s, 0u);
  EXPECT_EQ(console_.Lines(), (std::vector<std::string>{
                                  "Refused datagrams whose payload length and size disagree (last: length 128, 69 "
                                  "bytes) (1 since the last such line)\n"}));
  const ReceiveCounts counts = handler_.Counts();
  EXPECT_EQ(counts.datagrams, 3u);
  EXPECT_EQ(counts.length_mismatch, 2u);
  EXPECT_EQ(counts.records_applied, 1u);
}

// Records of unknown ids and of the gateway's own command frame change nothing; each kind is said once per
// episode with its count, and counted.
TEST_F(GatewayReceive, RecordsOfUnknownIdsAndOfTheCommandFrameAreCountedAndSaidOncePerEpisode) {
  const CanFrameRecord unknown = Record(0x123, {1, 2, 3, 4, 5, 6, 7, 8}, 3, 3);
  const CanFrameRecord command = Record(0xA1, {0xFF, 0, 0, 0, 0, 0, 0, 0}, 4, 4);
  const CanFrameRecord good = Record(0xB2, {0xFA, 0x64, 0x01, 0, 0, 0, 0x03, 0}, 5, 6);
  Send(Datagram({unknown, good, command, unknown}));
  Send(Datagram({Record(0x7FF, {}, 1, 1)}));
  SendMarkerAndWait(1);
  g_now_ms += 1000;  // a new episode
  Send(Datagram({unknown}));
  SendMarkerAndWait(2);
  EXPECT_EQ(console_.Lines(),
            (std::vector<std::string>{
                "Dropped records of unknown CAN ids (last: 0x123) (2 since the last such line)\n",
                "Dropped records of CAN id 0xA1, the gateway's own command frame (1 since the last such line)\n",
                "Dropped records of unknown CAN ids (last: 0x123) (2 since the last such line)\n",
            }));
  EXPECT_EQ(store_.Snapshot().VCU_Info_2_Signals.timestamp_s, 5u);
  const ReceiveCounts counts = handler_.Counts();
  EXPECT_EQ(counts.datagrams, 5u);
  EXPECT_EQ(counts.records_applied, 3u);  // the good record and the two markers
  EXPECT_EQ(counts.unknown_id, 4u);
  EXPECT_EQ(counts.command_id, 1u);
  EXPECT_EQ(Describe(counts),
            "5 received, 3 records applied; not applied: 4 records of unknown CAN ids, 1 record of the command frame "
            "0xA1");
}

TEST_F(GatewayReceive, DatagramsOfOtherJoinedGroupsAreNotTakenIn) {
  // Another socket of this host joins a second group; datagrams to it at our port must not reach our socket.
  const std::string other_group = "239.254." + group_.substr(std::string("239.255.").size());
  UniqueFd other(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ip_mreq membership{};
  membership.imr_multiaddr = can_test::Address(other_group.c_str());
  membership.imr_interface = can_test::Address("127.0.0.1");
  ASSERT_EQ(setsockopt(other.Get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership), 0);

  ASSERT_TRUE(sender_.Send(other_group, port_, Datagram({Record(0xB1, {1, 2, 3, 4, 5, 6, 7, 8}, 99, 99)})));
  SendMarkerAndWait(777);
  EXPECT_EQ(store_.Snapshot().VCU_Info_1_Signals.timestamp_s, 0u);
}

void IgnoreSignal(int) {}

TEST_F(GatewayReceive, SignalsDoNotEndReception) {
  struct sigaction action {};
  action.sa_handler = IgnoreSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked wait returns EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  for (int i = 0; i < 20; ++i) {
    pthread_kill(receive_thread_, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  SendMarkerAndWait(31337);
  EXPECT_FALSE(loop_ended_);
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(GatewayReceive, StopEndsTheLoop) {
  stop_.Request();
  ASSERT_TRUE(WaitUntil([this] { return loop_ended_.load(); }));
  EXPECT_TRUE(socket_.IsValid());  // a stop is not a failure: the socket stays open
}

}  // namespace
}  // namespace can
