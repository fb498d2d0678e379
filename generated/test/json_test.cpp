/*
 * Pins how the service data types turn into JSON and back: ToJson builds a value, ToJsonLine
 * prints it, ParseJson reads text and FromJson fills a struct from it. The cases cover printing,
 * the summary form of long sequences, a round trip, refused input and absent members. Refusals are
 * checked by their full text, so the path that starts at $ is part of the contract.
 */
#include <gtest/gtest.h>

#include "field_codec/json.h"
#include "types/camera_h265_image.h"
#include "types/lidar_point_cloud.h"
#include "types/swc2can.h"

namespace {

TEST(Json, PrintsMembersInOrderOnOneLine) {
  SWC2CAN command;
  command.command_index = 9;
  // This is 2^64 - 1, which a double cannot hold exactly, so the printed digits also show that
  // 64-bit values stay integers.
  command.command_value = 18446744073709551615ULL;
  EXPECT_EQ(fields::ToJsonLine(fields::ToJson(command)),
            R"({"command_index":9,"command_value":18446744073709551615})");
}

TEST(Json, LongSequencesAreSummarised) {
  LidarPointCloudNew cloud;
  cloud.points.resize(2'100'000);
  cloud.points[0].x = 1.5F;
  cloud.header.frame_id = "zv_points";
  fields::JsonOptions options;
  // A sequence above this limit becomes an object with its count and its first summary_elements
  // entries: 2,100,000 points give that count and two points.
  options.max_elements = 8;
  options.summary_elements = 2;
  const Json::Value json = fields::ToJson(cloud, options);
  EXPECT_EQ(json["points"]["count"].asUInt64(), 2'100'000u);
  ASSERT_EQ(json["points"]["first"].size(), 2u);
  EXPECT_EQ(json["points"]["first"][0]["x"].asDouble(), 1.5);
  EXPECT_EQ(json["header"]["frame_id"].asString(), "zv_points");

  cloud.points.resize(8);  // not longer than the limit: printed in full
  EXPECT_EQ(fields::ToJson(cloud, options)["points"].size(), 8u);
}

TEST(Json, ReadsWhatItPrints) {
  CameraH265Image image;
  image.tag = 20;
  image.cameraIndex = 3;
  image.data = {1, 2, 255};
  image.header = {-5, 7, "plat_camera_instance_71"};
  image.isKeyFrame = true;
  CameraH265Image back;
  std::string error;
  ASSERT_TRUE(fields::FromJson(fields::ToJson(image), back, &error)) << error;
  // Comparing the serialized bytes covers all described members at once.
  EXPECT_EQ(fields::Serialize(back), fields::Serialize(image));
}

TEST(Json, RefusesWrongInput) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"command_index": 256})", "$.command_index: integer out of range"},
      {R"({"command_index": -1})", "$.command_index: expected an unsigned integer"},
      {R"({"command_index": "7"})", "$.command_index: expected an unsigned integer"},
      {R"({"command_index": 1.5})", "$.command_index: expected an unsigned integer"},
      {R"({"command_indx": 7})", "$: unknown member \"command_indx\""},
      {R"([7, 1])", "$: expected an object"},
  };
  for (const Case& c : cases) {
    Json::Value json;
    ASSERT_TRUE(fields::ParseJson(c.text, json, nullptr)) << c.text;
    SWC2CAN command;
    std::string error;
    EXPECT_FALSE(fields::FromJson(json, command, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  Json::Value json;
  // 1e20 is a whole number but far beyond 64 bits, so it is refused as a non-integer, not as out
  // of range.
  ASSERT_TRUE(fields::ParseJson(R"({"header": {"sec": 1e20}})", json, nullptr));
  LidarPointCloudNew cloud;
  std::string error;
  EXPECT_FALSE(fields::FromJson(json, cloud, &error));
  EXPECT_EQ(error, "$.header.sec: expected an integer");
}

TEST(Json, AbsentMembersKeepTheirValue) {
  Json::Value json;
  ASSERT_TRUE(fields::ParseJson(R"({"command_value": 4620693217682128896})", json, nullptr));
  SWC2CAN command;
  // Set before decoding, because the JSON leaves this member out and 9 must survive.
  command.command_index = 9;
  ASSERT_TRUE(fields::FromJson(json, command, nullptr));
  EXPECT_EQ(command.command_index, 9);
  EXPECT_EQ(command.command_value, 4620693217682128896ULL);  // the bits of 8.0
}

}  // namespace
