/*
 * Pins the defaults of a freshly built DriverSettings and the environment override of the
 * real-time priority. Callers that set only some fields depend on these defaults, so a changed
 * value here changes their behaviour.
 */
#include "korva/lidar/driver_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace korva::lidar {
namespace {

TEST(DriverSettingsTest, Defaults) {
  const DriverSettings settings;
  const InputSettings& input = settings.input_settings;
  const DecoderSettings& decoder = settings.decoder_settings;
  EXPECT_EQ(input.ktc_mode, 0);
  EXPECT_EQ(input.source_type, 2);
  // The default addresses and paths are placeholder texts, not empty strings, so a test for empty
  // does not find an unset one.
  EXPECT_EQ(input.device_ip_address, "Your lidar ip");
  EXPECT_EQ(input.multicast_ip_address, "");
  EXPECT_EQ(input.host_ip_address, "Your host ip");
  EXPECT_EQ(input.udp_port, 2368);
  EXPECT_EQ(input.ktc_port, 9347);
  EXPECT_TRUE(input.reserved_flag);
  EXPECT_EQ(input.pcap_path, "Your pcap file path");
  EXPECT_EQ(input.correction_file_path, "Your correction file path");
  EXPECT_EQ(input.firetimes_path, "Your firetime file path");
  // These three are pointers, and null means not set.
  EXPECT_EQ(input.certificate_path, nullptr);
  EXPECT_EQ(input.private_key_path, nullptr);
  EXPECT_EQ(input.ca_path, nullptr);
  for (const float value : decoder.transform) EXPECT_EQ(value, 0.0f);
  EXPECT_EQ(decoder.thread_num, 1);
  EXPECT_TRUE(decoder.enable_udp_thread);
  EXPECT_TRUE(decoder.enable_parser_thread);
  EXPECT_TRUE(decoder.pcap_play_synchronization);
  EXPECT_EQ(decoder.frame_start_azimuth, 359.0f);
  EXPECT_FALSE(decoder.loss_statistics_only);
  EXPECT_EQ(settings.device_name, "korva");
  EXPECT_EQ(settings.lidar_type, "SorrelM128");
  EXPECT_EQ(settings.log_level, 3);
  EXPECT_EQ(settings.log_target, 17);
  EXPECT_EQ(settings.log_path, "./log.log");
  // The fields we add.
  EXPECT_TRUE(input.check_sender);
  EXPECT_EQ(input.multicast_interface_address, "");
  EXPECT_EQ(input.first_packet_timeout_ms, 0u);
  EXPECT_EQ(decoder.rt_priority, 70);
}

TEST(DriverSettingsTest, RtPriorityIsForcedToZeroByTheEnvironment) {
  const char* saved = getenv("KORVA_DISABLE_RT_PRIORITY");
  // Copied at once, because the setenv and unsetenv calls below may invalidate the pointer from
  // getenv.
  const std::string saved_value = saved != nullptr ? saved : "";
  unsetenv("KORVA_DISABLE_RT_PRIORITY");
  EXPECT_EQ(EffectiveRtPriority(70), 70);
  // Being set is not enough: "0" leaves 70 in place, and only "1" forces 0.
  setenv("KORVA_DISABLE_RT_PRIORITY", "0", 1);
  EXPECT_EQ(EffectiveRtPriority(70), 70);
  setenv("KORVA_DISABLE_RT_PRIORITY", "1", 1);
  EXPECT_EQ(EffectiveRtPriority(70), 0);
  EXPECT_EQ(EffectiveRtPriority(0), 0);
  // Puts the caller's environment back for later tests; a variable that was unset is removed,
  // since an empty value is not the same.
  if (saved != nullptr) {
    setenv("KORVA_DISABLE_RT_PRIORITY", saved_value.c_str(), 1);
  } else {
    unsetenv("KORVA_DISABLE_RT_PRIORITY");
  }
}

}  // namespace
}  // namespace korva::lidar
