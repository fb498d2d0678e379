// Read stage: configuration key, input creation, the read loop's states and rounds, failing sources, stop, and
// the misorder correction.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "stage_client_read.h"
#include "stage_fakes.h"
#include "test_support/wait_until.h"
#include "zelvar/zelv_packet_utils.h"

namespace zelvar::stage_test {
namespace {

Bytes data_packet(uint64_t idx, uint16_t sub_idx, bool last = false, double start_time_us = 1.0e6) {
  test_packets::HeaderSpec header;
  header.idx = idx;
  header.sub_idx = sub_idx;
  header.last_sub_frame = last;
  header.start_time_us = start_time_us;
  return test_packets::make_data_packet(kZelvItemTypeXyz, 2, header);
}

// (idx, sub_idx) of the packets the stage handed to the deliver queue, which are then returned to the pool.
std::vector<std::pair<uint64_t, uint16_t>> drain(FakeClient& client) {
  std::vector<std::pair<uint64_t, uint16_t>> order;
  for (ZelvCommonHeader* header : client.take_deliver_jobs()) {
    auto* packet = reinterpret_cast<ZelvDataPacket*>(header);
    order.emplace_back(uint64_t{packet->idx}, uint16_t{packet->sub_idx});
    client.free_buffer(header);
  }
  return order;
}

class ReadStageTest : public ::testing::Test {
 protected:
  // A capture source: data packets may take the misorder path.
  void make_stage(uint32_t source, bool misorder) {
    if (misorder) {
      ASSERT_EQ(client.manager().set_config_key_value("LidarClient_StageClientRead/misorder_correct_enable", "1",
                                                      true),
                -2);  // remembered until the stage registers
    }
    stage = std::make_unique<StageClientRead>(&client, nullptr, make_param(source), factory.get());
  }
  void feed(const Bytes& bytes) { factory.created->hand_over(bytes); }

  void TearDown() override {
    stage.reset();
    EXPECT_EQ(client.free_units(), 64u) << "every pool unit is back";
  }

  FakeClient client;
  FakeInputFactory factory;
  std::unique_ptr<StageClientRead> stage;
};

TEST_F(ReadStageTest, ConfigurationKeyAndTextValues) {
  make_stage(kZelvSourcePcap, false);
  EXPECT_EQ(client.manager().set_config_key_value("LidarClient_StageClientRead/misorder_correct_enable", "1", false),
            0);
  // Every numeric key is accepted; text is refused.
  EXPECT_EQ(client.manager().set_config_key_value("LidarClient_StageClientRead/other_key", "5", false), 0);
  EXPECT_NE(client.manager().set_config_key_value("LidarClient_StageClientRead/misorder_correct_enable", "\"1\"",
                                                  false),
            0);
  // Set after the stage was built: the input sees it only from the next read loop on.
  EXPECT_EQ(factory.created->misorder_correct.load(), 0u);
  stage->read_loop();
  EXPECT_EQ(factory.created->misorder_correct.load(), 1u);
  stage->reset_state();
}

TEST_F(ReadStageTest, InputCreationBySourceType) {
  struct Case {
    uint32_t source;
    bool has_input;
    bool sets_play_rate;
  } cases[] = {{kZelvSourceFile, true, true},
               {kZelvSourceTcp, true, false},
               {kZelvSourceUdp, true, false},
               {kZelvSourcePcap, true, true},
               {0, false, false},
               {9, false, false}};
  for (const Case& c : cases) {
    FakeInputFactory f;
    client.play_rate = -1;
    ZelvInputParam param = make_param(c.source);
    param.play_rate = 20000;
    StageClientRead read(&client, nullptr, param, f.get());
    EXPECT_EQ(read.has_input(), c.has_input) << c.source;
    EXPECT_EQ(client.play_rate, c.sets_play_rate ? 20000 : -1) << c.source;
  }
}

TEST_F(ReadStageTest, FileRoundsEndWithCode7AndStateStopped) {
  factory.script = {{{data_packet(1, 0), data_packet(1, 1, true)}, kInputOk}, {{data_packet(2, 0)}, kInputOk}};
  make_stage(kZelvSourceFile, false);
  EXPECT_EQ(stage->get_state(), STATE_INIT);
  EXPECT_EQ(stage->read_loop(), 0);
  EXPECT_EQ(stage->get_state(), STATE_STOPPED);
  EXPECT_EQ(factory.created->reads(), 3u);  // two rounds, then -3
  EXPECT_EQ(drain(client).size(), 3u);
  EXPECT_EQ(client.stats_first[kStatsRead].load(), 3u);
  const auto messages = client.messages_copy();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].level, 6);
  EXPECT_EQ(messages[0].code, 7);
  EXPECT_EQ(messages[0].text, "fake reach file end");
  // Stop after the end returns at once.
  stage->stop();
  EXPECT_EQ(stage->get_state(), STATE_STOPPED);
  stage->reset_state();
  EXPECT_EQ(stage->get_state(), STATE_INIT);
}

// A round that cannot be opened or whose data is corrupt: a few spaced attempts, then "cannot read" (level 1,
// code 3) and the stopped state, never "reach file end".
TEST_F(ReadStageTest, FailedRoundsAreRetriedAFewTimesThenReported) {
  for (const int failure : {kInputCannotOpen, kInputFailed}) {
    SCOPED_TRACE(failure);
    FakeClient failing_client;
    FakeInputFactory failing_factory;
    for (int i = 0; i < 10; ++i) failing_factory.script.push_back({{}, failure});
    StageClientRead failing(&failing_client, nullptr, make_param(kZelvSourceFile), failing_factory.get());
    EXPECT_EQ(failing.read_loop(), failure);
    EXPECT_EQ(failing.get_state(), STATE_STOPPED);
    FakeInput* input = failing_factory.created;
    ASSERT_EQ(input->reads(), static_cast<size_t>(1 + StageClientRead::kRoundRetries));
    for (size_t i = 1; i < input->read_times.size(); ++i) {
      EXPECT_GE(input->read_times[i] - input->read_times[i - 1], StageClientRead::kRoundRetryInterval);
    }
    const auto messages = failing_client.messages_copy();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].level, 1);
    EXPECT_EQ(messages[0].code, 3);
    EXPECT_EQ(messages[0].text, "cannot read from lidar fake");
    failing.reset_state();
  }
}

// The last round played failed: the replay has not reached its end, so the application hears code 3, not 7. A
// round that plays after failed ones starts the count of failures in a row again.
TEST_F(ReadStageTest, AFailedRoundIsReportedAsAFailureNotAsTheEnd) {
  factory.script = {{{data_packet(1, 0)}, kInputFailed},
                    {{data_packet(2, 0)}, kInputOk},
                    {{}, kInputCannotOpen},
                    {{}, kInputFailed},
                    {{data_packet(3, 0)}, kInputFailed}};
  make_stage(kZelvSourcePcap, false);
  EXPECT_EQ(stage->read_loop(), kInputFailed);
  EXPECT_EQ(stage->get_state(), STATE_STOPPED);
  EXPECT_EQ(factory.created->reads(), 6u) << "all five rounds, then the end of the rounds";
  EXPECT_EQ(drain(client).size(), 3u);
  const auto messages = client.messages_copy();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].level, 1);
  EXPECT_EQ(messages[0].code, 3);
  stage->reset_state();
}

// An endless replay of a file with nothing to play (empty, or every datagram skipped) waits after each such
// round instead of spinning through rounds and their log lines; a stop ends the wait.
TEST_F(ReadStageTest, AnEndlessReplayWaitsAfterARoundWithNothingToPlay) {
  factory.script = {{{}, kInputOk}, {{data_packet(1, 0)}, kInputOk}, {{}, kInputOk}};
  ZelvInputParam endless = make_param(kZelvSourceFile);
  endless.play_round = -1;
  stage = std::make_unique<StageClientRead>(&client, nullptr, endless, factory.get());
  EXPECT_EQ(stage->read_loop(), 0);
  const auto times = factory.created->read_times;
  ASSERT_EQ(times.size(), 4u);  // three rounds, then the end of the script
  EXPECT_GE(times[1] - times[0], StageClientRead::kEmptyRoundInterval);
  EXPECT_GE(times[3] - times[2], StageClientRead::kEmptyRoundInterval);
  EXPECT_EQ(drain(client).size(), 1u);
  stage->reset_state();

  FakeClient idle_client;
  FakeInputFactory idle_factory;
  for (int i = 0; i < 10; ++i) idle_factory.script.push_back({{}, kInputOk});
  StageClientRead idle(&idle_client, nullptr, endless, idle_factory.get());
  std::thread reader([&] { idle.read_loop(); });
  EXPECT_TRUE(test_support::WaitUntil([&] { return idle_factory.created->reads() > 0; }));
  idle.stop();
  reader.join();
  EXPECT_LE(idle_factory.created->reads(), 2u);
  idle.reset_state();
}

// A capture that could not be opened once and then played lost nothing: the replay ends as played (code 7).
TEST_F(ReadStageTest, AnOpenThatSucceedsOnItsRetryEndsTheReplayAsPlayed) {
  factory.script = {{{}, kInputCannotOpen}, {{data_packet(1, 0)}, kInputOk}};
  make_stage(kZelvSourcePcap, false);
  EXPECT_EQ(stage->read_loop(), 0);
  EXPECT_EQ(drain(client).size(), 1u);
  const auto messages = client.messages_copy();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].code, 7);
  stage->reset_state();
}

TEST_F(ReadStageTest, OpenRetriesEndEarlyOnStop) {
  for (int i = 0; i < 10; ++i) factory.script.push_back({{}, kInputCannotOpen});
  make_stage(kZelvSourcePcap, false);
  std::thread reader([&] { stage->read_loop(); });
  EXPECT_TRUE(test_support::WaitUntil([&] { return factory.created->reads() > 0; }));
  stage->stop();
  reader.join();
  EXPECT_EQ(stage->get_state(), STATE_STOPPED);
  EXPECT_LE(factory.created->reads(), 2u);
  stage->reset_state();
}

TEST_F(ReadStageTest, FailedLiveReadReportsCode3) {
  factory.script = {{{}, kInputFailed}};
  make_stage(kZelvSourceTcp, false);
  // A TCP read runs until stopped; here the input fails once stop ends its wait.
  std::thread reader([&] { EXPECT_EQ(stage->read_loop(), kInputFailed); });
  EXPECT_TRUE(test_support::WaitUntil([&] { return factory.created->reads() > 0; }));
  stage->stop();
  reader.join();
  const auto messages = client.messages_copy();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].code, 3);
  stage->reset_state();
}

TEST_F(ReadStageTest, FailureCallbackSendsCode3) {
  make_stage(kZelvSourceUdp, false);
  factory.created->failure_callback();
  const auto messages = client.messages_copy();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].level, 1);
  EXPECT_EQ(messages[0].code, 3);
}

TEST_F(ReadStageTest, StopBeforeTheReadJobBeginsWaitsForIt) {
  factory.script = {{{data_packet(1, 0)}, kInputOk}};
  make_stage(kZelvSourceUdp, false);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    stage->stop();
    stopped.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(stopped.load());  // still waiting for the read job
  EXPECT_EQ(stage->read_loop(), 0);
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(stage->get_state(), STATE_STOPPED);
  drain(client);
  stage->reset_state();
}

TEST_F(ReadStageTest, WithoutCorrectionEveryDataPacketGoesStraightOn) {
  make_stage(kZelvSourcePcap, false);
  for (uint16_t sub : {0, 2, 1, 3}) feed(data_packet(5, sub));
  using P = std::pair<uint64_t, uint16_t>;
  EXPECT_EQ(drain(client), (std::vector<P>{{5, 0}, {5, 2}, {5, 1}, {5, 3}}));
}

struct MisorderCase {
  const char* name;
  std::vector<std::pair<uint64_t, uint16_t>> sent;     // (idx, sub_idx); sub 99 marks the frame's last packet
  std::vector<std::pair<uint64_t, uint16_t>> expected;  // in delivery order
  size_t held_after;
};

class MisorderTest : public ReadStageTest, public ::testing::WithParamInterface<MisorderCase> {};

TEST_P(MisorderTest, DeliversInOrder) {
  make_stage(kZelvSourcePcap, true);
  ASSERT_EQ(factory.created->misorder_correct.load(), 1u);
  LogLines log;
  for (const auto& [idx, sub] : GetParam().sent) feed(data_packet(idx, sub == 99 ? 1 : sub, sub == 99));
  EXPECT_EQ(stage->held_count(), GetParam().held_after);
  std::vector<std::pair<uint64_t, uint16_t>> expected = GetParam().expected;
  EXPECT_EQ(drain(client), expected);
  stage->discard_held();
}

using P = std::pair<uint64_t, uint16_t>;
INSTANTIATE_TEST_SUITE_P(
    Cases, MisorderTest,
    ::testing::Values(
        MisorderCase{"swapped", {{5, 0}, {5, 2}, {5, 1}, {5, 3}}, {{5, 0}, {5, 1}, {5, 2}, {5, 3}}, 0},
        // frame 5 ends with sub 1 (marked last), frame 6 begins; a frame-4 packet arrives late and is dropped
        MisorderCase{"late", {{5, 0}, {5, 99}, {6, 0}, {4, 7}, {6, 1}}, {{5, 0}, {5, 1}, {6, 0}, {6, 1}}, 0},
        MisorderCase{"early frame held", {{5, 0}, {6, 0}, {5, 99}}, {{5, 0}, {5, 1}, {6, 0}}, 0},
        // sub 1 lost: 2..11 wait; the eleventh held packet forces 2 out and the rest follow in order
        MisorderCase{"lost sub-frame",
                     {{5, 0}, {5, 2}, {5, 3}, {5, 4}, {5, 5}, {5, 6}, {5, 7}, {5, 8}, {5, 9}, {5, 10}, {5, 11}, {5, 12}},
                     {{5, 0}, {5, 2}, {5, 3}, {5, 4}, {5, 5}, {5, 6}, {5, 7}, {5, 8}, {5, 9}, {5, 10}, {5, 11}, {5, 12}},
                     0},
        MisorderCase{"ten held",
                     {{5, 0}, {5, 2}, {5, 3}, {5, 4}, {5, 5}, {5, 6}, {5, 7}, {5, 8}, {5, 9}, {5, 10}, {5, 11}},
                     {{5, 0}},
                     10}),
    [](const ::testing::TestParamInfo<MisorderCase>& info) {
      std::string name = info.param.name;
      for (char& c : name) c = (c == ' ' || c == '-') ? '_' : c;
      return name;
    });

TEST_F(ReadStageTest, LateOrRepeatedPacketIsDroppedWithAWarning) {
  make_stage(kZelvSourcePcap, true);
  LogLines log;
  feed(data_packet(5, 0));
  feed(data_packet(5, 1));
  feed(data_packet(4, 3));
  EXPECT_EQ(log.count("unexpected ZelvDataPacket idx: 4 | sub-idx: 3 "), 1u);
  EXPECT_EQ(drain(client).size(), 2u);
  // The dropped one and what is still held when reading ends count as late in the ledger.
  feed(data_packet(5, 3));
  EXPECT_EQ(stage->held_count(), 1u);
  stage->discard_held();
  EXPECT_EQ(client.ledger().count(InputOutcome::kLate), 2u);
}

TEST_F(ReadStageTest, DiscontinuityAcceptsAnyIndexAndIsClearedByIt) {
  make_stage(kZelvSourcePcap, true);
  feed(data_packet(9, 4));
  EXPECT_FALSE(factory.created->discontinuity.load());
  feed(data_packet(1, 0));  // before the expectation: dropped
  factory.created->discontinuity.store(true);
  feed(data_packet(1, 0));  // after a restart: accepted
  using P = std::pair<uint64_t, uint16_t>;
  EXPECT_EQ(drain(client), (std::vector<P>{{9, 4}, {1, 0}}));
}

TEST_F(ReadStageTest, NegativeStartTimeIsRewrittenAndResealed) {
  make_stage(kZelvSourcePcap, true);
  feed(data_packet(5, 0, false, -5.25));
  auto jobs = client.take_deliver_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  auto* packet = reinterpret_cast<ZelvDataPacket*>(jobs[0]);
  EXPECT_DOUBLE_EQ(packet->common.start_time_us, 4294967291.25);  // 0.25 + (u32)(-5)
  EXPECT_TRUE(ZelvDataPacketUtils::check_checksum(packet));
  EXPECT_TRUE(ZelvDataPacketUtils::check_data_packet(packet, kMaxPacketSize));
  client.free_buffer(jobs[0]);
}

TEST_F(ReadStageTest, ReadLoopStartDiscardsHeldPacketsAndSetsDiscontinuity) {
  factory.script = {{{}, kInputOk}};
  make_stage(kZelvSourcePcap, true);
  feed(data_packet(5, 0));
  feed(data_packet(5, 3));  // held
  ASSERT_EQ(stage->held_count(), 1u);
  factory.created->discontinuity.store(false);
  stage->read_loop();
  EXPECT_EQ(stage->held_count(), 0u);
  EXPECT_EQ(drain(client).size(), 1u);
  stage->reset_state();
}

TEST_F(ReadStageTest, MessagePacketsBypassTheCorrection) {
  make_stage(kZelvSourceUdp, true);
  feed(data_packet(5, 0));
  feed(test_packets::make_message_packet(6, 12, "hello"));
  feed(data_packet(5, 3));  // held
  EXPECT_EQ(drain(client).size(), 2u);
  EXPECT_EQ(stage->held_count(), 1u);
  stage->discard_held();
}

int g_read_recorder_calls = 0;
int32_t read_recorder(int32_t, void*, int32_t, const char*, int32_t) {
  ++g_read_recorder_calls;
  return 0;
}

TEST_F(ReadStageTest, RecorderSeesEveryPacketOnce) {
  g_read_recorder_calls = 0;
  client.set_recorder(&read_recorder);
  make_stage(kZelvSourcePcap, true);
  for (uint16_t sub : {0, 2, 1}) feed(data_packet(5, sub));
  EXPECT_EQ(g_read_recorder_calls, 3);
  drain(client);
}

}  // namespace
}  // namespace zelvar::stage_test
