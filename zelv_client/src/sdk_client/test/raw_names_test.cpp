// File names of the raw-data recorder: text cleaning, final names within one 255-byte component, temporary names,
// and the datagram copy.
#include <gtest/gtest.h>

#include <string>

#include "raw_recorder.h"

namespace zelvar {
namespace {

struct CleanCase {
  std::string input;
  std::string expected;
};

TEST(RawNames, CleaningRemovesPunctuationAndControlBytes) {
  const CleanCase cases[] = {
      {"ZV 12/34.5", "ZV12345"},
      {"\"./;'\\!@#$%^&*<>?:{}[]()|~`", ""},
      {"keep-these_chars+=,", "keep-these_chars+=,"},
      {"a\nb\rc\td\x01" "e\x1f" "f\x7f" "g", "abcdefg"},
      {std::string("nul\0byte", 8), "nulbyte"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 stays
      {"../../etc/passwd", "etcpasswd"},
  };
  for (const CleanCase& c : cases) {
    EXPECT_EQ(clean_raw_name_text(c.input.data(), c.input.size()), c.expected) << c.input;
  }
  EXPECT_EQ(clean_raw_name_text(nullptr, 5), "");
}

// The last path component of a name.
std::string component(const std::string& path) { return path.substr(path.rfind('/') + 1); }

TEST(RawNames, FinalNameHasSerialCauseAndMark) {
  EXPECT_EQ(build_raw_final_name("/data/raw", "ZV0001", "manual", false), "/data/raw/snZV0001-manual.zelv_raw");
  EXPECT_EQ(build_raw_final_name("/data/raw", "ZV0001", "manual", true),
            "/data/raw/snZV0001-manual-incomplete.zelv_raw");
  EXPECT_EQ(build_raw_final_name("/d", "", "", false), "/d/sn-.zelv_raw");
}

struct LongCase {
  size_t sn_length;
  size_t cause_length;
  bool incomplete;
  size_t expected_sn;  // bytes of the serial number kept
};

TEST(RawNames, LongTextsAreCutToOneComponent) {
  // Room for serial number and cause: 255 - "sn" - "-" - ".zelv_raw" = 243 (232 with "-incomplete").
  const LongCase cases[] = {
      {10, 300, false, 10},   // the cause gives way
      {300, 5, false, 238},   // the serial number gives way
      {300, 300, false, 121}, // both: the serial number keeps half
      {300, 300, true, 116},
      {120, 123, false, 120}, // exactly full: nothing cut
  };
  for (const LongCase& c : cases) {
    const std::string sn(c.sn_length, 'S');
    const std::string cause(c.cause_length, 'C');
    const std::string name = component(build_raw_final_name("/d", sn, cause, c.incomplete));
    EXPECT_LE(name.size(), kRawMaxNameComponent) << c.sn_length << "/" << c.cause_length;
    EXPECT_EQ(name.find('C') - 3, c.expected_sn) << name;  // after "sn" and the serial number's "-"
    EXPECT_EQ(name.size(), std::min<size_t>(kRawMaxNameComponent,
                                            2 + c.sn_length + 1 + c.cause_length + (c.incomplete ? 11 : 0) + 9));
    EXPECT_EQ(name.substr(name.size() - 9), ".zelv_raw");
  }
}

TEST(RawNames, CutNeverSplitsAUtf8Sequence) {
  std::string sn;
  for (int i = 0; i < 200; ++i) sn += "\xc3\xa9";  // 400 bytes of two-byte characters; room for 241
  const std::string name = component(build_raw_final_name("/d", sn, "xy", false));
  ASSERT_LE(name.size(), kRawMaxNameComponent);
  const size_t dash = name.find('-');
  ASSERT_NE(dash, std::string::npos);
  EXPECT_EQ((dash - 2) % 2, 0u) << "a character was split";
}

TEST(RawNames, TemporaryNames) {
  const std::pair<const char*, bool> cases[] = {
      {"12-tmp.zelv_raw.998877", true},
      {"0-tmp.zelv_raw.1", true},
      {"-tmp.zelv_raw.1", false},
      {"12-tmp.zelv_raw.", false},
      {"12-tmp.zelv_raw.99x", false},
      {"a12-tmp.zelv_raw.9", false},
      {"snX-y.zelv_raw", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_raw_temp_name(name), expected) << name;
}

TEST(RawNames, DatagramCopyIsValidOnlyWithPayload) {
  const uint8_t bytes[12] = {0, 0, 0, 1, 2, 0, 0, 0, 0, 1, 0xAA, 0xBB};
  RawDataBuffer header_only(bytes, 10);
  EXPECT_FALSE(header_only.is_valid());
  RawDataBuffer with_payload(bytes, 12);
  ASSERT_TRUE(with_payload.is_valid());
  EXPECT_EQ(with_payload.payload_length(), 2u);
  EXPECT_EQ(with_payload.payload()[0], 0xAA);
  EXPECT_NE(with_payload.data(), bytes);  // a copy
}

}  // namespace
}  // namespace zelvar
