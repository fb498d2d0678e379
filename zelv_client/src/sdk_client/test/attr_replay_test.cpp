// Attributes and settings of a replay client (no command channel): the fixed answers, the text buffers at their
// limits, and the settings handled inside the library.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "client_api_test_support.h"
#include "zelv_lidar_client.h"  // inspection of what a setting changed
#include "zelv_lidar_sim/capture_writer.h"
#include "zelv_test_packets/packet_builder.h"
#include "zelv_utils/log.h"
#include "zelvar/zelv_lidar_api.h"

namespace zelvar {
namespace {

using client_test::LogLines;
using test_support::ScratchDir;

// Reads attributes and applies settings on a client opened on a stream file, where no LiDAR can be
// asked. Reads get a fixed answer or a refusal; settings are applied in the client, accepted
// without effect, or refused, and the tests match many of these outcomes by their log text. The
// fixture writes a small file and opens it, but no test starts the replay, so no result depends on
// packets having been read. Text reads mostly go through attribute(), which sets the buffer size
// and shows what the call left in the buffer.
class ReplayAttributeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(zelv_sim::write_stream_file(dir_.File("scan.zelv_pc"),
                                            test_packets::make_frame(kZelvItemTypeSphere, 1, 2, 2), &error))
        << error;
    handle_ = zelv_lidar_open_file("replay", dir_.File("scan.zelv_pc").c_str(), false, 0, 0, 0);
    ASSERT_GT(handle_, 0);
  }
  void TearDown() override { zelv_lidar_close(handle_); }

  // Gives access to state the public API does not show. The cast is unchecked and the pointer is
  // good only while the handle is open.
  ZelvLidarClient* client() { return static_cast<ZelvLidarClient*>(zelv_lidar_get_lidar(handle_)); }
  // The attribute through the API with a buffer of `size` bytes; the text in *text.
  int attribute(const char* name, size_t size, std::string* text) {
    // Filled with '#' so that a buffer the call never wrote to is not mistaken for an empty text.
    // The size must be at least 1, since back() on an empty string is undefined.
    std::string buffer(size, '#');
    buffer.back() = '\0';
    // Passes the full byte count, terminator included, so a size of 10 leaves room for 9
    // characters.
    const int ret = zelv_lidar_get_attribute_string(handle_, name, buffer.data(), size);
    *text = buffer.c_str();
    return ret;
  }

  // Outlives the open client: TearDown closes the handle before the fixture's members are
  // destroyed.
  ScratchDir dir_;
  int handle_ = 0;
};

TEST_F(ReplayAttributeTest, NumericAttributesArePrintedWithSixDecimals) {
  struct Case {
    const char* name;
    const char* text;
  };
  // These answers are numbers before they become text, so even a plain on/off value such as
  // enabled reads as "1.000000" and not as "1".
  for (const Case& c : {Case{"frame_rate", "10.000000"}, Case{"reflectance_mode", "2.000000"},
                        Case{"multiple_return", "1.000000"}, Case{"return_mode", "1.000000"},
                        Case{"enabled", "1.000000"}}) {
    SCOPED_TRACE(c.name);
    std::string text;
    EXPECT_EQ(attribute(c.name, 64, &text), 0);
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(ReplayAttributeTest, NumberThatFitsExactlyAndOneByteShort) {
  std::string text;
  EXPECT_EQ(attribute("frame_rate", 10, &text), 0);  // "10.000000" is 9 characters + terminator
  EXPECT_EQ(text, "10.000000");
  LogLines log;
  // A number that does not fit is refused and the buffer emptied, never cut: "10.00000" would
  // still look like a valid number to the caller.
  EXPECT_EQ(attribute("frame_rate", 9, &text), -1);
  EXPECT_EQ(text, "");
  EXPECT_EQ(log.level_of("buffer overflow"), kLogError);
}

TEST_F(ReplayAttributeTest, TextAttributesAnswerAsARecordingWould) {
  struct Case {
    const char* name;
    size_t size;
    int result;
    const char* text;
  };
  // Texts, unlike numbers, are cut to size - 1 characters and still give 0: "client" in 4 bytes
  // becomes "cli". A result of 0 therefore does not prove that the text is complete.
  const Case cases[] = {
      {"is_live_lidar", 16, 0, "no"},
      {"is_live_lidar", 3, 0, "no"},  // exactly fits
      {"is_live_lidar", 2, 0, "n"},   // cut, still 0
      {"is_pc_server", 16, 0, "client"},
      {"is_pc_server", 4, 0, "cli"},
      {"is_live_direct_memory", 16, 0, "0"},
      {"source_is_live_lidar", 16, 0, "0"},
      {"frame_sync", 16, 0, ""},  // no value: an empty text, never what the buffer held
      {"server_sw_version", 16, 0, ""},
      {"sw_version", 16, -1, ""},
      {"is_live_lidar", 1, -1, ""},  // below 2 bytes: refused
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " size " + std::to_string(c.size));
    std::string text;
    EXPECT_EQ(attribute(c.name, c.size, &text), c.result);
    // Caps the expected text at what the buffer can hold. The rows already give the cut form, so
    // this changes none of them: "cli" at size 4 keeps its 3 characters.
    EXPECT_EQ(text, std::string(c.text).substr(0, c.size - 1));
  }
}

TEST_F(ReplayAttributeTest, FixedAnswersAreLogged) {
  LogLines log;
  std::string text;
  attribute("sw_version", 16, &text);
  attribute("server_sw_version", 16, &text);
  // This text is no part of the server line (get_sw_ against get_server_sw_), so the second call
  // cannot add to the count.
  EXPECT_EQ(log.count("play file mode not support get_sw_version"), 1u);
  // Asked first as a number, then as text: both answers are made up.
  EXPECT_EQ(log.count("play file mode not support get_server_sw_version"), 2u);
  // One byte holds nothing but the terminator. The refusal is logged as a warning, while a number
  // that does not fit is logged as an error.
  attribute("is_pc_server", 1, &text);
  EXPECT_EQ(log.level_of("buf_size too small 1"), kLogWarn);
}

// Every made-up answer of a replay client has its level-6 line, so that a replay shows in the log.
TEST_F(ReplayAttributeTest, EveryMadeUpAnswerIsLoggedAtLevel6) {
  LogLines log;
  std::string text;
  char buf[32];
  double h_roi = 1.0;
  double v_roi = 1.0;
  struct Case {
    const char* line;
    // The lambdas borrow buf, text and the two doubles by reference, so they may run only inside
    // this test, while those locals still exist.
    std::function<int()> ask;
  } cases[] = {
      {"file replay fake get roi", [&] { return zelv_lidar_get_roi(handle_, &h_roi, &v_roi); }},
      {"file replay fake get fw_version", [&] { return zelv_lidar_get_fw_version(handle_, buf, sizeof(buf)); }},
      {"file replay fake get sn", [&] { return zelv_lidar_get_sn(handle_, buf, sizeof(buf)); }},
      {"file replay fake get model", [&] { return zelv_lidar_get_model(handle_, buf, sizeof(buf)); }},
      {"file replay fake get_frame_rate 10.000000", [&] { return attribute("frame_rate", 64, &text); }},
      {"file replay fake get_reflectance_mode 2.000000", [&] { return attribute("reflectance_mode", 64, &text); }},
      {"file replay fake get_enabled 1.000000", [&] { return attribute("enabled", 64, &text); }},
      {"file replay fake get frame_sync", [&] { return attribute("frame_sync", 64, &text); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.ask(), 0);
    // One log covers all rows, so a line must be new when its own row runs and must not have been
    // written by an earlier one.
    EXPECT_EQ(log.count(c.line), 1u);
    EXPECT_EQ(log.level_of(c.line), kLogInfo);
  }
}

TEST_F(ReplayAttributeTest, IdentityTextsFitOrAreRefused) {
  char buf[32];
  EXPECT_EQ(zelv_lidar_get_sn(handle_, buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "c_file_replay");
  // 13 characters and the terminator fill the 14 bytes exactly. One byte less is refused and the
  // buffer emptied; identity texts are not cut the way text attributes are.
  EXPECT_EQ(zelv_lidar_get_sn(handle_, buf, 14), 0);  // 13 characters
  EXPECT_EQ(zelv_lidar_get_sn(handle_, buf, 13), -1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(zelv_lidar_get_model(handle_, buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "i");
  EXPECT_EQ(zelv_lidar_get_fw_version(handle_, buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "Zelv Lidar Client");
  // "Zelv Lidar Client" has 17 characters and so needs 18 bytes.
  EXPECT_EQ(zelv_lidar_get_fw_version(handle_, buf, 17), -1);
}

TEST_F(ReplayAttributeTest, ModesStatusAndRegionOfInterest) {
  int32_t mode = 0, pre_mode = 0, status = 0;
  size_t transition = 77;
  EXPECT_EQ(zelv_lidar_get_mode_status(handle_, &mode, &pre_mode, &status, &transition), 0);
  EXPECT_EQ(mode, 3);
  EXPECT_EQ(pre_mode, 3);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(transition, 77u);  // not part of the fixed answer

  int32_t before = 0, status_before = 0;
  // The change is accepted, and the values before it are those of the fixed mode status above, 3
  // and 2.
  EXPECT_EQ(zelv_lidar_set_mode(handle_, 5, &before, &status_before), 0);
  EXPECT_EQ(before, 3);
  EXPECT_EQ(status_before, 2);
  // The status before the change is optional: null is accepted for it.
  EXPECT_EQ(zelv_lidar_set_mode(handle_, 5, &before, nullptr), 0);

  // Starts at -1 because 0 is a real answer for in_progress; an output left unwritten would
  // otherwise pass.
  int32_t state = -1, in_progress = -1;
  EXPECT_EQ(zelv_lidar_get_fw_state(handle_, &state, &in_progress), 0);
  EXPECT_EQ(state, 2);
  EXPECT_EQ(in_progress, 0);

  double h = 9, v = 9;
  // Accepted but not kept: the read that follows gives 0 and 0, not 1.5 and 2.5. The starting
  // value 9 shows that both outputs were really written.
  EXPECT_EQ(zelv_lidar_set_roi(handle_, 1.5, 2.5), 0);
  EXPECT_EQ(zelv_lidar_get_roi(handle_, &h, &v), 0);
  EXPECT_EQ(h, 0.0);
  EXPECT_EQ(v, 0.0);
}

TEST_F(ReplayAttributeTest, ReflectanceAndReturnModesAreRangeChecked) {
  LogLines log;
  EXPECT_EQ(zelv_lidar_set_reflectance_mode(handle_, 1), 0);
  EXPECT_EQ(zelv_lidar_set_reflectance_mode(handle_, 2), 0);
  // The ranges differ: reflectance modes are 1 to 2, return modes 1 to 3, and 0 is refused for
  // both. The range is enforced on a replay too, although there is no LiDAR to receive the value.
  EXPECT_EQ(zelv_lidar_set_reflectance_mode(handle_, 3), -1);
  EXPECT_EQ(zelv_lidar_set_reflectance_mode(handle_, 0), -1);
  EXPECT_TRUE(log.contains("Invalid ReflectanceMode 3"));
  EXPECT_TRUE(log.contains("file replay fake set reflectance"));
  EXPECT_EQ(zelv_lidar_set_return_mode(handle_, 3), 0);
  EXPECT_EQ(zelv_lidar_set_return_mode(handle_, 4), -1);
  EXPECT_EQ(zelv_lidar_set_return_mode(handle_, 0), -1);
  EXPECT_TRUE(log.contains("Invalid MultipleReturnMode 4"));
}

TEST_F(ReplayAttributeTest, SettingsHandledInsideTheLibrary) {
  struct Case {
    const char* name;
    const char* value;
    int result;
  };
  // The rows run in order on one client, so accepted values build up. Similar keys can follow
  // different rules: frame_sync is accepted while server_frame_sync is refused, and a steering
  // angle may be negative while a speed may not.
  const Case cases[] = {
      {"force_xyz_pointcloud", "yes", -1},
      {"force_xyz_pointcloud", "1", 0},
      {"force_xyz_pointcloud", "0", 0},
      {"server_frame_sync", "abc", -1},  // nothing to forward to
      {"time_sync_check", "1", -1},
      {"sw_version", "x", -1},
      {"frame_sync", "abc", 0},
      {"use_ring_id", "2", -1},
      {"use_ring_id", "1", -1},  // not a live LiDAR
      {"faults_save_raw", "0x5", -1},
      {"save_raw_data", "9000", -1},  // not started
      {"raw_data_save_path", "/tmp", -1},
      {"steering_wheel_angle", "", -1},
      {"steering_wheel_angle", "left", -1},
      {"steering_wheel_angle", "-3.5", 0},
      {"vehicle_speed", "", -1},
      {"vehicle_speed", "-1", -1},
      {"vehicle_speed", "fast", -1},
      {"vehicle_speed", "42.5", 0},
      {"galvo_ext_ref", "1,2,3", -1},
      {"galvo_ext_ref", "", -1},
      {"galvo_ext_ref", "0.01,0.02,0.03,0,0,1.5", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    EXPECT_EQ(zelv_lidar_set_attribute_string(handle_, c.name, c.value), c.result);
  }
  // The "1" row switched this on and the "0" row after it switched it off again; the refused "yes"
  // came before both.
  EXPECT_FALSE(client()->force_xyz_pointcloud());
  // Looked at after the last row, the one galvo_ext_ref value with the six numbers it needs.
  EXPECT_TRUE(client()->has_galvo_mirror_checker());
  EXPECT_EQ(client()->stored_faults_save_raw(), "0x5");  // kept for re-application even when refused
  // Both use_ring_id rows were refused, so the lookup answers 0.
  EXPECT_EQ(zelv_lidar_get_ring_id(handle_, 3, 0, 1, 1), 0);
}

TEST_F(ReplayAttributeTest, SettingMessagesNameTheRefusedValue) {
  LogLines log;
  zelv_lidar_set_attribute_string(handle_, "force_xyz_pointcloud", "yes");
  zelv_lidar_set_attribute_string(handle_, "steering_wheel_angle", "left");
  zelv_lidar_set_attribute_string(handle_, "vehicle_speed", "");
  zelv_lidar_set_attribute_string(handle_, "galvo_ext_ref", "1,2,3");
  // 101 digits in a row form one number at most where six are needed. The check below wants the
  // refused value in the log at full length.
  zelv_lidar_set_attribute_string(handle_, "galvo_ext_ref", std::string(101, '1').c_str());
  zelv_lidar_set_attribute_string(handle_, "use_ring_id", "2");
  zelv_lidar_set_attribute_string(handle_, "use_ring_id", "1");
  zelv_lidar_set_attribute_string(handle_, "faults_save_raw", "0x5");
  zelv_lidar_set_attribute_string(handle_, "save_raw_data", "9000");
  EXPECT_TRUE(log.contains("invalid parameter: yes, must be 0 or 1"));
  EXPECT_EQ(log.level_of("Invalid steering wheel angle: left"), kLogWarn);
  EXPECT_EQ(log.level_of("Empty vehicle speed!"), kLogWarn);
  // "got" is how many numbers were read from the text: 3 of the 6 needed.
  EXPECT_EQ(log.level_of("Invalid galvo ext ref: 1,2,3, got = 3"), kLogError);
  EXPECT_TRUE(log.contains("Invalid galvo ext ref: " + std::string(101, '1')));
  // A wrong value and a wrong source are told apart: "2" is reported as a bad parameter, while "1"
  // is a good one and fails because the source is not live.
  EXPECT_TRUE(log.contains("invalid parameter:2, only support 1"));
  EXPECT_TRUE(log.contains("set use_ring_id=1 failed, not live lidar"));
  EXPECT_TRUE(log.contains("play file mode ignore setting faults save raw"));
  // One refused setting leaves two lines: the replay's note that it ignores the setting, and this
  // report of the failure.
  EXPECT_TRUE(log.contains("set faults_save_raw failed!"));
  EXPECT_TRUE(log.contains("replay is not working"));
}

TEST_F(ReplayAttributeTest, ConfigurationByModuleAndKey) {
  // The name is a module and a key joined by a slash; without the slash it is refused. A bad value
  // gives -1 as well, whereas -2 means the value is held for a module that is not registered yet,
  // so callers should not treat every negative result alike.
  EXPECT_EQ(zelv_lidar_set_config_name_value(handle_, "LidarClient_StageClientRead/misorder_correct_enable", "1"), 0);
  EXPECT_EQ(zelv_lidar_set_config_name_value(handle_, "LidarClient_StageClientRead/misorder_correct_enable", "x"), -1);
  EXPECT_EQ(zelv_lidar_set_config_name_value(handle_, "no slash", "1"), -1);
  // A module that registers only at start: remembered.
  EXPECT_EQ(zelv_lidar_set_config_name_value(handle_, "LidarClient_StageClientDeliver/enable_stage_client_deliver2", "0"),
            -2);
}

TEST_F(ReplayAttributeTest, OperationsWithoutBehaviour) {
  // Starts at 5 so that the check below shows the first two getters leave their output alone when
  // they return 1.
  uint32_t value = 5;
  EXPECT_EQ(zelv_lidar_get_value_a(handle_, 1, &value), 1);
  EXPECT_EQ(zelv_lidar_get_value_b(handle_, 1, &value), 1);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(zelv_lidar_set_value_a(handle_, 1, 2), 1);
  EXPECT_EQ(zelv_lidar_set_value_b(handle_, 1, 2), 1);
  EXPECT_EQ(zelv_lidar_get_value_c(handle_, 1, &value), 1);
  // Gives 0 although this test never creates file.yaml, so success here says nothing about the
  // file.
  EXPECT_EQ(zelv_lidar_set_model_yaml(handle_, "model", "file.yaml"), 0);
}

TEST_F(ReplayAttributeTest, HostTimeCallbackStaysDefaultWhenNullIsGiven) {
  EXPECT_EQ(client()->host_time_callback(), &default_get_host_time);
  // Captures nothing, which is what lets it turn into the plain function pointer the API takes.
  auto fixed = []() { return 42.0; };
  ASSERT_EQ(zelv_lidar_set_callbacks(handle_, nullptr, nullptr, nullptr, fixed, nullptr), 0);
  EXPECT_EQ(client()->host_time_callback()(), 42.0);
  // Null means "leave as it is", not "back to the default": the callback set before still answers
  // 42. A caller who wants the default back has to pass it explicitly.
  ASSERT_EQ(zelv_lidar_set_callbacks(handle_, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(client()->host_time_callback()(), 42.0);
}

}  // namespace
}  // namespace zelvar
