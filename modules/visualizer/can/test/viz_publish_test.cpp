// The channel's sink is chosen once per process, at its first use: each test case runs in its own process (ctest),
// so FrameIsHeaderLengthAndBody can pick the file sink.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "can/SignalsToSWCs_Type.h"
#include "test_support/captured_output.h"
#include "viz_publish.h"

namespace {

TEST(VizPublish, TypeHeaderHoldsTheTypeDescription) {
  const plat::visual::Publisher publisher = viz::CreatePublisher<can::SignalsToSWCs_Type>("can_data");
  const std::vector<std::uint8_t>& header = publisher.TypeHeader();
  ASSERT_EQ(header.size(), 9052u);
  EXPECT_EQ(std::vector<std::uint8_t>(header.begin(), header.begin() + 4), (std::vector<std::uint8_t>{32, 0, 0, 0}));
  EXPECT_EQ(std::string(header.begin() + 4, header.begin() + 36), "5e6b1b706c081409e64182f774caed93");
  EXPECT_EQ(std::string(header.begin() + 40, header.begin() + 62), "can/SignalsToSWCs_Type");
  EXPECT_EQ(header.back(), 0);  // latching false
  EXPECT_EQ(publisher.Topic(), "can_data");
  EXPECT_EQ(publisher.TypeTag(), typeid(const unsigned char*).name());
}

std::vector<unsigned char> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(VizPublish, FrameIsHeaderLengthAndBody) {
  const std::string path = "/tmp/viz_publish_frames_" + std::to_string(getpid());
  unlink(path.c_str());
  setenv("PLAT_VISUAL_SINK", ("file:" + path).c_str(), 1);
  const plat::visual::Publisher publisher = viz::CreatePublisher<can::SignalsToSWCs_Type>("can_data");
  viz::PublishMessage(publisher, can::SignalsToSWCs_Type{});
  ASSERT_TRUE(plat::visual::Flush(std::chrono::seconds(60)));  // a regular file is written by the sink's thread
  const std::vector<unsigned char> file = ReadAll(path);
  unlink(path.c_str());
  // File record: topic length, topic, frame length, frame.
  ASSERT_EQ(file.size(), 4u + 8u + 4u + 10145u);
  const std::vector<unsigned char> frame(file.begin() + 16, file.end());
  EXPECT_EQ(std::string(frame.begin() + 4, frame.begin() + 36), "5e6b1b706c081409e64182f774caed93");
  EXPECT_EQ(std::vector<unsigned char>(frame.begin() + 9052, frame.begin() + 9056),
            (std::vector<unsigned char>{0x41, 0x04, 0x00, 0x00}));
  EXPECT_EQ(std::vector<unsigned char>(frame.begin() + 9056, frame.end()), std::vector<unsigned char>(1089, 0));
}

TEST(VizPublish, UninitialisedPublisherPrintsAndDrops) {
  unsetenv("PLAT_VISUAL_SINK");  // the count sink: counts every frame handed to it
  const std::uint64_t published_before = plat::visual::PublishedFrameCount();
  test_support::CaptureStdout();
  viz::PublishMessage(plat::visual::Publisher(), can::SignalsToSWCs_Type{});
  const std::string out = test_support::CapturedStdout();
  EXPECT_NE(out.find(" [Error] [DIVA_DEVEL_KIT] Cannot send the message because mviz::Publisher is not initialized.\n"),
            std::string::npos)
      << out;
  // A publisher created for the type and called once hands exactly one frame to the channel.
  viz::PublishMessage(viz::CreatePublisher<can::SignalsToSWCs_Type>("can_data"), can::SignalsToSWCs_Type{});
  EXPECT_EQ(plat::visual::PublishedFrameCount(), published_before + 1);
  EXPECT_EQ(plat::visual::DroppedFrameCount(), 0u);
}

TEST(VizPublish, ErrorLineStamp) {
  setenv("TZ", "UTC", 1);
  tzset();
  tm when{};
  when.tm_year = 2026 - 1900;
  when.tm_mon = 2;
  when.tm_mday = 5;
  when.tm_hour = 7;
  when.tm_min = 8;
  when.tm_sec = 9;
  const timespec stamp{timegm(&when), 12999999};
  EXPECT_EQ(viz::FormatKitError(stamp, "text"), "2026-03-05 07:08:09.012 [Error] [DIVA_DEVEL_KIT] text");
}

}  // namespace
