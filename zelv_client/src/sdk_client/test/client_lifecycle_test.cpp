// ZelvLidarClient itself: construction per source, start and stop with a fake input, CPU affinity of the
// workers, the pipeline services, and the aborts for misuse.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sched.h>
#include <unistd.h>

#include <string>

#include "client_api_test_support.h"
#include "client_fakes.h"
#include "test_support/wait_until.h"
#include "zelv_lidar_client.h"
#include "zelv_lidar_sim/lidar_sim.h"
#include "zelv_test_packets/packet_builder.h"
#include "zelv_utils/log.h"

namespace zelvar {
namespace {

using client_test::idle_input_factory;
using client_test::LogLines;

// Builds clients whose input is an IdleInput, which blocks until it is stopped and reads nothing,
// so the client's own behaviour shows without a device or a replay file. That is why the
// /nonexistent paths and the capture made here are enough. The tests follow one life cycle:
// construction leaves a client in STATE_INIT, start() builds a pipeline with its workers, and
// stop() removes both and allows another start(). A started client has to be stopped before it is
// destroyed. The last test runs each misuse in a child process, because it ends in an abort.
ZelvInputParam pcap_param(const char* address) {
  ZelvInputParam param;
  param.source = kZelvSourcePcap;
  param.set_lidar_ip(address);
  param.set_file_name("/nonexistent/capture.pcap");
  param.play_rate = 20000;
  return param;
}

TEST(ClientLifecycleTest, EachConstructorMakesItsSource) {
  // All four clients live at once, so their handles can be compared below. The braced ports and
  // uint64_t{77} give each constructor exact argument types instead of plain int.
  ZelvLidarClient tcp("tcp", "127.0.41.30", uint16_t{8001}, true, uint16_t{0}, idle_input_factory());
  ZelvLidarClient udp("udp", "127.0.41.30", uint16_t{8001}, false, uint16_t{9000}, idle_input_factory());
  ZelvLidarClient file("file", "/nonexistent/scan.zelv_pc", 5, 2, uint64_t{77}, idle_input_factory());
  ZelvLidarClient capture("capture", pcap_param("127.0.41.31"), idle_input_factory());

  EXPECT_EQ(tcp.source(), kZelvSourceTcp);
  EXPECT_EQ(udp.source(), kZelvSourceUdp);
  EXPECT_EQ(file.source(), kZelvSourceFile);
  EXPECT_EQ(capture.source(), kZelvSourcePcap);
  // Both live kinds talk to the LiDAR; replays do not.
  EXPECT_NE(tcp.command_channel(), nullptr);
  EXPECT_NE(udp.command_channel(), nullptr);
  EXPECT_EQ(file.command_channel(), nullptr);
  EXPECT_EQ(capture.command_channel(), nullptr);
  EXPECT_EQ(udp.command_port(), 8001);
  EXPECT_EQ(file.file_name(), "/nonexistent/scan.zelv_pc");
  // Replay rates: file 5 MB/s, capture 20000 = twice real time.
  EXPECT_EQ(file.play_rate_mbps(), 5);
  EXPECT_EQ(capture.play_rate_mbps(), 0);
  EXPECT_EQ(capture.play_rate_x(), 2.0);
  EXPECT_EQ(capture.lidar_ip_address(), htonl(0x7F00291F));
  // Handles in construction order.
  EXPECT_EQ(udp.get_handle(), tcp.get_handle() + 1);
  EXPECT_EQ(capture.get_handle(), tcp.get_handle() + 3);
  for (ZelvLidarClient* c : {&tcp, &udp, &file, &capture}) {
    EXPECT_EQ(c->get_state(), STATE_INIT);
    EXPECT_FALSE(c->is_running());
    // Each client has its own pool of 700 * 65536 = 45,875,200 bytes.
    EXPECT_EQ(c->packet_pool().get_unit_count(), 700u);
    EXPECT_EQ(c->packet_pool().get_unit_size(), 65536u);
    EXPECT_EQ(c->stored_faults_save_raw(), "0x0");
  }
}

TEST(ClientLifecycleTest, StartStopAndStartAgain) {
  ZelvLidarClient client("cycle", "/nonexistent/scan.zelv_pc", 0, -1, uint64_t{0}, idle_input_factory());
  LogLines log;
  // Stopping a client that was not started just logs, and must leave it fit for the starts below.
  client.stop();
  EXPECT_TRUE(log.contains("cycle not started"));
  for (int run = 0; run < 3; ++run) {
    EXPECT_EQ(client.start(), 0);
    EXPECT_TRUE(client.is_running());
    EXPECT_TRUE(client.last_stage_is_up());
    EXPECT_NE(client.pipeline(), nullptr);
    client.stop();
    EXPECT_FALSE(client.is_running());
    EXPECT_EQ(client.get_state(), STATE_INIT);
    EXPECT_EQ(client.pipeline(), nullptr);
  }
  // The early stop() must not count here: its line reads "cycle not started", which holds neither
  // of the two texts.
  EXPECT_EQ(log.count("cycle started"), 3u);
  EXPECT_EQ(log.count("cycle stopped"), 3u);
  EXPECT_TRUE(log.contains("cycle LIDAR SDK version is 3.0.10.20231012115743"));
  EXPECT_TRUE(log.contains("cycle final cleanup done"));
  // Every pool unit came back.
  EXPECT_EQ(client.packet_pool().get_manager().get_free_count(), 700u);
}

// IdleInput::read() loops until its running flag falls, so a stop lost between start() and the
// first read would leave the worker looping. Twenty rounds give that race repeated chances to
// show.
TEST(ClientLifecycleTest, StopRightAfterStartStopsEvenBeforeTheReadJobBegins) {
  ZelvLidarClient client("quick", "/nonexistent/scan.zelv_pc", 0, -1, uint64_t{0}, idle_input_factory());
  for (int run = 0; run < 20; ++run) {
    client.start();
    client.stop();
    ASSERT_FALSE(client.is_running());
    ASSERT_EQ(client.get_state(), STATE_INIT);
  }
}

// The kernel's CPU set of a thread, as a count of CPUs.
int cpu_count_of(int tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call takes a thread id, so it reports one worker and not the whole process. The -1 on
  // failure equals no expected count, so a polling caller simply tries again.
  if (sched_getaffinity(tid, sizeof(set), &set) != 0) return -1;
  return CPU_COUNT(&set);
}

TEST(ClientLifecycleTest, CpuSetBindsEveryWorkerOrOnlyTheReadWorker) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  // With one CPU a bound and an unbound thread would both count 1.
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "needs two CPUs to tell a bound thread apart";
  // The first CPU this process may use need not be CPU 0, for example under a restricted CPU set.
  // The search ends because at least two bits are set.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);

  ZelvLidarClient client("cpus", "/nonexistent/scan.zelv_pc", 0, -1, uint64_t{0}, idle_input_factory());
  // The second round reuses the client, so it also shows that binding every worker does not linger
  // once the read-only choice is made.
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only);
    ASSERT_EQ(client.set_cpu_affinity(sizeof(one), &one, read_only), 0);
    client.start();  // takes effect at this start
    ClientPipeline* pipeline = client.pipeline();
    ASSERT_NE(pipeline, nullptr);
    // Each worker binds itself once its thread runs, which may be after start() returned.
    const auto cpus_of = [&](WorkerPoolId id) { return cpu_count_of(pipeline->pool(id)->get_worker_tid()); };
    // With 8 CPUs the read, deliver and deliver2 workers count 1, 1, 1 in the first round and 1,
    // 8, 8 in the second, where unbound threads keep the mask inherited from this one.
    const int others = read_only ? CPU_COUNT(&all) : 1;
    EXPECT_TRUE(test_support::WaitUntil([&] {
      return cpus_of(WorkerPoolId::kRead) == 1 && cpus_of(WorkerPoolId::kDeliver) == others &&
             cpus_of(WorkerPoolId::kDeliver2) == others;
    }));
    // The wait above yields a single bool; these checks name the worker whose count is wrong.
    EXPECT_EQ(cpus_of(WorkerPoolId::kRead), 1);
    EXPECT_EQ(cpus_of(WorkerPoolId::kDeliver), others);
    EXPECT_EQ(cpus_of(WorkerPoolId::kDeliver2), others);
    client.stop();
  }
}

TEST(ClientLifecycleTest, PipelineServices) {
  ZelvLidarClient client("svc", "/nonexistent/scan.zelv_pc", 0, -1, uint64_t{0}, idle_input_factory());
  // 65536 is exactly one pool unit and the largest size allowed; one byte more aborts, as the
  // death test shows. The pool works without start().
  void* buffer = client.alloc_buffer(65536);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(client.packet_pool().get_manager().get_free_count(), 699u);
  client.free_buffer(buffer);
  EXPECT_EQ(client.packet_pool().get_manager().get_free_count(), 700u);

  // Without a checker a frame end is marked 1799 over the code and fault-status bytes; other packets pass.
  test_packets::HeaderSpec header;
  header.last_sub_frame = true;
  auto last = test_packets::make_data_packet(kZelvItemTypeXyz, 1, header);
  auto middle = test_packets::make_data_packet(kZelvItemTypeXyz, 1);
  GalvoCheckResult result{};
  EXPECT_EQ(client.check_galvo_mirror(test_packets::as_data(middle), &result), 0);
  EXPECT_EQ(client.check_galvo_mirror(test_packets::as_data(last), &result), 1);
  // 1799 is 0x0707, that is 7 + 7 * 256, so the code and the fault status both hold 7.
  EXPECT_EQ(result.code | (result.fault_status << 8), 1799);
  EXPECT_EQ(client.feed_max_distance(test_packets::as_data(last)), -1);
  EXPECT_EQ(client.process_max_distance_message("x", nullptr), -1);
  EXPECT_FALSE(client.has_galvo_mirror_checker());
  EXPECT_EQ(client.get_ring_id_converter(), nullptr);
  client.update_ring_id();  // nothing to update

  // Replay fault commands have nowhere to go.
  EXPECT_EQ(client.set_galvo_mirror_fault(), -1);
  EXPECT_EQ(client.clear_misalignment_time(), -1);
  // Unlike the two fault commands above, this query counts as a success when there is no command
  // channel.
  EXPECT_EQ(client.query_remote_info(), 0);

  // Messages to the application are counted.
  static std::atomic<int> g_messages{0};
  // The callback is a plain C function pointer, so the lambda can capture nothing and its counter
  // has to be static.
  client.set_callbacks([](int32_t, void*, uint32_t, int32_t, int32_t, const char*) { g_messages.fetch_add(1); },
                       nullptr, nullptr, nullptr, nullptr);
  client.do_message_callback(kLogInfo, 42, "hello %d", 1);
  EXPECT_EQ(client.message_callback_count(), 1u);
  EXPECT_EQ(g_messages.load(), 1);
}

class ClientDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary afresh for each death check instead of continuing in
  // a forked copy, which matters because clients start threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ClientDeathTest, MisuseEndsTheProcess) {
  // The client is destroyed at the end of the block while still running, and its destructor
  // aborts.
  EXPECT_DEATH(
      {
        ZelvLidarClient client("running", "/nonexistent/scan.zelv_pc", 0, -1, uint64_t{0}, idle_input_factory());
        client.start();
      },
      "condition check failed: \\(!still_up\\)(.|\n)*forgot to call lidar stop\\?");
  EXPECT_DEATH(
      {
        ZelvInputParam param;
        param.source = kZelvSourceUdp;
        ZelvLidarClient client("record", param, idle_input_factory());
      },
      "needs a command port");
  EXPECT_DEATH(
      {
        ZelvLidarClient client("big", "/nonexistent/scan.zelv_pc", 0, 0, uint64_t{0}, idle_input_factory());
        client.alloc_buffer(65537);
      },
      "\\(size <= kMaxPacketSize\\)(.|\n)*65537 too big");
  // The statistics do not exist on a client that was not started, so updating them fails the
  // check.
  EXPECT_DEATH(
      {
        ZelvLidarClient client("stats", "/nonexistent/scan.zelv_pc", 0, 0, uint64_t{0}, idle_input_factory());
        client.update_client_stats(kStatsRead, 1, 100);
      },
      "\\(client_stats_\\)(.|\n)*client_stats");
  EXPECT_DEATH(
      {
        ZelvLidarClient client("print", "/nonexistent/scan.zelv_pc", 0, 0, uint64_t{0}, idle_input_factory());
        client.print_stats();
      },
      "last_stage is not up");
  // The pointer is valid here; the size of 0 alone is refused.
  EXPECT_DEATH(
      {
        ZelvLidarClient client("cpus", "/nonexistent/scan.zelv_pc", 0, 0, uint64_t{0}, idle_input_factory());
        cpu_set_t set;
        CPU_ZERO(&set);
        client.set_cpu_affinity(0, &set, false);
      },
      "invalid calling parameter");
  EXPECT_DEATH(
      {
        ZelvLidarClient client("rate", "/nonexistent/scan.zelv_pc", -1, 0, uint64_t{0}, idle_input_factory());
      },
      "Invalid play rate entered -1");
}

}  // namespace
}  // namespace zelvar
