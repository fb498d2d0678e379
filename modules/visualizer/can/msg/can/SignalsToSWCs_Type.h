// Message "can/SignalsToSWCs_Type": the CAN2SWC record in the message conventions of the visualization tool.
//
// Generated member for member from the CAN2SWC member list, so both have the same members, types, order and
// natural alignment (pinned below): the bytes of a CAN2SWC record are a valid message. Serialized in the ROS1
// wire format through roscpp_serialization.
#pragma once

#include <ros/message_traits.h>
#include <ros/serialization.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "types/can2swc.h"

namespace can {

#define CAN_MSG_DECLARE_MEMBER_(type, member) type member{};
#define CAN_MSG_DECLARE_GROUP_(Group)                                                                          \
  struct Group {                                                                                               \
    CAN2SWC_##Group##_MEMBERS(CAN_MSG_DECLARE_MEMBER_) CAN2SWC_COMMON_MEMBERS(CAN_MSG_DECLARE_MEMBER_)        \
  };
#define CAN_MSG_DECLARE_GROUP_MEMBER_(Group) Group Group##_Signals{};

CAN2SWC_GROUPS(CAN_MSG_DECLARE_GROUP_)

struct SignalsToSWCs_Type {
  CAN2SWC_GROUPS(CAN_MSG_DECLARE_GROUP_MEMBER_)
};

#undef CAN_MSG_DECLARE_MEMBER_
#undef CAN_MSG_DECLARE_GROUP_
#undef CAN_MSG_DECLARE_GROUP_MEMBER_

// The message's type description.
inline constexpr const char* kSignalsToSWCsMd5 = "5e6b1b706c081409e64182f774caed93";
inline constexpr const char* kSignalsToSWCsDataType = "can/SignalsToSWCs_Type";
// The full message definition (8985 bytes), built from the member list.
const std::string& SignalsToSWCsDefinition();

// Serialized size of every message: the sum of the members' widths, without padding.
inline constexpr std::uint32_t kSignalsToSWCsSerializedLength = 1089;

}  // namespace can

// Same layout as CAN2SWC, member by member: the visualizer copies the record's bytes into the message.
static_assert(sizeof(can::SignalsToSWCs_Type) == sizeof(CAN2SWC), "message and record differ in size");
#define CAN_MSG_CHECK_MEMBER_(Group, member)                                                                  \
  static_assert(offsetof(can::Group, member) == offsetof(::Group, member) &&                                  \
                    sizeof(can::Group::member) == sizeof(::Group::member),                                    \
                "can::" #Group "::" #member " differs from the record");
#define CAN_MSG_CHECK_GROUP_(Group)                                                                           \
  static_assert(sizeof(can::Group) == sizeof(::Group), "can::" #Group " differs from the record");            \
  static_assert(offsetof(can::SignalsToSWCs_Type, Group##_Signals) == offsetof(::CAN2SWC, Group##_Signals),   \
                #Group "_Signals differs from the record");
CAN2SWC_GROUPS(CAN_MSG_CHECK_GROUP_)
#undef CAN_MSG_CHECK_GROUP_

namespace can::detail {
// Expands the per-member check for one group (a macro cannot pass the group name down into the member list).
#define CAN_MSG_CHECK_MEMBERS_OF_(Group)                                                                      \
  struct Check_##Group {                                                                                      \
    using G = ::Group;                                                                                        \
    using M = can::Group;                                                                                     \
    CAN2SWC_##Group##_MEMBERS(CAN_MSG_CHECK_ONE_) CAN2SWC_COMMON_MEMBERS(CAN_MSG_CHECK_ONE_)                 \
  };
#define CAN_MSG_CHECK_ONE_(type, member)                                                                      \
  static_assert(offsetof(M, member) == offsetof(G, member) && sizeof(M::member) == sizeof(G::member),        \
                #member " differs from the record");
CAN2SWC_GROUPS(CAN_MSG_CHECK_MEMBERS_OF_)
#undef CAN_MSG_CHECK_ONE_
#undef CAN_MSG_CHECK_MEMBERS_OF_
}  // namespace can::detail
#undef CAN_MSG_CHECK_MEMBER_

namespace ros {
namespace message_traits {

template <>
struct MD5Sum<can::SignalsToSWCs_Type> {
  static const char* value() { return can::kSignalsToSWCsMd5; }
  static const char* value(const can::SignalsToSWCs_Type&) { return value(); }
};
template <>
struct DataType<can::SignalsToSWCs_Type> {
  static const char* value() { return can::kSignalsToSWCsDataType; }
  static const char* value(const can::SignalsToSWCs_Type&) { return value(); }
};
template <>
struct Definition<can::SignalsToSWCs_Type> {
  static const char* value() { return can::SignalsToSWCsDefinition().c_str(); }
  static const char* value(const can::SignalsToSWCs_Type&) { return value(); }
};
template <>
struct IsFixedSize<can::SignalsToSWCs_Type> : TrueType {};

}  // namespace message_traits

namespace serialization {

#define CAN_MSG_NEXT_(type, member) stream.next(m.member);
#define CAN_MSG_GROUP_SERIALIZER_(Group)                                                                      \
  template <>                                                                                                 \
  struct Serializer<can::Group> {                                                                             \
    template <typename Stream, typename T>                                                                    \
    inline static void allInOne(Stream& stream, T m) {                                                        \
      CAN2SWC_##Group##_MEMBERS(CAN_MSG_NEXT_) CAN2SWC_COMMON_MEMBERS(CAN_MSG_NEXT_)                          \
    }                                                                                                         \
    ROS_DECLARE_ALLINONE_SERIALIZER                                                                           \
  };
CAN2SWC_GROUPS(CAN_MSG_GROUP_SERIALIZER_)

#define CAN_MSG_NEXT_GROUP_(Group) stream.next(m.Group##_Signals);
template <>
struct Serializer<can::SignalsToSWCs_Type> {
  template <typename Stream, typename T>
  inline static void allInOne(Stream& stream, T m) {
    CAN2SWC_GROUPS(CAN_MSG_NEXT_GROUP_)
  }
  ROS_DECLARE_ALLINONE_SERIALIZER
};

#undef CAN_MSG_NEXT_
#undef CAN_MSG_GROUP_SERIALIZER_
#undef CAN_MSG_NEXT_GROUP_

}  // namespace serialization
}  // namespace ros
