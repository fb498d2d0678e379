// The two KTC framings byte for byte, their header checks, KtcStreamDecode and the CRC.
#include "korva/lidar/ktc_parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "korva/lidar/ktc_client.h"
#include "korva_ktc_testing/scripted_client.h"

namespace korva::lidar {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The LiDAR reads these sizes; a change must break a test first.
TEST(KtcFramingTest, HeaderSizesAndIdentifiers) {
  Ktc_1_0_parser v1;
  Ktc_2_0_parser v2;
  EXPECT_EQ(v1.HeaderSize(), 8u);
  EXPECT_EQ(v2.HeaderSize(), 12u);
  // In ASCII the KTC 1.0 identifier is "Gt" and the KTC 2.0 one "Wu".
  EXPECT_EQ(v1.IdentifierByte0(), 0x47);
  EXPECT_EQ(v1.IdentifierByte1(), 0x74);
  EXPECT_EQ(v2.IdentifierByte0(), 0x57);
  EXPECT_EQ(v2.IdentifierByte1(), 0x75);
  EXPECT_EQ(v1.Available(), 1);
  EXPECT_EQ(v2.Available(), 1);
}

// Layout checked: two identifier bytes, the command, a zero byte, then four length bytes. The
// return value is the size of the whole request.
TEST(KtcFramingTest, Ktc1RequestBytes) {
  Ktc_1_0_parser parser;
  Bytes request;
  EXPECT_EQ(parser.BuildRequest({}, request, 5), 8);
  EXPECT_EQ(request, (Bytes{0x47, 0x74, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00}));
  // The length is big-endian, the payload follows the header.
  EXPECT_EQ(parser.BuildRequest(Bytes(0x0102, 0xAB), request, 0xA8), 8 + 0x0102);
  // 0x0102 is 258 payload bytes; its two low bytes differ, so a swapped order would show as 02 01.
  EXPECT_EQ(Bytes(request.begin(), request.begin() + 8), (Bytes{0x47, 0x74, 0xA8, 0x00, 0x00, 0x00, 0x01, 0x02}));
  EXPECT_EQ(request.back(), 0xAB);
}

// Here the command moves to byte 3, behind a byte holding 1, and the length fills bytes 8 to 11.
TEST(KtcFramingTest, Ktc2RequestBytes) {
  Ktc_2_0_parser parser;
  Bytes request;
  EXPECT_EQ(parser.BuildRequest({}, request, 5), 12);
  EXPECT_EQ(request, (Bytes{0x57, 0x75, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(parser.BuildRequest({1, 2, 3}, request, 0xA9), 15);
  // The vector still held the 12 bytes of the first request, so equality also shows that
  // BuildRequest replaces its content.
  EXPECT_EQ(request, (Bytes{0x57, 0x75, 0x01, 0xA9, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 1, 2, 3}));
}

struct HeaderCase {
  const char* name;
  int version;
  Bytes header;
  bool valid;  // for command 5
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HeaderCase; a failure then prints the case's name.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class KtcHeaderCheckTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(KtcHeaderCheckTest, ChecksIdentifierCommandAndReturnCode) {
  const HeaderCase& c = GetParam();
  KtcParser framing(c.version);
  // Stops the test before a null parser would be dereferenced.
  ASSERT_NE(framing.parser(), nullptr);
  EXPECT_EQ(framing.parser()->CheckReplyHeader(c.header.data(), c.header.size(), 5), c.valid);
}

// Apart from v1_given_a_v2_reply, a false case spoils one checked property, so a failure points at
// one check. The valid KTC 1.0 header announces 0x1000 = 4096 payload bytes with none present:
// this check looks at the header alone. Names must be unique and made of letters, digits and
// underscores, as GoogleTest uses them in test names.
INSTANTIATE_TEST_SUITE_P(
    Replies, KtcHeaderCheckTest,
    testing::Values(HeaderCase{"v1_valid", 1, {0x47, 0x74, 5, 0, 0, 0, 0x10, 0}, true},
                    HeaderCase{"v1_return_code_1", 1, {0x47, 0x74, 5, 1, 0, 0, 0x10, 0}, false},
                    HeaderCase{"v1_other_command", 1, {0x47, 0x74, 6, 0, 0, 0, 0x10, 0}, false},
                    HeaderCase{"v1_wrong_identifier", 1, {0x47, 0x75, 5, 0, 0, 0, 0x10, 0}, false},
                    HeaderCase{"v1_one_byte_short", 1, {0x47, 0x74, 5, 0, 0, 0, 0x10}, false},
                    HeaderCase{"v1_given_a_v2_reply", 1, {0x57, 0x75, 1, 5, 0, 0, 0, 0, 0, 0, 0, 0}, false},
                    // Byte 2 and bytes 5 to 7 of a KTC 2.0 reply are not checked.
                    HeaderCase{"v2_valid", 2, {0x57, 0x75, 9, 5, 0, 7, 7, 7, 0, 0, 0, 4}, true},
                    HeaderCase{"v2_return_code_1", 2, {0x57, 0x75, 1, 5, 1, 0, 0, 0, 0, 0, 0, 4}, false},
                    HeaderCase{"v2_other_command", 2, {0x57, 0x75, 1, 6, 0, 0, 0, 0, 0, 0, 0, 4}, false},
                    HeaderCase{"v2_one_byte_short", 2, {0x57, 0x75, 1, 5, 0, 0, 0, 0, 0, 0, 0}, false}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// Unlike CheckReplyHeader, StoreHeader accepts a non-zero return code and keeps it for the caller
// to read.
TEST(KtcFramingTest, StoredHeaderFields) {
  Ktc_1_0_parser v1;
  const Bytes h1 = {0x47, 0x74, 0xA8, 3, 0x01, 0x02, 0x03, 0x04};
  ASSERT_TRUE(v1.StoreHeader(h1.data(), h1.size()));
  EXPECT_EQ(v1.Command(), 0xA8);
  EXPECT_EQ(v1.ReturnCode(), 3);
  EXPECT_EQ(v1.PayloadLength(), 0x01020304u);
  // One byte short of the 8-byte header.
  EXPECT_FALSE(v1.StoreHeader(h1.data(), 7));

  Ktc_2_0_parser v2;
  // A length with its top bit set shows that the bytes are joined as unsigned values.
  const Bytes h2 = {0x57, 0x75, 1, 0xA9, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFE};
  ASSERT_TRUE(v2.StoreHeader(h2.data(), h2.size()));
  EXPECT_EQ(v2.Command(), 0xA9);
  EXPECT_EQ(v2.ReturnCode(), 2);
  EXPECT_EQ(v2.PayloadLength(), 0xFFFFFFFEu);
}

TEST(KtcFramingTest, ParserByVersion) {
  // The temporary KtcParser lives to the end of the full expression, so the cast still sees a live
  // parser.
  EXPECT_NE(dynamic_cast<Ktc_1_0_parser*>(KtcParser(1).parser()), nullptr);
  EXPECT_NE(dynamic_cast<Ktc_2_0_parser*>(KtcParser(2).parser()), nullptr);
  EXPECT_EQ(KtcParser(0).parser(), nullptr);
  EXPECT_EQ(KtcParser(3).parser(), nullptr);
}

TEST(KtcStreamDecodeTest, Ktc1CopiesThePayloadSection) {
  Ktc_1_0_parser parser;
  Bytes payload;
  testing::internal::CaptureStdout();
  EXPECT_EQ(parser.KtcStreamDecode(5, {0x47, 0x74, 5, 0, 0, 0, 0, 2, 0xAA, 0xBB, 0xCC}, payload), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Ktc_1_0_parser::KtcStreamDecode success!"),
            std::string::npos);
  EXPECT_EQ(payload, (Bytes{0xAA, 0xBB}));  // the byte after the announced length is not payload
}

// The payload starts as {7}, so the last check shows that a refused reply leaves the output alone.
TEST(KtcStreamDecodeTest, RefusesRepliesShorterThanTheyAnnounce) {
  Bytes payload = {7};
  testing::internal::CaptureStdout();
  Ktc_1_0_parser v1;
  Ktc_2_0_parser v2;
  EXPECT_EQ(v1.KtcStreamDecode(5, {0x47, 0x74, 5, 0, 0, 0, 0}, payload), -1);
  EXPECT_EQ(v1.KtcStreamDecode(5, {0x47, 0x74, 5, 0, 0, 0, 0, 3, 1, 2}, payload), -1);
  // Added in 32 bits, 8 + 0xFFFFFFFF would wrap to 7, less than the 9 bytes given, and the reply
  // would seem complete.
  EXPECT_EQ(v1.KtcStreamDecode(5, {0x47, 0x74, 5, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1}, payload), -1);
  EXPECT_EQ(v2.KtcStreamDecode(1, {0x57, 0x75, 1, 1, 0, 0, 0, 0, 0, 0, 0, 2, 1}, payload), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("success"), std::string::npos);
  EXPECT_EQ(payload, Bytes{7});
}

struct DecodeCase {
  std::uint8_t command;
  Bytes payload;  // of the reply
  int result;
  Bytes decoded;  // starting from {9}
  bool success_line;
};

TEST(KtcStreamDecodeTest, Ktc2ByCommand) {
  // Commands 2, 4, 6 and 8 copy the payload without a success line and return 0, or 1 when it is
  // empty. Commands 1, 5 and 9 copy it, print the line and return 1. Command 10 appends just the
  // first payload byte, so {9} with {4, 5} becomes {9, 4}; 0 and 168 leave the output as it was.
  const std::vector<DecodeCase> cases = {
      {2, {1, 2}, 0, {1, 2}, false}, {4, {}, 1, {}, false},           {6, {3}, 0, {3}, false},
      {8, {}, 1, {}, false},         {10, {4, 5}, 1, {9, 4}, true},   {10, {}, 1, {9}, true},
      {1, {6, 7}, 1, {6, 7}, true},  {5, {8}, 1, {8}, true},          {9, {}, 1, {}, true},
      {0, {1}, 1, {9}, true},        {168, {1, 2}, 1, {9}, true},
  };
  Ktc_2_0_parser parser;
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.command));
    // Only the last length byte is filled, so a case's payload must stay below 256 bytes.
    Bytes reply = {0x57, 0x75, 1, c.command, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(c.payload.size())};
    reply.insert(reply.end(), c.payload.begin(), c.payload.end());
    // Starting from {9} tells replaced, appended and untouched output apart.
    Bytes decoded = {9};
    testing::internal::CaptureStdout();
    EXPECT_EQ(parser.KtcStreamDecode(c.command, reply, decoded), c.result);
    const bool printed = testing::internal::GetCapturedStdout().find("Ktc_2_0_parser::KtcStreamDecode success!") !=
                         std::string::npos;
    EXPECT_EQ(printed, c.success_line);
    EXPECT_EQ(decoded, c.decoded);
  }
}

// The CRC the LiDAR's checksums use: polynomial 0x04C11DB7, MSB first, start 0xFFFFFFFF, no final inversion.
TEST(KtcCrcTest, CheckValue) {
  KtcClient client(std::make_shared<korva_ktc_testing::ScriptedClient>(Bytes{}), 1);
  const std::string check = "123456789";
  // The usual CRC check string; with a final inversion the result would be 0xFC891918.
  EXPECT_EQ(client.Crc32(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0x0376E6E7u);
  // Empty input returns the start value, and the null pointer is not read.
  EXPECT_EQ(client.Crc32(nullptr, 0), 0xFFFFFFFFu);
  const Bytes zero = {0};
  // A start value of 0 would stay 0 after a zero byte, so this case also pins the start value.
  EXPECT_EQ(client.Crc32(zero.data(), zero.size()), 0x4E08BFB4u);
}

}  // namespace
}  // namespace korva::lidar
