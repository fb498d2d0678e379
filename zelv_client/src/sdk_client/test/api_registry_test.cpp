// The public API's handle registry and fronts: handle numbers, results for handles that are not open, refused
// opens, stop-all and close-all, the version and log-level lines, and the aborts kept for callers' bugs.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "client_api_test_support.h"
#include "zelv_lidar_client.h"  // inspection of the client behind a handle
#include "zelv_utils/log.h"
#include "zelv_lidar_sim/capture_writer.h"
#include "zelv_test_packets/packet_builder.h"
#include "zelvar/zelv_lidar_api.h"

namespace zelvar {
namespace {

using client_test::CallbackRecorder;
using client_test::LogLines;
using test_support::ScratchDir;

// A stream file of two frames of type-1 packets.
std::string write_scan_file(const ScratchDir& dir, const std::string& name = "scan.zelv_pc") {
  std::vector<test_packets::Bytes> packets = test_packets::make_frame(kZelvItemTypeSphere, 1, 3, 2);
  for (auto& p : test_packets::make_frame(kZelvItemTypeSphere, 2, 3, 2)) packets.push_back(p);
  std::string error;
  const std::string path = dir.File(name);
  // ASSERT_TRUE needs a function returning void, so a failed write is only recorded here and the
  // path is returned all the same.
  EXPECT_TRUE(zelv_sim::write_stream_file(path, packets, &error)) << error;
  return path;
}

// Gives each test a scratch directory and leaves the process-wide registry empty afterwards. Tests
// may therefore return with clients still open or running, and the exact totals checked for
// stop-all and close-all hold whatever ran before.
class ApiRegistryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Stopping has to come first: closing a client that is not in STATE_INIT aborts the process,
    // which would take down the whole test run after one failed assertion.
    zelv_lidar_stop_all();
    zelv_lidar_close_all();
  }
  ScratchDir dir_;
};

TEST_F(ApiRegistryTest, FirstHandlesOfAProcessAreOneTwoThreeAndNeverReused) {
  // In the threadsafe style gtest runs the binary again for the child instead of just forking, so
  // handles opened by earlier tests do not exist there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string file = write_scan_file(dir_);
  // A child process has a fresh registry, so the absolute numbers are known there.
  EXPECT_EXIT(
      {
        const int h1 = zelv_lidar_open_file("a", file.c_str(), false, 0, 0, 0);
        const int h2 = zelv_lidar_open_file("b", file.c_str(), false, 0, 0, 0);
        const int closed = zelv_lidar_close(h1);
        const int h3 = zelv_lidar_open_file("c", file.c_str(), false, 0, 0, 0);
        const int again = zelv_lidar_close(h1);
        exit(h1 == 1 && h2 == 2 && closed == 0 && h3 == 3 && again == 1 ? 0 : 10 + h3);
      },
      ::testing::ExitedWithCode(0), "");
}

// Other tests in this process may have used up numbers, so handles are compared with each other
// and not with constants. If h1 is 5, h2 must be 6 and h3 must be 7, although 5 has been free
// since the close.
TEST_F(ApiRegistryTest, HandlesCountUpAcrossKindsAndClosedOnesStayClosed) {
  const std::string file = write_scan_file(dir_);
  const int h1 = zelv_lidar_open_file("a", file.c_str(), false, 0, 0, 0);
  ASSERT_GT(h1, 0);
  ZelvInputParam param;
  // zelv_lidar_open_pcap also takes a stream file when the record's source says so, and it draws
  // its handle from the same counter as zelv_lidar_open_file.
  param.source = kZelvSourceFile;
  ASSERT_TRUE(param.set_file_name(file));
  const int h2 = zelv_lidar_open_pcap("b", &param);
  EXPECT_EQ(h2, h1 + 1);
  EXPECT_NE(zelv_lidar_get_lidar(h1), nullptr);
  EXPECT_EQ(zelv_lidar_close(h1), 0);
  EXPECT_EQ(zelv_lidar_get_lidar(h1), nullptr);
  const int h3 = zelv_lidar_open_file("c", file.c_str(), false, 0, 0, 0);
  EXPECT_EQ(h3, h2 + 1);
  EXPECT_EQ(std::string(zelv_lidar_get_lidar(h3)->get_name()), "c");
}

TEST_F(ApiRegistryTest, DoubleCloseReturnsOneAndSaysSo) {
  const std::string file = write_scan_file(dir_);
  const int h = zelv_lidar_open_file("a", file.c_str(), false, 0, 0, 0);
  LogLines log;
  EXPECT_EQ(zelv_lidar_close(h), 0);
  EXPECT_TRUE(log.contains("remove lidar " + std::to_string(h)));
  // The second close is answered with 1 and a log line, not with an abort; only closing a running
  // client ends the process.
  EXPECT_EQ(zelv_lidar_close(h), 1);
  EXPECT_TRUE(log.contains("Cannot find lidar, invalid handle " + std::to_string(h) + ". Possible double-close?"));
}

// Every handle function on a handle that was never opened and on one that was closed.
TEST_F(ApiRegistryTest, HandlesThatAreNotOpenGetTheirFixedResults) {
  const std::string file = write_scan_file(dir_);
  const int closed = zelv_lidar_open_file("a", file.c_str(), false, 0, 0, 0);
  ASSERT_EQ(zelv_lidar_close(closed), 0);
  // One handle that was valid once, two that lie below the first number given out, and one far
  // above what the counter reaches in a test run.
  for (const int handle : {closed, 0, -1, 1000000}) {
    SCOPED_TRACE(handle);
    // The outputs start with recognisable values, so a function that writes before it has found
    // the client shows up in the checks at the end of the loop.
    int32_t a = 7, b = 7, c = 7;
    size_t t = 7;
    uint32_t u = 7;
    double d1 = 7, d2 = 7;
    char buf[16] = "untouched";
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(zelv_lidar_get_lidar(handle), nullptr);
    EXPECT_EQ(zelv_lidar_set_mode(handle, 3, &a, &b), 1);
    EXPECT_EQ(zelv_lidar_get_mode_status(handle, &a, &b, &c, &t), 1);
    EXPECT_EQ(zelv_lidar_get_attribute_string(handle, "frame_rate", buf, sizeof(buf)), 1);
    EXPECT_EQ(zelv_lidar_set_attribute_string(handle, "force_xyz_pointcloud", "1"), 1);
    EXPECT_EQ(zelv_lidar_get_value_a(handle, 1, &u), 1);
    EXPECT_EQ(zelv_lidar_get_value_b(handle, 1, &u), 1);
    EXPECT_EQ(zelv_lidar_set_value_a(handle, 1, 2), 1);
    EXPECT_EQ(zelv_lidar_set_value_b(handle, 1, 2), 1);
    // The answer for an unknown handle is not uniform: most calls return 1, but this one and the
    // three text getters for version, serial number and model return -1, and
    // zelv_lidar_get_ring_id returns 0. Callers depend on the difference, so keep each value as it
    // is.
    EXPECT_EQ(zelv_lidar_get_value_c(handle, 1, &u), -1);
    EXPECT_EQ(zelv_lidar_set_callbacks(handle, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(zelv_lidar_set_recorder_callback(handle, 1, nullptr, nullptr), 1);
    EXPECT_EQ(zelv_lidar_set_model_yaml(handle, "m", "y"), 1);
    EXPECT_EQ(zelv_lidar_set_config_name_value(handle, "LidarClient_StageClientRead/misorder_correct_enable", "1"),
              1);
    EXPECT_EQ(zelv_lidar_set_reflectance_mode(handle, 1), 1);
    EXPECT_EQ(zelv_lidar_set_return_mode(handle, 1), 1);
    EXPECT_EQ(zelv_lidar_set_roi(handle, 1, 1), 1);
    EXPECT_EQ(zelv_lidar_get_roi(handle, &d1, &d2), 1);
    EXPECT_EQ(zelv_lidar_set_cpu_affinity(handle, sizeof(set), &set, false), 1);
    EXPECT_EQ(zelv_lidar_get_fw_state(handle, &a, &b), 1);
    EXPECT_EQ(zelv_lidar_get_fw_version(handle, buf, sizeof(buf)), -1);
    EXPECT_EQ(zelv_lidar_get_sn(handle, buf, sizeof(buf)), -1);
    EXPECT_EQ(zelv_lidar_get_model(handle, buf, sizeof(buf)), -1);
    EXPECT_EQ(zelv_lidar_start(handle), 1);
    EXPECT_EQ(zelv_lidar_stop(handle), 1);
    EXPECT_EQ(zelv_lidar_close(handle), 1);
    EXPECT_EQ(zelv_lidar_get_ring_id(handle, 3, 0, 1, 1), 0);
    // Nothing was written anywhere.
    EXPECT_EQ(a, 7);
    EXPECT_EQ(t, 7u);
    EXPECT_EQ(d1, 7.0);
    EXPECT_STREQ(buf, "untouched");
  }
}

// The probe's handle and the last open enclose 23 refused opens: 16 live ones, four wrong sources,
// one capture address and two file names. The last handle must still be the probe's plus one, so a
// number may be taken only once an open can no longer fail.
TEST_F(ApiRegistryTest, OpenRefusesAddressesSourcesAndFilesWithoutUsingAHandle) {
  const std::string file = write_scan_file(dir_);
  const int before = zelv_lidar_open_file("probe", file.c_str(), false, 0, 0, 0);
  ASSERT_GT(before, 0);
  // Covers an added port, a part above 255, a host name, a trailing blank, too few parts, and
  // parts of four digits. The last two have leading zeros and would still be in range as numbers,
  // so the digit count itself must be checked.
  for (const char* address : {"127.0.0.1:8001", "300.1.2.3", "localhost", "127.0.0.1 ", "", "1.2.3",
                              "0127.000.000.001", "127.000.000.0011"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(zelv_lidar_open_live("bad", address, 8001, kZelvProtocolPcsUdp, 8010), -1);
    EXPECT_EQ(zelv_lidar_open_live("bad", address, 8001, kZelvProtocolPcsTcp, 0), -1);
  }
  // The address set below is well formed, so it cannot be the reason for the refusal. The TCP and
  // UDP sources are real ones, but they belong to zelv_lidar_open_live.
  for (const uint32_t source : {0u, kZelvSourceTcp, kZelvSourceUdp, 5u}) {
    SCOPED_TRACE(source);
    ZelvInputParam param;
    param.source = source;
    ASSERT_TRUE(param.set_lidar_ip("127.0.0.1"));
    EXPECT_EQ(zelv_lidar_open_pcap("bad", &param), -1);
  }
  ZelvInputParam capture;
  capture.source = kZelvSourcePcap;
  ASSERT_TRUE(capture.set_file_name(file));
  ASSERT_TRUE(capture.set_lidar_ip("127.0.0.1:1"));
  EXPECT_EQ(zelv_lidar_open_pcap("bad", &capture), -1);

  EXPECT_EQ(zelv_lidar_open_file("missing", dir_.File("missing.zelv_pc").c_str(), false, 0, 0, 0), -1);
  const std::string long_name = "/tmp/" + std::string(251, 'x');  // 256 characters: one more than the record holds
  EXPECT_EQ(zelv_lidar_open_file("long", long_name.c_str(), false, 0, 0, 0), -1);

  EXPECT_EQ(zelv_lidar_open_file("next", file.c_str(), false, 0, 0, 0), before + 1);
}

// The raw protocol is replaced, not refused, and the client behind the handle really has the TCP
// source. The client is never started, so nothing has to listen at the address.
TEST_F(ApiRegistryTest, RawTcpProtocolIsOpenedAsTheTcpStream) {
  LogLines log;
  const int h = zelv_lidar_open_live("raw_tcp", "127.0.41.50", 8001, kZelvProtocolRawTcp, 0);
  ASSERT_GT(h, 0);
  // level_of is compared with the info level: the replacement is announced, but it does not count
  // as a warning as it does for raw files.
  EXPECT_EQ(log.level_of("raw_tcp not supported, force to use pcs_tcp"), kLogInfo);
  char buf[8];
  EXPECT_EQ(zelv_lidar_get_attribute_string(h, "is_live_lidar", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "yes");
  EXPECT_TRUE(log.contains("raw_tcp uses live lidar at 127.0.41.50 port=8001 udp_port=0"));
  EXPECT_EQ(static_cast<ZelvLidarClient*>(zelv_lidar_get_lidar(h))->source(), kZelvSourceTcp);
}

TEST_F(ApiRegistryTest, RawFormatFileIsReadAsStreamWithAWarning) {
  const std::string file = write_scan_file(dir_);
  LogLines log;
  // The third argument, true here and false in the other tests, asks for the raw format. The file
  // itself is an ordinary stream file, and the open succeeds despite the warning.
  const int h = zelv_lidar_open_file("raw", file.c_str(), true, 0, 0, 0);
  EXPECT_GT(h, 0);
  EXPECT_EQ(log.level_of("zelv_raw file not supported, force to use zelv_pc file"), kLogWarn);
}

TEST_F(ApiRegistryTest, RecorderCallbackOfATypeIsSetOnce) {
  const std::string file = write_scan_file(dir_);
  const int h = zelv_lidar_open_file("a", file.c_str(), false, 0, 0, 0);
  // The two functions return different values, so they stay distinct even under a linker that
  // merges identical code, and the address comparison at the end is meaningful.
  auto first = [](int32_t, void*, int32_t, const char*, int32_t) -> int32_t { return 0; };
  auto second = [](int32_t, void*, int32_t, const char*, int32_t) -> int32_t { return 1; };
  EXPECT_EQ(zelv_lidar_set_recorder_callback(h, 3, first, nullptr), 0);
  // The refusal is per type: type 3 is taken and keeps its first function, while type 6, set next,
  // is still free.
  EXPECT_EQ(zelv_lidar_set_recorder_callback(h, 3, second, nullptr), -1);
  EXPECT_EQ(zelv_lidar_set_recorder_callback(h, 6, second, nullptr), 0);
  ZelvRecorderCallback stored = nullptr;
  void* context = nullptr;
  ASSERT_TRUE(zelv_lidar_get_lidar(h)->get_recorder_callback(3, &stored, &context));
  // The cast turns the lambda into its function pointer, since the stored pointer cannot be
  // compared with the closure object itself.
  EXPECT_EQ(stored, static_cast<ZelvRecorderCallback>(first));
}

TEST_F(ApiRegistryTest, VersionTextsAndTheirLogLines) {
  EXPECT_STREQ(zelv_api_version(), "3.0.10.20231012115743");
  EXPECT_STREQ(zelv_api_build_tag(), "release-client-sdk-3.0.10-arm");
  EXPECT_STREQ(zelv_api_build_time(), "11:36:50 Mar 10 2024");
  // Compares the first seven characters, "3.0.10.", with the whole prefix constant. The build
  // stamp after them may change freely, but a new version number of another length needs a
  // different count here.
  EXPECT_EQ(std::string(zelv_api_version()).compare(0, 7, ZELV_LIDAR_API_VERSION_PREFIX), 0);

  LogLines log;
  // The expected line names the old level too, so this test relies on level 6 at its start, and it
  // puts 6 back for the tests that follow.
  zelv_lidar_set_log_level(0);
  // Its own line is written whatever the level; lines of level 6 are not any more.
  EXPECT_TRUE(log.contains("log level change from 6 to 0"));
  zelv_lidar_set_log_level(6);
  EXPECT_TRUE(log.contains("log level change from 0 to 6"));
}

TEST_F(ApiRegistryTest, SetLogsWritesTheVersionLinesWhateverTheLevel) {
  LogLines log;  // replaced below: the callback given to set_logs collects instead
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> text;
  } lines;
  // A plain function pointer is needed, so the lambda captures nothing and reaches the collector
  // through the context pointer. The lock is there because log lines can come from several
  // threads.
  auto collect = [](void* context, int32_t, const char*, const char*, const char* message) {
    auto* l = static_cast<Lines*>(context);
    std::lock_guard<std::mutex> lock(l->mutex);
    l->text.emplace_back(message);
  };
  // With the level at 0 the version lines would be dropped if they went through the ordinary level
  // check, so finding them proves that they bypass it.
  zelv_lidar_set_log_level(0);
  zelv_lidar_set_logs(1, 2, nullptr, 0, 0, collect, &lines, nullptr, 0, 0, false);
  zelv_lidar_set_log_level(6);
  // The context points at a local variable, so the callback must be taken out before the function
  // returns. It also comes before the lock below, which the callback takes itself.
  zelv_lidar_set_log_callback(nullptr, nullptr);
  std::lock_guard<std::mutex> lock(lines.mutex);
  auto has = [&](const std::string& t) {
    for (const auto& line : lines.text) {
      if (line == t) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("LIDAR SDK version is 3.0.10.20231012115743"));
  EXPECT_TRUE(has("LIDAR SDK build tag is release-client-sdk-3.0.10-arm"));
  EXPECT_TRUE(has("LIDAR SDK build time is 11:36:50 Mar 10 2024"));
}

TEST_F(ApiRegistryTest, StopAllStopsOnlyRunningClientsAndCloseAllClosesEveryOne) {
  const std::string file = write_scan_file(dir_);
  // Endless rounds keep the first client reading until it is stopped.
  const int running = zelv_lidar_open_file("running", file.c_str(), false, 0, -1, 0);
  const int idle = zelv_lidar_open_file("idle", file.c_str(), false, 0, 0, 0);
  CallbackRecorder recorder;
  recorder.install(running);
  ASSERT_EQ(zelv_lidar_start(running), 0);
  // Waiting for a packet makes sure that the first client is really reading when stop-all runs.
  ASSERT_TRUE(recorder.wait_for_data(1));
  LogLines log;
  // The result counts clients that were actually stopped, so the idle one is reported in the log
  // but not counted. Close-all further down counts both.
  EXPECT_EQ(zelv_lidar_stop_all(), 1);
  EXPECT_TRUE(log.contains("stop lidar " + std::to_string(running)));
  EXPECT_TRUE(log.contains("lidar " + std::to_string(idle) + " is not started"));
  EXPECT_TRUE(log.contains("stop 1 lidars"));
  // Stop-all has to return only after the client is back in STATE_INIT; otherwise the close-all
  // that follows would abort.
  EXPECT_EQ(zelv_lidar_get_lidar(running)->get_state(), STATE_INIT);
  EXPECT_EQ(zelv_lidar_close_all(), 2);
  EXPECT_TRUE(log.contains("remove 2 lidars"));
  EXPECT_EQ(zelv_lidar_get_lidar(running), nullptr);
  EXPECT_EQ(zelv_lidar_get_lidar(idle), nullptr);
  EXPECT_EQ(zelv_lidar_close_all(), 0);
  EXPECT_EQ(zelv_lidar_close(idle), 1);
}

// A data callback that calls the API while stop_all waits for its thread: the registry is not held then.
TEST_F(ApiRegistryTest, StopAllDoesNotDeadlockWithACallbackThatCallsTheApi) {
  const std::string file = write_scan_file(dir_);
  static std::atomic<int> g_calls{0};
  // A static outlives the test body, so it is reset in case the test is repeated in the same
  // process. It has to be static because the callback below cannot capture anything.
  g_calls = 0;
  const int h = zelv_lidar_open_file("busy", file.c_str(), false, 0, -1, 0);
  auto on_data = [](int32_t handle, void*, const ZelvDataPacket*) -> int32_t {
    // Both calls look up the handle in the registry. If stop-all held the registry's lock while
    // waiting for this callback's thread, each would wait for the other forever.
    char buf[32];
    zelv_lidar_get_attribute_string(handle, "frame_rate", buf, sizeof(buf));
    zelv_lidar_get_sn(handle, buf, sizeof(buf));
    g_calls.fetch_add(1);
    return 0;
  };
  ASSERT_EQ(zelv_lidar_set_callbacks(h, nullptr, on_data, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(zelv_lidar_start(h), 0);
  // Waits up to about two seconds (2000 steps of 1 ms) for 50 calls, so that stop-all meets a busy
  // callback. A slow machine passes with a single call.
  for (int i = 0; i < 2000 && g_calls.load() < 50; ++i) usleep(1000);
  ASSERT_GE(g_calls.load(), 1);
  // Run on another thread so that a deadlock becomes a timeout here. The future's destructor would
  // block until the task ends, hence the hard exit below instead of a return.
  auto stopping = std::async(std::launch::async, [] { return zelv_lidar_stop_all(); });
  if (stopping.wait_for(client_test::kWaitLimit) != std::future_status::ready) {
    ADD_FAILURE() << "stop_all did not return";
    _exit(1);  // the stuck threads cannot be joined
  }
  EXPECT_EQ(stopping.get(), 1);
}

TEST_F(ApiRegistryTest, StartOfARunningClientRestartsIt) {
  const std::string file = write_scan_file(dir_);
  const int h = zelv_lidar_open_file("twice", file.c_str(), false, 0, -1, 0);
  CallbackRecorder recorder;
  recorder.install(h);
  LogLines log;
  ASSERT_EQ(zelv_lidar_start(h), 0);
  ASSERT_TRUE(recorder.wait_for_data(1));
  // Starting again without a stop is allowed: the client ends its current run and begins a new
  // one.
  ASSERT_EQ(zelv_lidar_start(h), 0);
  // Counted before any explicit stop, so the single stop line can only come from the restart, and
  // the two start lines from the two calls.
  EXPECT_EQ(log.count("twice stop stage_read_"), 1u);
  EXPECT_EQ(log.count("twice started"), 2u);
  EXPECT_EQ(zelv_lidar_stop(h), 0);
  // Stopping a client that is not running is harmless: the result is 0 again, and only the log
  // tells the difference.
  EXPECT_EQ(zelv_lidar_stop(h), 0);
  EXPECT_TRUE(log.contains("twice not started"));
  EXPECT_EQ(zelv_lidar_close(h), 0);
}

// ---- callers' bugs end the process ----

class ApiDeathTest : public ApiRegistryTest {
 protected:
  // gtest restores its flags after each test, so the style is set anew every time. The child's
  // registry starts empty, which is why the messages expected below can name handle 1.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ApiDeathTest, ClosingARunningClientAborts) {
  const std::string file = write_scan_file(dir_);
  // Start alone must take the client out of STATE_INIT, since the child does not wait for data.
  // The (.|\n)* in the pattern bridges the line breaks between the failed condition and the
  // message after it.
  EXPECT_DEATH(
      {
        const int h = zelv_lidar_open_file("run", file.c_str(), false, 0, -1, 0);
        zelv_lidar_start(h);
        zelv_lidar_close(h);
      },
      "condition check failed: \\(s == STATE_INIT\\)(.|\n)*run stop lidar 1 bad state");
}

TEST_F(ApiDeathTest, InvalidAndUnimplementedProtocolsAbort) {
  EXPECT_DEATH(zelv_lidar_open_live("x", "127.0.0.1", 8001, 7, 8010), "invalid protocol 7");
  EXPECT_DEATH(zelv_lidar_open_live("x", "127.0.0.1", 8001, 0, 8010), "invalid protocol 0");
  // Raw UDP is a known protocol without an implementation, so its message differs from that of an
  // unknown number. Raw TCP does not abort, as it is switched to the TCP stream.
  EXPECT_DEATH(zelv_lidar_open_live("x", "127.0.0.1", 8001, kZelvProtocolRawUdp, 8010), "NOT IMPLEMENTED");
}

TEST_F(ApiDeathTest, NullPointerArgumentsAbortBeforeTheLookup) {
  int32_t v = 0;
  size_t t = 0;
  char buf[8];
  // The handle does not matter: the argument is checked first.
  EXPECT_DEATH(zelv_lidar_set_mode(1, 3, nullptr, &v), "condition check failed: \\(mode_before_change\\)(.|\n)*NULL pointer");
  // The parenthesised text is the source text of the failed condition, so renaming the parameter
  // in the API breaks this test. Handle 1 is not open in the child; if the lookup came first, the
  // call would just return 1 and the child would survive.
  EXPECT_DEATH(zelv_lidar_get_mode_status(1, &v, &v, &v, nullptr), "\\(in_transition_mode_ms\\)");
  EXPECT_DEATH(zelv_lidar_get_attribute_string(1, nullptr, buf, sizeof(buf)), "\\(attribute\\)");
  EXPECT_DEATH(zelv_lidar_get_attribute_string(1, "x", nullptr, sizeof(buf)), "\\(buf\\)");
  // A size of zero fails the same kind of check as a null pointer, even though the buffer itself
  // is valid.
  EXPECT_DEATH(zelv_lidar_get_attribute_string(1, "x", buf, 0), "\\(buf_size\\)(.|\n)*buf_size");
  EXPECT_DEATH(zelv_lidar_set_attribute_string(1, "x", nullptr), "\\(buf\\)");
  EXPECT_DEATH(zelv_lidar_set_model_yaml(1, "m", nullptr), "\\(yaml_filename\\)(.|\n)*yaml_filename");
  EXPECT_DEATH(zelv_lidar_get_sn(1, nullptr, 8), "\\(buffer\\)");
  EXPECT_DEATH(zelv_lidar_get_fw_state(1, nullptr, &v), "\\(state\\)");
  EXPECT_DEATH(zelv_lidar_set_cpu_affinity(1, 8, nullptr, false), "\\(cpuset\\)");
  EXPECT_DEATH(zelv_lidar_get_value_a(1, 0, nullptr), "\\(value\\)");
  (void)t;
}

TEST_F(ApiDeathTest, RecorderCallbackTypeOutsideOneToSixAborts) {
  const std::string file = write_scan_file(dir_);
  // 0 and 7 are the nearest values outside the range, and -1 covers negative input. The client is
  // opened inside the death statement, so the parent process never holds a handle for it.
  for (const int type : {0, 7, -1}) {
    EXPECT_DEATH(
        {
          const int h = zelv_lidar_open_file("rec", file.c_str(), false, 0, 0, 0);
          zelv_lidar_set_recorder_callback(h, type, nullptr, nullptr);
        },
        "invalid data callback type " + std::to_string(type));
  }
}

}  // namespace
}  // namespace zelvar
