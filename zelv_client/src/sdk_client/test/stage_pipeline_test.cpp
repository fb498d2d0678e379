// The three stages on their real worker pools with a fake client and a scripted input: routing to the callbacks
// on the stage threads, back-pressure of live and replay sources, and every pool unit back at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client_pipeline.h"
#include "stage_fakes.h"
#include "test_support/wait_until.h"

namespace zelvar::stage_test {
namespace {

// Runs a whole pipeline per test: packets scripted in the input factory go through the read stage
// to the deliver stage, which calls back for messages and status, and on to deliver2, which calls
// back for data. The fixture wires client, read stage and pipeline together by raw pointers, so
// they have to be taken down in reverse order. Closing the client's data gate holds up the data
// callback, which fills the queues and makes dropping or waiting visible. The teardown checks that
// the read stage is back in its initial state and that all 700 units are free.
constexpr uint32_t kUnits = 700;

using test_support::WaitUntil;

// Numbers packets as frames of ten: i = 23 gives idx 3, sub_idx 3, and i = 29 closes frame 3 with
// last_sub_frame set. With n = 5 no packet is marked as last.
std::vector<Bytes> data_packets(size_t n) {
  std::vector<Bytes> packets;
  for (size_t i = 0; i < n; ++i) {
    test_packets::HeaderSpec header;
    header.idx = 1 + i / 10;
    header.sub_idx = static_cast<uint16_t>(i % 10);
    header.last_sub_frame = i % 10 == 9;
    packets.push_back(test_packets::make_data_packet(kZelvItemTypeXyz, 4, header));
  }
  return packets;
}

class PipelineTest : public ::testing::Test {
 protected:
  void build(uint32_t source, bool never_drop, std::vector<Bytes> packets) {
    // Filled before the read stage is built, because that constructor already creates the input
    // through the factory.
    factory.script = {{std::move(packets), kInputOk}};
    read = std::make_unique<StageClientRead>(&client, nullptr, make_param(source), factory.get());
    PipelineOptions options;
    options.deliver_never_drops = never_drop;
    pipeline = std::make_unique<ClientPipeline>(&client, read.get(), options);
    client.pipeline = pipeline.get();
  }
  void TearDown() override {
    // Comes first: a test that failed with the gate closed would leave the data callback blocked,
    // and stop could not finish while it is.
    client.data_gate.open();
    if (pipeline) pipeline->stop();
    // Cleared before the pipeline is destroyed so that the client holds no dangling pointer.
    client.pipeline = nullptr;
    pipeline.reset();
    EXPECT_EQ(read ? read->get_state() : STATE_INIT, STATE_INIT);
    read.reset();
    EXPECT_EQ(client.free_units(), kUnits) << "every pool unit is back";
  }
  uint64_t dropped() {
    // A data packet passes both stages and can be lost at either one, so both totals count.
    return pipeline->deliver_stage()->total_dropped() + pipeline->deliver2_stage()->total_dropped();
  }

  // Declared first and so destroyed last, since the read stage and the pipeline keep pointers to
  // it.
  FakeClient client{kUnits};
  FakeInputFactory factory;
  std::unique_ptr<StageClientRead> read;
  std::unique_ptr<ClientPipeline> pipeline;
};

TEST_F(PipelineTest, EveryKindReachesItsCallbackOnItsStageThread) {
  std::vector<Bytes> packets = data_packets(5);
  // Placed between data packets, so the order check below also covers data that had a message in
  // its midst.
  packets.insert(packets.begin() + 2, test_packets::make_message_packet(6, 12, "hello"));
  packets.push_back(test_packets::make_status_packet());
  build(kZelvSourceUdp, false, packets);
  bool hook_ran = false;
  pipeline->start([&] { hook_ran = true; });
  EXPECT_TRUE(hook_ran);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(client.mutex_);
    return client.data_seen.size() == 5 && client.messages.size() == 1 && client.status_seen.size() == 1;
  }));
  EXPECT_EQ(read->get_state(), STATE_READING);
  pipeline->stop();
  EXPECT_EQ(read->get_state(), STATE_INIT);
  const auto data = client.data_copy();
  const auto messages = client.messages_copy();
  EXPECT_NE(data[0].thread, std::this_thread::get_id());
  EXPECT_NE(data[0].thread, messages[0].thread) << "data on deliver2, messages on deliver";
  EXPECT_EQ(messages[0].thread, client.status_seen[0].thread);
  for (size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(test_packets::as_data(data[i].bytes)->sub_idx, i) << "order kept";
  }
  // Five data packets, one message and one status packet.
  EXPECT_EQ(client.stats_first[kStatsRead].load(), 7u);
  EXPECT_EQ(dropped(), 0u);
}

TEST_F(PipelineTest, LiveSourceDropsAbove400Queued) {
  constexpr size_t kSent = 700;
  client.keep_data_bytes = false;
  client.data_gate.close();
  build(kZelvSourceUdp, false, data_packets(kSent));
  pipeline->start();
  // The gate stays closed until the input has handed over everything; opened earlier, the queues
  // would drain during the sending and the bound of 602 would not hold.
  ASSERT_TRUE(WaitUntil([&] { return factory.created != nullptr && factory.created->handed_all.load(); }));
  client.data_gate.open();
  // Each packet ends up either delivered or dropped; with at most 602 delivered, at least 98 of
  // the 700 are dropped.
  ASSERT_TRUE(WaitUntil([&] { return client.data_count() + dropped() == kSent; }));
  EXPECT_GT(dropped(), 0u);
  EXPECT_LE(client.data_count(), 602u) << "400 queued + 1 + 200 queued + 1 in the callback";
  EXPECT_GT(client.pool_stats_requests[static_cast<int>(WorkerPoolId::kDeliver)].load(), 0u);
}

TEST_F(PipelineTest, FastReplayNeverDrops) {
  constexpr size_t kSent = 1000;
  client.keep_data_bytes = false;
  client.data_gate.close();
  build(kZelvSourceFile, true, data_packets(kSent));
  pipeline->start();
  // The reader waits for the deliver stage; nothing is lost while the callback is held up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(factory.created->handed_all.load());
  client.data_gate.open();
  ASSERT_TRUE(WaitUntil([&] { return client.data_count() == kSent; }));
  // The last data callback can run before the read loop has finished its rounds, so the end
  // message is looked for only once the state is stopped.
  ASSERT_TRUE(WaitUntil([&] { return read->get_state() == STATE_STOPPED; }));
  EXPECT_EQ(dropped(), 0u);
  EXPECT_EQ(pipeline->pool(WorkerPoolId::kDeliver)->dropped_job_total_(), 0u);
  const auto messages = client.messages_copy();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].code, 7);
}

TEST_F(PipelineTest, StopBeforeAnyPacketAndRestart) {
  build(kZelvSourceUdp, false, {});
  pipeline->start();
  pipeline->stop();
  EXPECT_EQ(read->get_state(), STATE_INIT);
  // The second pipeline is built around the same read stage, which works because stop left it in
  // STATE_INIT. This one is left running for the teardown to stop.
  client.pipeline = nullptr;
  pipeline.reset();
  PipelineOptions options;
  pipeline = std::make_unique<ClientPipeline>(&client, read.get(), options);
  client.pipeline = pipeline.get();
  pipeline->start();
  ASSERT_TRUE(WaitUntil([&] { return read->get_state() == STATE_READING; }));
}

TEST(PipelineBackPressure, NeverDropOnlyForAFastReplay) {
  // True for this combination alone; each line below changes one argument from it and gets false.
  EXPECT_TRUE(ClientPipeline::deliver_never_drops(false, 0, 0.0));
  EXPECT_FALSE(ClientPipeline::deliver_never_drops(true, 0, 0.0));
  EXPECT_FALSE(ClientPipeline::deliver_never_drops(false, 5, 0.0));
  EXPECT_FALSE(ClientPipeline::deliver_never_drops(false, 0, 2.0));
}

}  // namespace
}  // namespace zelvar::stage_test
