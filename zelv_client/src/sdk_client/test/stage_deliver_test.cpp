// Delivering stages driven job by job with a fake client: routing by magic and type, message codes, status
// stamping, drop lines, conversion, the null-callback and null-buffer cases and the fault-check hand-over.
#include <gtest/gtest.h>

#include <cstring>

#include "stage_client_deliver.h"
#include "stage_fakes.h"
#include "zelvar/zelv_packet_utils.h"

namespace zelvar::stage_test {
namespace {

// Feeds hand-built packets to the two delivering stages by calling process_job directly, so the
// stage code runs on the calling thread. A packet is copied into a pool unit, the stage routes it
// by magic and type, and the outcome is read from FakeClient's recorded callbacks, commands,
// queues and counters. Since no pipeline is attached, units meant for the second stage wait in the
// client until the test takes and frees them. A unit belongs to the stage once handed over, and 64
// free units at the end mean that none was lost.
Bytes sphere_packet(uint32_t type, uint64_t idx = 1, bool last = false) {
  test_packets::HeaderSpec header;
  header.idx = idx;
  header.last_sub_frame = last;
  return test_packets::make_frame(type, idx, 1, 4, header)[0];
}

// The three points keep their default values. scan_half matters to the galvo check, which sees
// just the packets that have it set, and last marks the packet that ends a frame.
Bytes xyz_packet(bool scan_half, bool last = false) {
  test_packets::HeaderSpec header;
  header.scan_half = scan_half;
  header.last_sub_frame = last;
  std::vector<test_packets::XyzSpec> points(3);
  return test_packets::make_xyz_packet(kZelvItemTypeXyz, points, header);
}

class DeliverTest : public ::testing::Test {
 protected:
  void SetUp() override { stage = std::make_unique<StageClientDeliver>(&client); }
  void TearDown() override {
    // Units still queued for the second stage belong to the test, so they are returned before the
    // count. After that a full pool of 64 proves that the stage released each unit it did not pass
    // on.
    for (ZelvCommonHeader* job : client.take_deliver2_jobs()) client.free_buffer(job);
    stage.reset();
    EXPECT_EQ(client.free_units(), 64u) << "every pool unit is back";
  }
  // process_job takes over the unit, so the caller must not free it. Passing process as false
  // takes the drop path, as for a job that is discarded instead of handled.
  void run(const Bytes& bytes, bool process = true) {
    StageClientDeliver::process_job(client.make_unit(bytes), stage.get(), process);
  }

  FakeClient client;
  std::unique_ptr<StageClientDeliver> stage;
};

TEST_F(DeliverTest, ConfigurationKey) {
  EXPECT_TRUE(stage->deliver2_enabled());
  EXPECT_EQ(client.manager().set_config_key_value("LidarClient_StageClientDeliver/enable_stage_client_deliver2", "0",
                                                  false),
            0);
  EXPECT_NE(client.manager().set_config_key_value("LidarClient_StageClientDeliver/other", "0", false), 0);
  EXPECT_NE(client.manager().set_config_key_value("LidarClient_StageClientDeliver/enable_stage_client_deliver2",
                                                  "\"0\"", false),
            0);
  EXPECT_TRUE(stage->deliver2_enabled()) << "taken once, at creation";
}

TEST_F(DeliverTest, PointPacketGoesToTheSecondStageUnchanged) {
  const Bytes packet = sphere_packet(kZelvItemTypeEnSphereA, 3, true);
  run(packet);
  auto jobs = client.take_deliver2_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(0, std::memcmp(jobs[0], packet.data(), packet.size()));
  client.free_buffer(jobs[0]);
  EXPECT_EQ(stage->data(), 1u);
  EXPECT_EQ(stage->frames(), 1u);
  EXPECT_EQ(stage->points(), 16u);  // 4 blocks of 4 filled slots
  EXPECT_EQ(client.stats_first[kStatsData].load(), 1u);
  EXPECT_EQ(client.stats_second[kStatsData].load(), packet.size());
  EXPECT_EQ(client.stats_first[kStatsPoint].load(), 1u);
  EXPECT_EQ(client.stats_second[kStatsPoint].load(), 16u);
  EXPECT_TRUE(client.data_copy().empty()) << "the data callback runs on the second stage";
}

TEST_F(DeliverTest, InvalidPacketsAreReleasedWithAWarning) {
  LogLines log;
  Bytes short_data = test_packets::make_data_packet(kZelvItemTypeXyz, 0);
  ZelvCommonHeader* unit = client.make_unit(short_data);
  // One byte below the 70 that the warning names, so the packet is refused for its size although
  // its type is valid.
  unit->size = 69;
  StageClientDeliver::process_job(unit, stage.get(), true);
  Bytes bad_type = test_packets::make_data_packet(kZelvItemTypeXyz, 1);
  test_packets::as_data(bad_type)->type = 11;
  run(bad_type);
  Bytes long_status = test_packets::make_status_packet();
  ZelvCommonHeader* status_unit = client.make_unit(long_status);
  status_unit->size = 675;
  StageClientDeliver::process_job(status_unit, stage.get(), true);
  Bytes foreign = test_packets::make_status_packet();
  foreign[0] = 0x12;
  run(foreign);
  EXPECT_EQ(log.count("message size mismatch 69 70"), 1u);
  EXPECT_EQ(log.count("unknow data_packet type 11"), 1u);
  EXPECT_EQ(log.count("size mismatch 675 674"), 1u);
  EXPECT_EQ(log.count("bad message, size=674"), 1u);
  EXPECT_TRUE(client.take_deliver2_jobs().empty());
  EXPECT_TRUE(client.messages_copy().empty());
  EXPECT_EQ(stage->total(), 4u);
}

TEST_F(DeliverTest, MessageReachesTheCallbackFromRemote) {
  run(test_packets::make_message_packet(4, 12, "lidar says hi"));
  const auto messages = client.messages_copy();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].from_remote, 1u);
  EXPECT_EQ(messages[0].level, 4);
  EXPECT_EQ(messages[0].code, 12);
  EXPECT_EQ(messages[0].text, "lidar says hi");
  EXPECT_EQ(client.stats_first[kStatsMessage].load(), 1u);
  EXPECT_EQ(stage->message(), 1u);
}

TEST_F(DeliverTest, MessageTextIsTerminatedInsideItsItem) {
  Bytes packet = test_packets::make_message_packet(6, 12, "abcdef");
  packet[packet.size() - 1] = 'Z';  // the terminator overwritten: the stage terminates it again
  test_packets::reseal(packet);
  run(packet);
  const auto messages = client.messages_copy();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "abcdef");
}

TEST_F(DeliverTest, MessageCodes) {
  // The text goes to process_max_distance_message instead. No result is scripted, so that call
  // returns 0 and nothing further is reported.
  run(test_packets::make_message_packet(6, 10002, "10,5,1.0,0.5,30,40,7,1,2.0"));
  EXPECT_TRUE(client.messages_copy().empty()) << "10002 never reaches the application";
  ASSERT_EQ(client.max_distance_texts.size(), 1u);
  EXPECT_EQ(client.max_distance_texts[0], "10,5,1.0,0.5,30,40,7,1,2.0");

  // Codes 10 and 9 each trigger an action in the client, the ring id update and the reapplying of
  // stored settings, and are still forwarded to the application in order.
  run(test_packets::make_message_packet(6, 10, "ring"));
  EXPECT_EQ(client.ring_id_updates.load(), 1u);
  run(test_packets::make_message_packet(6, 9, "settings"));
  EXPECT_EQ(client.reapply_calls.load(), 1u);
  const auto messages = client.messages_copy();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].code, 10);
  EXPECT_EQ(messages[1].code, 9);
  EXPECT_EQ(messages[1].from_remote, 1u);
}

TEST_F(DeliverTest, MalformedMessagesAreRefused) {
  LogLines log;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
  } cases[] = {
      {"item_size 40", [](Bytes& p) { test_packets::as_data(p)->item_size = 40; }},
      {"two items", [](Bytes& p) { test_packets::as_data(p)->item_number = 2; }},
      {"size field", [](Bytes& p) { test_packets::as_data(p)->item<MessageItem>(0)->size += 1; }},
      {"packet size", [](Bytes& p) { test_packets::as_data(p)->common.size -= 1; }},
  };
  // Each case breaks one length relation in an otherwise valid packet: the item size, the item
  // count, the text item's own size field or the packet size. A fresh packet per round keeps the
  // cases apart, so four warnings mean four separate refusals.
  for (const Case& c : cases) {
    Bytes packet = test_packets::make_message_packet(6, 12, "text");
    c.change(packet);
    run(packet);
  }
  EXPECT_TRUE(client.messages_copy().empty());
  EXPECT_EQ(log.count("invalid message n="), 4u);
}

TEST_F(DeliverTest, StatusIsStampedAndResealed) {
  GalvoCheckResult result{};
  result.speed = 70.0;
  result.code = 1;
  result.fault_status = kGalvoFault;
  result.mean_angle = 4.25;
  stage->handle_galvo_result(result);
  // The word packs the speed into the low bits with two fields above it: 70 + 256 + 4096 = 4422.
  // The angle is stored in hundredths, so 4.25 becomes 425.
  EXPECT_EQ(stage->galvo_client_code(), 70 | (1 << 8) | (1 << 12));
  EXPECT_EQ(stage->galvo_client_angle(), 425);

  run(test_packets::make_status_packet());
  Bytes bad = test_packets::make_status_packet();
  bad[100] ^= 0xFF;  // checksum no longer matches
  run(bad);
  ASSERT_EQ(client.status_seen.size(), 2u);
  const auto* stamped = test_packets::as_status(client.status_seen[0].bytes);
  EXPECT_EQ(stamped->sensor_readings.galvo_client[0], 70 | (1 << 8) | (1 << 12));
  EXPECT_EQ(stamped->sensor_readings.galvo_client[1], 425);
  EXPECT_TRUE(ZelvDataPacketUtils::check_status_packet(stamped, kZelvStatusPacketSize));
  // The damaged packet still reaches the callback and the statistics, but without a stamp:
  // resealing it would hide the damage behind a valid checksum.
  const auto* unstamped = test_packets::as_status(client.status_seen[1].bytes);
  EXPECT_EQ(unstamped->sensor_readings.galvo_client[0], 0);
  EXPECT_EQ(client.stats_first[kStatsStatus].load(), 2u);
  EXPECT_EQ(client.stats_second[kStatsStatus].load(), 2u * 674u);
}

// All jobs arrive with process false. Lines appear for drops 1, 11 and 21, that is when the number
// of earlier drops is a multiple of 10, which keeps a long overload from flooding the log.
TEST_F(DeliverTest, DropLinesOnThe1st11thAnd21st) {
  LogLines log;
  for (int i = 0; i < 21; ++i) {
    run(xyz_packet(false), false);
    if (i == 1) {
      EXPECT_EQ(log.count("drop data in deliver stage."), 1u) << "the 2nd drop writes nothing";
    }
  }
  EXPECT_EQ(log.count("drop data in deliver stage."), 3u);
  EXPECT_EQ(log.count("StageClientDeliever: "), 3u);
  EXPECT_EQ(client.pool_stats_requests[static_cast<int>(WorkerPoolId::kDeliver)].load(), 1u);
  EXPECT_EQ(stage->total_dropped(), 21u);
  EXPECT_EQ(stage->data(), 0u);
}

// The server keeps the library's log at level 0, so an episode of drops must also reach its message callback.
TEST_F(DeliverTest, DropsAreReportedToTheApplicationOncePerEpisode) {
  // Counts the drop messages so far and checks the level and origin of each; from_remote 0 marks a
  // message made by the client itself.
  const auto drop_messages = [&] {
    std::size_t n = 0;
    for (const MessageSeen& m : client.messages_copy()) {
      if (m.code == kZelvMessageCodeDeliverDrops) {
        EXPECT_EQ(m.level, kZelvMessageLevelDeliverDrops);
        EXPECT_EQ(m.from_remote, 0u);
        ++n;
      }
    }
    return n;
  };
  const auto deliver = [&](uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      run(xyz_packet(false));
      for (ZelvCommonHeader* job : client.take_deliver2_jobs()) client.free_buffer(job);  // the pool has 64 units
    }
  };
  for (int i = 0; i < 5; ++i) run(xyz_packet(false), false);
  EXPECT_EQ(drop_messages(), 1u) << "one message for the whole episode";
  ASSERT_FALSE(client.messages_copy().empty());
  // The message goes out at the first drop of the episode, so it says 1 although five packets have
  // been dropped by now.
  EXPECT_EQ(client.messages_copy()[0].text, "deliver stage queue full: dropping packets (1 dropped so far)");
  EXPECT_EQ(client.ledger().count(InputOutcome::kQueueFull), 5u);

  // Fewer delivered packets than the quiet span between two drops: still the same episode.
  deliver(kZelvDeliverDropEpisodeQuiet - 1);
  run(xyz_packet(false), false);
  EXPECT_EQ(drop_messages(), 1u);
  // A quiet span ends the episode; the next drop opens another one with its own message.
  deliver(kZelvDeliverDropEpisodeQuiet);
  run(xyz_packet(false), false);
  EXPECT_EQ(drop_messages(), 2u);
  EXPECT_EQ(client.ledger().count(InputOutcome::kQueueFull), 7u);
  EXPECT_EQ(stage->total_dropped(), 7u);
}

TEST_F(DeliverTest, StatisticsAtThe10thFrame) {
  LogLines log;
  for (int i = 0; i < 10; ++i) {
    // Each packet has the last-sub-frame mark and so ends a frame; ten of them reach the
    // statistics output. Nothing is converted, which is why the conversion figures are all zero.
    run(xyz_packet(false, true));
    for (ZelvCommonHeader* job : client.take_deliver2_jobs()) client.free_buffer(job);
  }
  EXPECT_EQ(log.count("StageClientDeliever: convert_xyz mean/std/max/total=0.00ms/0.00/0.00/0 callback"), 1u);
  EXPECT_EQ(log.count("frames=10 points_2nd_return=0"), 1u);
  EXPECT_EQ(client.pool_stats_requests[static_cast<int>(WorkerPoolId::kDeliver)].load(), 1u);
}

TEST_F(DeliverTest, WithoutDataCallbackNothingIsDeliveredButCounted) {
  client.set_data_callback(nullptr);
  run(sphere_packet(kZelvItemTypeSphere));
  // The packet is released rather than queued, as the second stage would have no callback to run.
  // Counting happens all the same.
  EXPECT_TRUE(client.take_deliver2_jobs().empty());
  EXPECT_EQ(stage->data(), 1u);
  EXPECT_EQ(client.stats_first[kStatsData].load(), 1u);
}

TEST_F(DeliverTest, ForcedConversionQueuesACartesianPacket) {
  client.force_xyz = true;
  run(sphere_packet(kZelvItemTypeEnSphereA));
  auto jobs = client.take_deliver2_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  const auto* converted = reinterpret_cast<ZelvDataPacket*>(jobs[0]);
  EXPECT_EQ(converted->type, kZelvItemTypeEnXyzA);
  // The 4 blocks of 4 slots become 16 separate Cartesian items, and the result has to pass the
  // full packet check because it is handed on like a received packet.
  EXPECT_EQ(converted->item_number, 16u);
  EXPECT_TRUE(ZelvDataPacketUtils::check_data_packet(converted, kMaxPacketSize));
  client.free_buffer(jobs[0]);
  EXPECT_EQ(stage->convert_timing().count(), 1u);
  EXPECT_EQ(stage->callback_timing().count(), 1u);
  EXPECT_EQ(client.free_units(), 64u) << "the source packet was released by the deliver stage";
}

TEST_F(DeliverTest, ForcedConversionWithoutPoolBufferDropsThePacket) {
  LogLines log;
  client.force_xyz = true;
  // fail_alloc affects alloc_buffer but not make_unit, which takes its unit straight from the
  // pool, so the source packet exists and just the conversion lacks a buffer.
  client.fail_alloc = true;
  run(sphere_packet(kZelvItemTypeSphere));
  EXPECT_TRUE(client.take_deliver2_jobs().empty());
  EXPECT_EQ(stage->total_dropped(), 1u);
  EXPECT_EQ(log.count("no pool buffer for the converted data_packet"), 1u);
  EXPECT_EQ(stage->convert_timing().count(), 0u);
}

TEST_F(DeliverTest, FaultChecksAreFedTypeFourPackets) {
  client.galvo_checker = true;
  run(xyz_packet(true));
  run(xyz_packet(false));
  run(sphere_packet(kZelvItemTypeSphere));      // converted for the checks only
  run(sphere_packet(kZelvItemTypeEnSphereA));   // not fed
  // Of the four packets three are fed: both Cartesian ones, and the plain spherical one after
  // conversion to type 4. The EnSphereA packet is left out, yet all four are delivered.
  EXPECT_EQ(client.max_distance_fed_types, (std::vector<uint32_t>{4, 4, 4}));
  EXPECT_EQ(client.galvo_checked_types, (std::vector<uint32_t>{4})) << "only scan_half packets";
  auto jobs = client.take_deliver2_jobs();
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_EQ(reinterpret_cast<ZelvDataPacket*>(jobs[2])->type, kZelvItemTypeSphere) << "delivered unconverted";
  for (ZelvCommonHeader* job : jobs) client.free_buffer(job);
}

TEST_F(DeliverTest, GalvoFaultSendsCommandAndCode10001) {
  client.galvo_checker = true;
  GalvoCheckResult fault{};
  fault.frame = 42;
  fault.fault_status = kGalvoSevereFault;
  fault.speed = 70;
  client.galvo_results.push_back(fault);
  run(xyz_packet(true));
  EXPECT_TRUE(stage->galvo_fault_set());
  EXPECT_TRUE(stage->galvo_fault_severe());
  auto messages = client.messages_copy();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].code, 10001);
  EXPECT_EQ(messages[0].level, 2);
  EXPECT_EQ(messages[0].from_remote, 0u);
  EXPECT_EQ(messages[0].text.rfind("[Galvo Check] frame=42, code=0,count=0,ext_ref:(", 0), 0u);
  EXPECT_EQ(client.message_callback_count.load(), 1u);

  GalvoCheckResult normal{};
  // A normal result while a fault is set sends the clear command and resets both flags. No message
  // goes with it, since normal results are throttled.
  client.galvo_results.push_back(normal);
  run(xyz_packet(true));
  EXPECT_FALSE(stage->galvo_fault_set());
  EXPECT_FALSE(stage->galvo_fault_severe());
  EXPECT_EQ(client.commands_copy(), (std::vector<std::string>{"inner_fault=57", "clear_inner_fault=57"}));
  EXPECT_EQ(client.messages_copy().size(), 1u) << "a normal result is reported every 100th time only";
  for (ZelvCommonHeader* job : client.take_deliver2_jobs()) client.free_buffer(job);
}

TEST_F(DeliverTest, FailedGalvoCommandKeepsTheFlag) {
  LogLines log;
  client.command_result = -2;
  GalvoCheckResult fault{};
  fault.fault_status = kGalvoFault;
  stage->handle_galvo_result(fault);
  // The flag follows the success of the command: with -2 returned it stays false, as it was before
  // the fault.
  EXPECT_FALSE(stage->galvo_fault_set());
  EXPECT_EQ(log.count("set_galvo_mirror_fault failed, ret = -2"), 1u);
}

TEST_F(DeliverTest, NormalGalvoResultsAreReportedEvery100th) {
  GalvoCheckResult normal{};
  // 200 normal results give two messages, one per hundred, and at level 6 instead of the 2 used
  // for the severe fault.
  for (int i = 0; i < 200; ++i) stage->handle_galvo_result(normal);
  const auto messages = client.messages_copy();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].level, 6);
  EXPECT_EQ(messages[0].code, 10001);
}

TEST_F(DeliverTest, MaxDistanceResultsSendCommandsAndCode10002) {
  struct Case {
    uint32_t status;
    double mean_speed;
    std::vector<std::string> commands;
  } cases[] = {
      {kMaxDistanceFault, 10.0, {"inner_fault=58"}},
      {kMaxDistanceNormal, 10.0, {"clear_inner_fault=58", "heal_misalignment="}},
      {kMaxDistanceNormal, 25.0, {"clear_inner_fault=58", "heal_misalignment=", "set_misalignment=3"}},
      {kMaxDistanceInconclusive, 20.0, {"set_misalignment=3"}},
      {kMaxDistanceSlow, 5.0, {}},
  };
  // A fresh client and stage for each case keep commands and messages from adding up. A normal
  // result clears the fault and heals the misalignment, and at mean speed 25 also sets a
  // misalignment time of 3, which it does not at 10. The slow case sends no command but still
  // gives its message.
  for (const Case& c : cases) {
    FakeClient fresh;
    StageClientDeliver local(&fresh);
    MaxDistanceResult result{};
    result.status = c.status;
    result.mean_speed = c.mean_speed;
    result.latest_frame = 16;
    fresh.max_distance_results.push_back(result);
    // The remote text is swallowed; it makes the stage fetch the scripted result, and the one
    // message seen is the stage's own report with the same code 10002.
    StageClientDeliver::process_job(fresh.make_unit(test_packets::make_message_packet(6, 10002, "x")), &local, true);
    EXPECT_EQ(fresh.commands_copy(), c.commands) << c.status << " " << c.mean_speed;
    const auto messages = fresh.messages_copy();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].code, 10002);
    EXPECT_EQ(messages[0].level, 6);
    EXPECT_EQ(messages[0].text.rfind("latest_frame=16,status=" + std::to_string(c.status) + ",", 0), 0u);
  }
}

TEST_F(DeliverTest, FailedMaxDistanceCommandGivesMinusOne) {
  client.command_result = -1;
  MaxDistanceResult result{};
  result.status = kMaxDistanceFault;
  result.mean_speed = 30;
  EXPECT_EQ(stage->handle_max_distance_result(result), -1);
  // The failed command is the last one sent, and its failure is passed on as the return value.
  EXPECT_EQ(client.commands_copy(), (std::vector<std::string>{"inner_fault=58"}));
}

class DeliverOffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key must be set before the stage exists, because the stage reads it once at creation.
    // With no stage yet the call returns -2, but the value is kept and used when the stage is
    // created below.
    ASSERT_EQ(client.manager().set_config_key_value("LidarClient_StageClientDeliver/enable_stage_client_deliver2", "0",
                                                    true),
              -2);
    stage = std::make_unique<StageClientDeliver>(&client);
  }
  FakeClient client;
  std::unique_ptr<StageClientDeliver> stage;
};

TEST_F(DeliverOffTest, DataCallbackRunsHereWithTheConvertedPacket) {
  client.force_xyz = true;
  StageClientDeliver::process_job(client.make_unit(sphere_packet(kZelvItemTypeSphere)), stage.get(), true);
  const auto seen = client.data_copy();
  ASSERT_EQ(seen.size(), 1u);
  // With the second stage off, the callback runs inside process_job on the calling thread, and the
  // unit can be released as soon as it returns.
  EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
  EXPECT_EQ(test_packets::as_data(seen[0].bytes)->type, kZelvItemTypeXyz);
  EXPECT_TRUE(client.take_deliver2_jobs().empty());
  EXPECT_EQ(client.free_units(), 64u);
}

TEST_F(DeliverOffTest, UnconvertedPacketToTheCallback) {
  const Bytes packet = xyz_packet(false);
  StageClientDeliver::process_job(client.make_unit(packet), stage.get(), true);
  const auto seen = client.data_copy();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].bytes, packet);
  EXPECT_EQ(client.free_units(), 64u);
}

TEST(Deliver2Test, CallsTheDataCallbackAndReleases) {
  FakeClient client;
  StageClientDeliver2 stage(&client);
  const Bytes packet = xyz_packet(false);
  StageClientDeliver2::process_job(client.make_unit(packet), &stage, true);
  // A status packet does not belong in this stage: it counts towards the total of 2 but not as
  // data, does not reach the callback and is released.
  StageClientDeliver2::process_job(client.make_unit(test_packets::make_status_packet()), &stage, true);
  ASSERT_EQ(client.data_count(), 1u);
  EXPECT_EQ(client.data_copy()[0].bytes, packet);
  EXPECT_EQ(stage.data(), 1u);
  EXPECT_EQ(stage.total(), 2u);
  EXPECT_EQ(client.free_units(), 64u);
}

TEST(Deliver2Test, NullCallbackReleasesInsteadOfAborting) {
  FakeClient client;
  LogLines log;
  StageClientDeliver2 stage(&client);
  client.set_data_callback(nullptr);
  // The callback can be removed while packets are still queued, so the stage has to cope with
  // null: it logs, counts the case and returns the unit.
  StageClientDeliver2::process_job(client.make_unit(xyz_packet(false)), &stage, true);
  EXPECT_EQ(stage.no_callback(), 1u);
  EXPECT_EQ(stage.data(), 0u);
  EXPECT_EQ(log.count("data_packet_callback_ is NULL"), 1u);
  EXPECT_EQ(client.free_units(), 64u);
}

TEST(Deliver2Test, DropLines) {
  FakeClient client;
  LogLines log;
  StageClientDeliver2 stage(&client);
  for (int i = 0; i < 11; ++i) StageClientDeliver2::process_job(client.make_unit(xyz_packet(false)), &stage, false);
  EXPECT_EQ(log.count("drop data in deliver2 stage."), 2u);
  EXPECT_EQ(log.count("StageClientDeliever2: total=11 total_dropped=11data=0"), 1u);
  EXPECT_EQ(client.free_units(), 64u);
}

TEST(DeliverDeathTest, ShortPacketIsABrokenInvariant) {
  // The threadsafe style runs the death test in a freshly started process instead of a bare fork,
  // which matters for code that may use threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        FakeClient client;
        StageClientDeliver stage(&client);
        ZelvCommonHeader* unit = client.make_unit(test_packets::make_status_packet());
        unit->size = 25;
        StageClientDeliver::process_job(unit, &stage, true);
      },
      "condition check failed");
}

}  // namespace
}  // namespace zelvar::stage_test
