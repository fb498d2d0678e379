// CAN2SWC's layout and member list, as the visualizer and the middleware's serializer see them.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <type_traits>

#include "types/can2swc.h"

namespace {

// A type that is not listed compiles and gives a null pointer, so the test that asks for the name
// must check it.
template <typename T>
const char* RosTypeName() {
  if constexpr (std::is_same_v<T, double>) return "float64";
  if constexpr (std::is_same_v<T, std::uint8_t>) return "uint8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "uint16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
  return nullptr;
}

TEST(Can2SwcLayout, SizeAndGroupOffsets) {
  // These sizes include alignment padding. The last group starts at 1304, which leaves it 40 of
  // the 1344 bytes.
  EXPECT_EQ(sizeof(CAN2SWC), 1344u);
  EXPECT_EQ(offsetof(CAN2SWC, VCU_Info_2_Signals), 80u);
  EXPECT_EQ(offsetof(CAN2SWC, INS_SOL_RESULT_COMMON_Signals), 608u);
  EXPECT_EQ(offsetof(CAN2SWC, IMU_ORIGIN_GYRO_Signals), 1224u);
  EXPECT_EQ(offsetof(CAN2SWC, Message_HS_CAN_101_Signals), 1304u);
  EXPECT_TRUE(std::is_trivially_copyable_v<CAN2SWC>);
  // Standard layout is also what makes the offsetof checks above well defined.
  EXPECT_TRUE(std::is_standard_layout_v<CAN2SWC>);
}

// Packed (serialized) offsets: the members' widths added up in declaration order, depth first.
TEST(Can2SwcLayout, MemberWidthsAddUpToTheSerializedMessage) {
  CAN2SWC record{};
  std::size_t offset = 0;
  std::size_t ins_gps_week = 0, imu_ori_gyro_x = 0, pas_mode = 0;
  fields::VisitFields(record, [&](const char*, auto& group) {
    fields::VisitFields(group, [&](const char* name, auto& member) {
      const std::string member_name = name;
      // Noted before the member's own width is added, so this is where the member starts.
      if (member_name == "INS_gpsWeek") ins_gps_week = offset;
      if (member_name == "IMU_ORI_gyroX") imu_ori_gyro_x = offset;
      if (member_name == "pas_mode") pas_mode = offset;
      offset += sizeof(member);
    });
  });
  // The 255 bytes missing from sizeof's 1344 are padding, which the packed form does not have.
  EXPECT_EQ(offset, 1089u);
  EXPECT_EQ(ins_gps_week, 499u);
  EXPECT_EQ(imu_ori_gyro_x, 996u);
  EXPECT_EQ(pas_mode, 1037u);
}

// The visualizer's message definition is built from these names and types; its length pins every spelling.
TEST(Can2SwcLayout, MessageDefinitionBuiltFromTheMemberListIs8985Bytes) {
  CAN2SWC record{};
  std::string definition;
  fields::VisitFields(record, [&](const char* name, auto&) {
    const std::string member = name;
    // Cuts the suffix to get the type name: VCU_Info_1_Signals gives the line "VCU_Info_1
    // VCU_Info_1_Signals".
    definition += member.substr(0, member.size() - std::string("_Signals").size()) + " " + member + "\n";
  });
  fields::VisitFields(record, [&](const char* name, auto& group) {
    // 8 is the length of "_Signals", the ending cut off above as well.
    const std::string group_name = std::string(name).substr(0, std::string(name).size() - 8);
    definition += std::string(80, '=') + "\nMSG: can/" + group_name + "\n";
    fields::VisitFields(group, [&](const char* member, auto& value) {
      const char* type = RosTypeName<std::remove_cv_t<std::remove_reference_t<decltype(value)>>>();
      // A failed ASSERT leaves only this lambda call; the other members are still visited, and the
      // length check below then fails too.
      ASSERT_NE(type, nullptr) << member;
      // In these groups the crc8 line has two spaces after the type. The expected length includes
      // them, as it does the extra line breaks below.
      const bool pas = group_name.rfind("Message_HS_CAN_", 0) == 0;
      definition += std::string(type) + (pas && std::string(member) == "crc8" ? "  " : " ") + member + "\n";
    });
    if (group_name == "INS_SOL_RESULT_LONGITUDE") definition += "\n";
  });
  definition += "\n";
  EXPECT_EQ(definition.size(), 8985u);
  // rfind from position 0 can match only at the start, so this checks the first line's text, which
  // a length alone cannot.
  EXPECT_EQ(definition.rfind("VCU_Info_1 VCU_Info_1_Signals\n", 0), 0u);
}

TEST(Can2SwcLayout, EveryGroupEndsWithTimestampsAndCrc) {
  CAN2SWC record{};
  int groups = 0;
  fields::VisitFields(record, [&](const char* name, auto& group) {
    ++groups;
    std::vector<std::string> names;
    fields::VisitFields(group, [&](const char* member, auto&) { names.push_back(member); });
    // At least one signal besides the three closing members; it also keeps the index names.size()
    // - 3 below in range.
    ASSERT_GE(names.size(), 4u) << name;
    EXPECT_EQ(names[names.size() - 3], "timestamp_s") << name;
    EXPECT_EQ(names[names.size() - 2], "timestamp_ns") << name;
    EXPECT_EQ(names[names.size() - 1], "crc8") << name;
    EXPECT_EQ(sizeof(group.timestamp_s), 8u);
    EXPECT_EQ(sizeof(group.crc8), 1u);
  });
  // A message added to or removed from CAN2SWC changes this number, along with the sizes and
  // offsets pinned above.
  EXPECT_EQ(groups, 30);
}

}  // namespace
