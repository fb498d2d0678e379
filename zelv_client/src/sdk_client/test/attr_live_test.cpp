// Attributes and settings of a live client against the LiDAR emulator's command port on loopback: what is
// forwarded, under which key, and what the client keeps for later.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client_api_test_support.h"
#include "zelv_lidar_client.h"  // inspection of stored settings and the fault commands
#include "zelv_lidar_sim/lidar_sim.h"
#include "zelv_utils/log.h"
#include "zelvar/zelv_lidar_api.h"

namespace zelvar {
namespace {

using client_test::LogLines;

// Checks both ends of each call on a live client: the result handed back, and what the emulated
// LiDAR was asked or now holds. SetUp starts the emulator before it opens the client, because the
// client needs the port the emulator was given. The tests plant answers in the emulator's store,
// call through handle_, then look at the recorded request URLs or read the store back. None of
// them starts the client, so everything checked here works on a handle that is merely open.
class LiveAttributeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zelv_sim::LidarSimOptions options;
    options.address = "127.0.41.1";
    // Port 0 lets the system choose a free one; the real number is read back with http_port() once
    // the emulator has started.
    options.http_port = 0;
    options.service_enabled = false;
    sim_ = std::make_unique<zelv_sim::LidarSim>(options);
    std::string error;
    // A failure here skips the test body, but TearDown still runs, so sim_ has to exist by this
    // point.
    ASSERT_TRUE(sim_->start(&error)) << error;
    handle_ = zelv_lidar_open_live("live", "127.0.41.1", sim_->http_port(), kZelvProtocolPcsUdp, 0);
    ASSERT_GT(handle_, 0);
    // Drops any request recorded while opening, so that urls() holds only what the test itself
    // caused. The check for an empty list further down depends on this.
    sim_->http().clear_requests();
  }
  void TearDown() override {
    zelv_lidar_close(handle_);
    sim_->stop();
  }

  // The downcast is unchecked, and the pointer is borrowed: it must not be used after the handle
  // is closed.
  ZelvLidarClient* client() { return static_cast<ZelvLidarClient*>(zelv_lidar_get_lidar(handle_)); }
  std::vector<std::string> urls() {
    std::vector<std::string> out;
    for (const auto& r : sim_->http().requests()) out.push_back(r.url);
    return out;
  }
  // Compares the whole URL, query included, so a request with an extra parameter does not count as
  // a match.
  bool requested(const std::string& url) {
    const auto all = urls();
    return std::find(all.begin(), all.end(), url) != all.end();
  }
  std::string stored(const std::string& key) { return sim_->store().get(key).value_or("<none>"); }

  std::unique_ptr<zelv_sim::LidarSim> sim_;
  int handle_ = 0;
};

TEST_F(LiveAttributeTest, AttributesComeFromTheLidar) {
  char buf[64];
  EXPECT_EQ(zelv_lidar_get_attribute_string(handle_, "frame_rate", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "10.000000");
  EXPECT_TRUE(requested("/command/?get_frame_rate"));

  EXPECT_EQ(zelv_lidar_get_attribute_string(handle_, "sw_version", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "sim-1.0.0");
  EXPECT_EQ(zelv_lidar_get_attribute_string(handle_, "server_command_line", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "zelv_lidar_sim");
  // The name sent differs from the name asked for: server_command_line goes out as
  // get_command_line, without the server_ part.
  EXPECT_TRUE(requested("/command/?get_command_line"));

  EXPECT_EQ(zelv_lidar_get_attribute_string(handle_, "is_live_lidar", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "yes");
  // Planted in the emulator and not set through the client, so reading it back shows that the
  // answer came over the command port.
  sim_->store().set("frame_sync", "sync-7");
  EXPECT_EQ(zelv_lidar_get_attribute_string(handle_, "frame_sync", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "sync-7");
  EXPECT_EQ(zelv_lidar_get_attribute_string(handle_, "frame_sync", buf, 6), -1);  // 6 characters need 7 bytes

  double value = 0;
  EXPECT_EQ(client()->get_attribute("server_starting_log", &value), -1);
  EXPECT_EQ(client()->get_attribute("is_live_direct_memory", &value), -1);
  // A key the LiDAR does not know: its answer decides.
  EXPECT_NE(zelv_lidar_get_attribute_string(handle_, "no_such_key", buf, sizeof(buf)), 0);
}

TEST_F(LiveAttributeTest, IdentityModesAndRegionOfInterest) {
  char buf[64];
  EXPECT_EQ(zelv_lidar_get_sn(handle_, buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "ZV00000001");
  EXPECT_EQ(zelv_lidar_get_model(handle_, buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "zelvar-sim");
  EXPECT_EQ(zelv_lidar_get_fw_version(handle_, buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "sim-1.0.0");

  int32_t mode = 0, pre_mode = 0, status = 0;
  size_t transition = 9;
  // Order in the text is mode, mode before, status, transition. The four numbers differ, so two
  // swapped fields would show.
  sim_->store().set("mode_status", "5,3,1,250");
  EXPECT_EQ(zelv_lidar_get_mode_status(handle_, &mode, &pre_mode, &status, &transition), 0);
  EXPECT_EQ(mode, 5);
  EXPECT_EQ(pre_mode, 3);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(transition, 250u);

  int32_t before = 0, status_before = 0;
  // The mode and status before the change come from the mode_status text planted above, 5 and 1;
  // the new mode is stored under its own key.
  EXPECT_EQ(zelv_lidar_set_mode(handle_, 7, &before, &status_before), 0);
  EXPECT_EQ(before, 5);
  EXPECT_EQ(status_before, 1);
  EXPECT_EQ(stored("mode"), "7");

  int32_t state = 0, in_progress = 0;
  EXPECT_EQ(zelv_lidar_get_fw_state(handle_, &state, &in_progress), -1);  // "running" is not two numbers
  sim_->store().set("fw_state", "4,1");
  EXPECT_EQ(zelv_lidar_get_fw_state(handle_, &state, &in_progress), 0);
  EXPECT_EQ(state, 4);
  EXPECT_EQ(in_progress, 1);

  EXPECT_EQ(zelv_lidar_set_roi(handle_, 1.5, -2.25), 0);
  EXPECT_EQ(stored("roi"), "1.500000,-2.250000");
  double h = 0, v = 0;
  EXPECT_EQ(zelv_lidar_get_roi(handle_, &h, &v), 0);
  // 1.5 and -2.25 are exact both with six decimals and in binary, so plain equality holds after
  // the trip through text.
  EXPECT_EQ(h, 1.5);
  EXPECT_EQ(v, -2.25);

  EXPECT_EQ(zelv_lidar_set_reflectance_mode(handle_, 2), 0);
  EXPECT_EQ(stored("reflectance_mode"), "2");
  EXPECT_EQ(zelv_lidar_set_return_mode(handle_, 3), 0);
  EXPECT_EQ(stored("return_mode"), "3");
  // 3 is a valid return mode but not a reflectance mode; the refused value leaves the emulator at
  // 2.
  EXPECT_EQ(zelv_lidar_set_reflectance_mode(handle_, 3), -1);
  EXPECT_EQ(stored("reflectance_mode"), "2");
}

TEST_F(LiveAttributeTest, ModeChangeFailsWhenTheModeBeforeCannotBeRead) {
  // Four numbers are expected here. Setting a mode reads this text first, and when that fails the
  // change itself must not be sent.
  sim_->store().set("mode_status", "garbage");
  LogLines log;
  int32_t before = 0;
  EXPECT_NE(zelv_lidar_set_mode(handle_, 7, &before, nullptr), 0);
  EXPECT_EQ(log.level_of("cannot get mode_before_change"), kLogWarn);
  EXPECT_FALSE(requested("/command/?set_mode=7"));
}

TEST_F(LiveAttributeTest, StoredSettingsAreForwardedAndReappliedOnRequest) {
  EXPECT_EQ(zelv_lidar_set_attribute_string(handle_, "server_frame_sync", "f1"), 0);
  EXPECT_EQ(stored("frame_sync"), "f1");
  EXPECT_EQ(zelv_lidar_set_attribute_string(handle_, "time_sync_check", "2"), 0);
  EXPECT_EQ(stored("time_sync_check"), "2");
  EXPECT_EQ(zelv_lidar_set_attribute_string(handle_, "faults_save_raw", "0x3"), 0);
  EXPECT_EQ(stored("faults_save_raw"), "0x3");
  // Reaches the same key on the LiDAR as server_frame_sync but does not replace the client's kept
  // copy, which stays "f1".
  EXPECT_EQ(zelv_lidar_set_attribute_string(handle_, "frame_sync", "f2"), 0);
  EXPECT_EQ(stored("frame_sync"), "f2");
  EXPECT_EQ(client()->stored_server_frame_sync(), "f1");
  EXPECT_EQ(client()->stored_time_sync_check(), "2");

  // The LiDAR's code 9 (it restarted): everything kept goes out again.
  sim_->store().set("frame_sync", "lost");
  // All three values are changed behind the client's back, so the checks below pass only if the
  // client sends its own copies again. The frame sync therefore returns as "f1", not as the later
  // "f2".
  sim_->store().set("faults_save_raw", "0");
  sim_->store().set("time_sync_check", "0");
  client()->reapply_stored_settings();
  EXPECT_EQ(stored("faults_save_raw"), "0x3");
  EXPECT_EQ(stored("time_sync_check"), "2");
  EXPECT_EQ(stored("frame_sync"), "f1");
}

TEST_F(LiveAttributeTest, UnsafeValuesNeverReachTheRequestLine) {
  // Placed in a query, the "&" would start a second parameter: debug=1 followed by reboot=1.
  EXPECT_EQ(zelv_lidar_set_attribute_string(handle_, "debug", "1&reboot=1"), -1);
  // A space ends the URL in an HTTP request line, so "a b" would be cut after the "a".
  EXPECT_EQ(zelv_lidar_set_attribute_string(handle_, "server_frame_sync", "a b"), -1);
  EXPECT_TRUE(urls().empty());
}

TEST_F(LiveAttributeTest, FaultCommandsUseTheirKeys) {
  EXPECT_EQ(client()->set_galvo_mirror_fault(), 0);
  EXPECT_EQ(client()->clear_max_distance_fault(), 0);
  EXPECT_EQ(client()->set_misalignment_time(12), 0);
  EXPECT_TRUE(requested("/command/?set_inner_fault=57"));
  EXPECT_TRUE(requested("/command/?set_clear_inner_fault=58"));
  // Commands are set_ plus the key, and this key itself begins with set_, hence the doubled
  // prefix.
  EXPECT_TRUE(requested("/command/?set_set_misalignment=12"));
}

TEST_F(LiveAttributeTest, RingIdsNeedTheLidarsConfigurationTexts) {
  LogLines log;
  // The emulator has no motor configuration: the converter is refused and no ring ids are given.
  EXPECT_EQ(zelv_lidar_set_attribute_string(handle_, "use_ring_id", "1"), -1);
  EXPECT_TRUE(log.contains("create ring id coverter failed"));
  // With no converter in place the lookup answers 0.
  EXPECT_EQ(zelv_lidar_get_ring_id(handle_, 3, 0, 1, 1), 0);
  EXPECT_EQ(client()->get_ring_id_converter(), nullptr);
}

TEST_F(LiveAttributeTest, RemoteInformationIsReadBeforeReading) {
  LogLines log;
  EXPECT_EQ(client()->query_remote_info(), 0);
  EXPECT_TRUE(log.contains("live remote sw_version: sim-1.0.0"));
  EXPECT_TRUE(log.contains("live serial number: ZV00000001"));
  EXPECT_TRUE(log.contains("live frame_rate: 10.000000"));
}

TEST_F(LiveAttributeTest, ReplayRateStaysZeroForALiveSource) {
  EXPECT_EQ(client()->play_rate_mbps(), 0);
  EXPECT_EQ(client()->play_rate_x(), 0.0);
  EXPECT_TRUE(client()->is_live());
  EXPECT_EQ(client()->command_port(), sim_->http_port());
  EXPECT_EQ(client()->lidar_ip_address(), htonl(0x7F002901));
}

}  // namespace
}  // namespace zelvar
