/*
 * Builds the text of the message definition from the CAN2SWC member list, the same list that
 * declares the message struct. One line per group comes first, then a section per group with its
 * fields. The three closing fields of a section are written out here instead of coming from
 * CAN2SWC_COMMON_MEMBERS, so a change to that list must be repeated by hand.
 */
#include "can/SignalsToSWCs_Type.h"

#include <type_traits>

namespace can {
namespace {

template <typename T>
constexpr const char* RosTypeName() {
  if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return "uint8";
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return "uint16";
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return "uint32";
  } else {
    // Reached only by types that matched no branch above, so a float member, for instance, stops
    // the build.
    static_assert(std::is_same_v<T, std::uint64_t>, "member type without a message type name");
    return "uint64";
  }
}

// Puts exactly one space between type and name: "uint64" and "timestamp_s" give "uint64
// timestamp_s" and a newline.
void AppendField(std::string& text, const char* type, const char* name) {
  text += type;
  text += ' ';
  text += name;
  text += '\n';
}

// The definition as the visualization tool knows it, departures from the plain pattern included: the two
// parking-sensor groups end in "uint8  crc8", an empty line follows INS_SOL_RESULT_LONGITUDE, and one ends it.
std::string BuildDefinition() {
  std::string text;
#define CAN_DEF_GROUP_LINE_(Group) AppendField(text, #Group, #Group "_Signals");
  CAN2SWC_GROUPS(CAN_DEF_GROUP_LINE_)
#undef CAN_DEF_GROUP_LINE_
#define CAN_DEF_MEMBER_(type, member) AppendField(text, RosTypeName<type>(), #member);
#define CAN_DEF_GROUP_(Group)                                                  \
  {                                                                            \
    const std::string group = #Group;                                          \
    text += std::string(80, '=') + "\n";                                       \
    text += "MSG: can/" + group + "\n";                                        \
    CAN2SWC_##Group##_MEMBERS(CAN_DEF_MEMBER_)                                 \
    AppendField(text, "uint64", "timestamp_s");                                \
    AppendField(text, "uint64", "timestamp_ns");                               \
    const bool parking = group == "Message_HS_CAN_100" || group == "Message_HS_CAN_101"; \
    text += parking ? "uint8  crc8\n" : "uint8 crc8\n";                        \
    if (group == "INS_SOL_RESULT_LONGITUDE") text += "\n";                     \
  }
  CAN2SWC_GROUPS(CAN_DEF_GROUP_)
#undef CAN_DEF_GROUP_
#undef CAN_DEF_MEMBER_
  text += "\n";
  return text;
}

}  // namespace

const std::string& SignalsToSWCsDefinition() {
  // Built on the first call, thread-safely, and kept until exit, so the c_str() pointer returned
  // by Definition::value() stays valid.
  static const std::string definition = BuildDefinition();
  return definition;
}

}  // namespace can
