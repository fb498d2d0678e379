/*
 * Checks a ROS message in three ways: its definition text must hash to a known checksum, chosen
 * members must land at fixed byte offsets, and a record copied into it must read back unchanged.
 * The expected results come from helpers here, a small checksum calculator and a byte reader, so
 * an error in the message's own traits or serializer is not repeated in the check. The filler and
 * the reader both walk the record's member list, and each carries its state through nested
 * records.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "can/SignalsToSWCs_Type.h"
#include "field_codec/fields.h"

namespace {

std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  // Two hex digits and the terminating null that snprintf writes.
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// The message checksum by the tool's own rule, from the definition text alone: a message's checksum text is its
// field lines "type name" joined by "\n", where a field of a message type carries that type's checksum instead.
std::string RosMd5FromDefinition(const std::string& definition) {
  // Keyed by bare type name, the form in which field lines refer to a nested type; the empty key
  // holds the top-level fields.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> sections;
  std::string current = "";  // the top-level message
  std::istringstream lines(definition);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line == std::string(80, '=')) continue;
    if (line.rfind("MSG: can/", 0) == 0) {
      // Drops the nine characters of "MSG: can/".
      current = line.substr(9);
      continue;
    }
    std::istringstream words(line);
    std::string type, name;
    // Extraction skips runs of blanks, so "uint8  crc8" with two spaces still enters the checksum
    // text as "uint8 crc8".
    words >> type >> name;
    sections[current].emplace_back(type, name);
  }
  std::map<std::string, std::string> md5s;
  // The lambda receives itself as an argument because it cannot name itself while its auto type is
  // being deduced. Nested types are hashed first, depth first.
  auto md5_of = [&](const std::string& section, auto& self) -> std::string {
    std::string text;
    for (const auto& [type, name] : sections[section]) {
      if (!text.empty()) text += "\n";
      if (sections.count(type) != 0) {
        text += self(type, self) + " " + name;
      } else {
        text += type + " " + name;
      }
    }
    return Md5Hex(text);
  };
  return md5_of("", md5_of);
}

TEST(SignalsMessage, DefinitionFollowsTheRuleAndGivesTheKnownChecksum) {
  const std::string& definition = can::SignalsToSWCsDefinition();
  EXPECT_EQ(definition.size(), 8985u);
  EXPECT_EQ(definition.rfind("VCU_Info_1 VCU_Info_1_Signals\n", 0), 0u);
  EXPECT_EQ(definition.substr(definition.size() - 13), "uint8  crc8\n\n");
  EXPECT_NE(definition.find("uint8 crc8\n\n" + std::string(80, '=') + "\nMSG: can/INS_SOL_RESULT_LATITUDE\n"),
            std::string::npos);
  EXPECT_EQ(RosMd5FromDefinition(definition), "5e6b1b706c081409e64182f774caed93");
  // The trait must equal the value computed from the text above, so changing the definition
  // without its checksum fails here.
  EXPECT_STREQ(ros::message_traits::MD5Sum<can::SignalsToSWCs_Type>::value(), "5e6b1b706c081409e64182f774caed93");
  EXPECT_STREQ(ros::message_traits::DataType<can::SignalsToSWCs_Type>::value(), "can/SignalsToSWCs_Type");
}

std::vector<std::uint8_t> Serialize(const can::SignalsToSWCs_Type& message) {
  const std::uint32_t length = ros::serialization::serializationLength(message);
  std::vector<std::uint8_t> bytes(length);
  ros::serialization::OStream stream(bytes.data(), length);
  ros::serialization::serialize(stream, message);
  return bytes;
}

TEST(SignalsMessage, SerializedBytesAtKnownOffsets) {
  can::SignalsToSWCs_Type message;
  EXPECT_EQ(Serialize(message), std::vector<std::uint8_t>(1089, 0));

  message.VCU_Info_1_Signals.current_angle = 1.0;
  std::vector<std::uint8_t> expected(1089, 0);
  // The double 1.0 is 0x3FF0000000000000; stored low byte first from offset 0, only bytes 6 and 7
  // are non-zero.
  expected[6] = 0xF0;
  expected[7] = 0x3F;
  EXPECT_EQ(Serialize(message), expected);

  can::SignalsToSWCs_Type week;
  week.INS_SOL_RESULT_COMMON_Signals.INS_gpsWeek = 2200;
  week.IMU_ORIGIN_GYRO_Signals.IMU_ORI_gyroX = -1.0;
  week.Message_HS_CAN_100_Signals.pas_mode = 0x5A;
  const std::vector<std::uint8_t> bytes = Serialize(week);
  // 2200 is 0x0898, so 0x98 comes first and 0x08 second.
  EXPECT_EQ(bytes[499], 0x98);
  EXPECT_EQ(bytes[500], 0x08);
  EXPECT_EQ(bytes[996 + 7], 0xBF);  // -1.0 is BF F0 00 .. in big-endian order
  EXPECT_EQ(bytes[996 + 6], 0xF0);
  EXPECT_EQ(bytes[1037], 0x5A);
}

// Decodes serialized bytes field by field with the record's member list, independently of the serializer.
class FieldReader {
 public:
  explicit FieldReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  template <typename T>
  void operator()(const char*, T& member) {
    if constexpr (fields::kIsDescribed<T>) {
      // Passing this same reader keeps the position running on through the nested record.
      fields::VisitFields(member, *this);
    } else {
      static_assert(std::is_arithmetic_v<T>);
      std::uint64_t raw = 0;
      // Builds the value low byte first: 0x98, 0x08 gives 0x98 + 0x08 * 256 = 2200. Input that is
      // too short makes at() throw.
      for (std::size_t i = 0; i < sizeof(T); ++i) raw |= static_cast<std::uint64_t>(bytes_.at(at_ + i)) << (8 * i);
      at_ += sizeof(T);
      if constexpr (std::is_same_v<T, double>) {
        // Copies the bit pattern; a cast would convert the integer's numeric value instead.
        std::memcpy(&member, &raw, sizeof member);
      } else {
        member = static_cast<T>(raw);
      }
    }
  }
  std::size_t Consumed() const { return at_; }

 private:
  // Held by reference, so the vector must outlive the reader.
  const std::vector<std::uint8_t>& bytes_;
  std::size_t at_ = 0;
};

// Sets every member to a value distinct from all others.
struct DistinctFiller {
  int next = 1;
  template <typename T>
  void operator()(const char*, T& member) {
    if constexpr (fields::kIsDescribed<T>) {
      fields::VisitFields(member, *this);
    } else if constexpr (std::is_same_v<T, double>) {
      // Multiples of 1.25 are exact in binary at this size; a counter of 1 gives -998.75.
      member = next++ * 1.25 - 1000.0;
    } else {
      // The remainder stays within 0 to 250 and so fits one byte. In a four-byte member a counter
      // of 5 gives 0x04000005, which sets the top byte as well.
      member = static_cast<T>(next++ % 251 + (sizeof(T) > 1 ? 0x1000000 * sizeof(T) : 0));
    }
  }
};

TEST(SignalsMessage, RecordCopiedIntoMessageDecodesBackFieldByField) {
  CAN2SWC record{};
  DistinctFiller filler;
  fields::VisitFields(record, filler);
  can::SignalsToSWCs_Type message;
  static_assert(std::is_trivially_copyable_v<can::SignalsToSWCs_Type>);
  // Needs the record and the message to share one memory layout; a member at another offset would
  // decode to a different value.
  std::memcpy(static_cast<void*>(&message), &record, sizeof record);  // what the visualizer does

  const std::vector<std::uint8_t> bytes = Serialize(message);
  CAN2SWC decoded{};
  FieldReader reader(bytes);
  fields::VisitFields(decoded, reader);
  // The member list must account for every serialized byte, with none left over.
  EXPECT_EQ(reader.Consumed(), 1089u);
  // Compares raw bytes, padding included, which is why both records start value-initialised.
  EXPECT_EQ(std::memcmp(&decoded, &record, sizeof record), 0);
}

}  // namespace
