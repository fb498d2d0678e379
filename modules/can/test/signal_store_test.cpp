/*
 * Feeds CAN frame records to a signal store through DispatchFrame and checks, on copies taken from
 * the store, what each record changed. A stored record fills one group of CAN2SWC with its decoded
 * signals, its own timestamp and the crc8 handed in beside it; the other groups must stay as they
 * were. Expected values are partly worked out by hand and partly computed from the message
 * catalog. The tests use a store of their own, except the last, which needs the process-wide store
 * still untouched.
 */
#include "can/signal_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "codec_catalog.h"

namespace can {
namespace {

// The length is fixed at 8, and a shorter braced list leaves the remaining data bytes zero.
CanFrameRecord Record(std::uint32_t id, std::array<std::uint8_t, 8> data, std::uint64_t ts_s = 0,
                      std::uint64_t ts_ns = 0) {
  CanFrameRecord record;
  record.can_id = id;
  record.dlc = 8;
  record.timestamp_s = ts_s;
  record.timestamp_ns = ts_ns;
  record.data = data;
  return record;
}

// The members' bytes in declaration order (padding left out).
std::string MemberBytes(const CAN2SWC& record) {
  std::string bytes;
  fields::VisitFields(record, [&](const char*, const auto& group) {
    fields::VisitFields(group, [&](const char*, const auto& value) {
      // Comparing stored bytes is stricter than comparing values: 0.0 and -0.0 are equal as
      // doubles but differ here.
      bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    });
  });
  return bytes;
}

bool SameBytes(const CAN2SWC& a, const CAN2SWC& b) { return MemberBytes(a) == MemberBytes(b); }

bool AllZero(const CAN2SWC& record) { return SameBytes(record, CAN2SWC{}); }

TEST(DispatchFrame, GyroRecordOfZeroBytes) {
  SignalStore store;
  EXPECT_EQ(DispatchFrame(store, Record(0x400, {}, 1700000000, 123456789), 0), DispatchResult::kStored);
  const CAN2SWC signals = store.Snapshot();
  const IMU_ORIGIN_GYRO& gyro = signals.IMU_ORIGIN_GYRO_Signals;
  // A raw value of zero decodes to the signal's offset, so an all-zero payload does not give an
  // all-zero group.
  EXPECT_EQ(gyro.IMU_ORI_gyroX, -5.23598);
  EXPECT_EQ(gyro.IMU_ORI_gyroY, -5.23598);
  EXPECT_EQ(gyro.IMU_ORI_gyroZ, -5.23598);
  EXPECT_EQ(gyro.timestamp_s, 1700000000u);
  EXPECT_EQ(gyro.timestamp_ns, 123456789u);
  EXPECT_EQ(gyro.crc8, 0);

  CAN2SWC others = signals;
  others.IMU_ORIGIN_GYRO_Signals = IMU_ORIGIN_GYRO{};
  EXPECT_TRUE(AllZero(others)) << "only the gyro group changes";
}

TEST(DispatchFrame, WeekAndSecondOfWeekIntoIntegerMembers) {
  SignalStore store;
  // Both values are sent high byte first: 0x0898 is 2200 for the week, and 0x012C is 300 for the
  // second of the week.
  DispatchFrame(store, Record(0x411, {0x08, 0x98, 0x00, 0x00, 0x01, 0x2C, 0x00, 0x00}, 5, 6), 0);
  const INS_SOL_RESULT_COMMON common = store.Snapshot().INS_SOL_RESULT_COMMON_Signals;
  EXPECT_EQ(common.INS_gpsWeek, 2200);
  EXPECT_EQ(common.INS_gpsSow, 300u);
  EXPECT_EQ(common.timestamp_s, 5u);
  EXPECT_EQ(common.timestamp_ns, 6u);
}

TEST(DispatchFrame, CommandFrameAndUnknownIdsChangeNothing) {
  SignalStore store;
  DispatchFrame(store, Record(0x420, {0x30, 0xD4}, 9, 9), 0);  // 0x30D4 = 12500: something to keep
  const CAN2SWC before = store.Snapshot();
  // Set data bits, non-zero timestamps and a non-zero crc8 make a wrongly stored frame visible in
  // the comparison with the earlier copy.
  const std::array<std::uint8_t, 8> ones{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(DispatchFrame(store, Record(0xA1, ones, 1, 1), 7), DispatchResult::kCommandFrame);
  for (std::uint32_t id : {0x0u, 0x102u, 0x403u, 0x407u, 0x421u, 0xFFFFFFFFu}) {
    EXPECT_EQ(DispatchFrame(store, Record(id, ones, 1, 1), 7), DispatchResult::kUnknownId) << id;
  }
  EXPECT_TRUE(SameBytes(store.Snapshot(), before));
  // Guards the comparison above: had the first record not been stored, two empty copies would
  // match as well. The value is 125 - 100 = 25.
  EXPECT_EQ(before.DEVSTATUS_Signals.DEVSTATUS_ap_temperatue, 12500 * 0.01 - 100);
}

TEST(DispatchFrame, LaterRecordOfTheSameIdWins) {
  SignalStore store;
  DispatchFrame(store, Record(0x100, {0x21, 0, 10, 20, 30, 40}, 1, 100), 0);
  // Byte 0 carries two signals: of 0x43 the low half is the mode, 3, and the high half the tone,
  // 4. The checked values differ between the two records, so a leftover from the first would show.
  DispatchFrame(store, Record(0x100, {0x43, 0, 11, 21, 31, 41}, 2, 200), 0x5A);
  const Message_HS_CAN_100 pas = store.Snapshot().Message_HS_CAN_100_Signals;
  EXPECT_EQ(pas.pas_mode, 3);
  EXPECT_EQ(pas.pas_warn_tone, 4);
  EXPECT_EQ(pas.pas_rl_distance, 11);
  EXPECT_EQ(pas.pas_rr_distance, 41);
  EXPECT_EQ(pas.timestamp_s, 2u);
  EXPECT_EQ(pas.timestamp_ns, 200u);
  EXPECT_EQ(pas.crc8, 0x5A) << "crc8 is the argument handed in";
}

// Every received message: each signal lands in the group member of its name with its DecodeSignal value.
TEST(DispatchFrame, EverySignalReachesItsMember) {
  const std::array<std::uint8_t, 8> data{0x9C, 0x3F, 0xA6, 0x51, 0xE2, 0x7B, 0x08, 0xD4};
  for (const test::MessageInfo& message : test::Catalog()) {
    if (!message.received) continue;
    SCOPED_TRACE(message.name);
    SignalStore store;
    ASSERT_EQ(DispatchFrame(store, Record(message.id, data, 11, 22), 0), DispatchResult::kStored);
    test::RawBuffer raw;
    ASSERT_EQ(message.unpack(raw.bytes, data.data(), data.size()), 0);

    const CAN2SWC signals = store.Snapshot();
    bool found_group = false;
    fields::VisitFields(signals, [&](const char* group_name, const auto& group) {
      if (std::string(group_name) != std::string(message.name) + "_Signals") return;
      found_group = true;
      std::size_t index = 0;
      fields::VisitFields(group, [&](const char* member, const auto& value) {
        // Signal members come first, in catalog order, followed by the three members that every
        // group shares; the index ties a member to its catalog entry.
        if (index < message.signals.size()) {
          const test::SignalInfo& signal = message.signals[index];
          EXPECT_EQ(std::string(member), signal.name);
          const double decoded = signal.decode(signal.get(raw.bytes));
          using Member = std::remove_cv_t<std::remove_reference_t<decltype(value)>>;
          if constexpr (std::is_floating_point_v<Member>) {
            EXPECT_EQ(value, decoded) << member;
          } else {
            // Comparing as double catches a lost fraction: a decoded 2.5 stored as 2 would fail,
            // where converting the decoded value to the integer type would hide it.
            EXPECT_EQ(static_cast<double>(value), decoded) << member;
          }
        } else {
          EXPECT_TRUE(std::string(member) == "timestamp_s" || std::string(member) == "timestamp_ns" ||
                      std::string(member) == "crc8")
              << member;
        }
        ++index;
      });
      // The visitor checks only members that exist, so the count is what reveals a missing one.
      // The 3 stands for timestamp_s, timestamp_ns and crc8.
      EXPECT_EQ(index, message.signals.size() + 3);
      EXPECT_EQ(group.timestamp_s, 11u);
      EXPECT_EQ(group.timestamp_ns, 22u);
    });
    EXPECT_TRUE(found_group);
  }
}

TEST(DispatchFrame, GroupsFollowTheReceivedMessagesInOrder) {
  std::vector<std::string> expected;
  for (const test::MessageInfo& message : test::Catalog()) {
    if (message.received) expected.push_back(std::string(message.name) + "_Signals");
  }
  std::vector<std::string> groups;
  CAN2SWC record{};
  fields::VisitFields(record, [&](const char* name, const auto&) { groups.push_back(name); });
  EXPECT_EQ(groups, expected);
}

// A reader copying the store while records arrive never sees a group from two records.
TEST(SignalStore, CopiesNeverHoldAHalfWrittenGroup) {
  SignalStore store;
  const CanFrameRecord first = Record(0x401, {}, 1, 1);
  const CanFrameRecord second = Record(0x401, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 2, 2);
  DispatchFrame(store, first, 0);
  const IMU_ORIGIN_ACC first_group = store.Snapshot().IMU_ORIGIN_ACC_Signals;
  DispatchFrame(store, second, 0);
  const IMU_ORIGIN_ACC second_group = store.Snapshot().IMU_ORIGIN_ACC_Signals;

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) DispatchFrame(store, i % 2 == 0 ? first : second, 0);
    done = true;
  });
  int torn = 0;
  // Copying stops once the writer is done, but not before 100 copies, so a writer that finishes
  // early still leaves some checks; 20000 copies are the upper bound.
  for (int copies = 0; copies < 20000 && (!done || copies < 100); ++copies) {
    const IMU_ORIGIN_ACC group = store.Snapshot().IMU_ORIGIN_ACC_Signals;
    // The seconds tell which record the group claims to be from; any other checked member from the
    // other record, such as seconds 1 with nanoseconds 2, counts as torn.
    const IMU_ORIGIN_ACC& expected = group.timestamp_s == 1 ? first_group : second_group;
    if (group.IMU_ORI_accX != expected.IMU_ORI_accX || group.IMU_ORI_accZ != expected.IMU_ORI_accZ ||
        group.timestamp_ns != expected.timestamp_ns) {
      ++torn;
    }
  }
  writer.join();
  EXPECT_EQ(torn, 0);
}

// The only test that touches the process-wide store.
TEST(CanSignalStore, ProcessWideStoreStartsZeroAndTakesDispatchedRecords) {
  SignalStore& store = CanSignalStore();
  EXPECT_EQ(&store, &CanSignalStore());
  // Holds only while nothing in this process has dispatched to the shared store, so other tests
  // must keep to stores of their own.
  EXPECT_TRUE(AllZero(store.Snapshot()));
  DispatchFrame(Record(0x101, {1, 2, 3, 4, 0, 0, 0x01, 0x08}, 3, 4), 0);
  CAN2SWC copy;
  store.CopyTo(copy);
  EXPECT_EQ(copy.Message_HS_CAN_101_Signals.pas_fl_distance, 1);
  EXPECT_EQ(copy.Message_HS_CAN_101_Signals.pas_rl_sns_err_flag, 1);
  EXPECT_EQ(copy.Message_HS_CAN_101_Signals.pas_fr_sns_err_flag, 1);
  EXPECT_EQ(copy.Message_HS_CAN_101_Signals.timestamp_ns, 4u);
  copy.Message_HS_CAN_101_Signals = Message_HS_CAN_101{};
  EXPECT_TRUE(AllZero(copy));
}

}  // namespace
}  // namespace can
