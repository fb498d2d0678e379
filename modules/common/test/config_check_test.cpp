/*
 * Pins down the edges of the configuration checks: which JSON values count as missing, the exact
 * wording and order of messages, and the limits of addresses, control characters and ports. JSON
 * inputs go through Parse, so the checks see values typed as a real file would give them. The
 * table-driven tests print the failing input with each mismatch.
 */
#include "config_check/config_check.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// A syntax error in a test's own text fails that test but does not stop it, since EXPECT is used.
Json::Value Parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text << ": " << errors;
  return root;
}

TEST(ConfigCheck, KeyMissingForNullEmptyArrayEmptyObjectAndAbsent) {
  const Json::Value root =
      Parse(R"({"null": null, "array": [], "object": {}, "zero": 0, "text": "", "list": [1], "map": {"a": 1},
                "false": false})");
  // "absent" is the one key here that the text does not contain; the others are present with an
  // empty value.
  for (const char* key : {"null", "array", "object", "absent"}) {
    EXPECT_TRUE(common::IsKeyMissing(root, key)) << key;
  }
  // Values that look empty but are settings: 0, false and "" must not be reported as missing.
  for (const char* key : {"zero", "text", "list", "map", "false"}) {
    EXPECT_FALSE(common::IsKeyMissing(root, key)) << key;
  }
  // A null root takes the early return in IsKeyMissing, so every key is missing from it.
  EXPECT_TRUE(common::IsKeyMissing(Json::Value(), "any"));
}

TEST(ConfigCheck, RequireKeyAppendsOneErrorPerMissingKeyInCallOrder) {
  const Json::Value root = Parse(R"({"a": 1, "c": []})");
  // The entry already there shows that RequireKey appends and does not replace.
  std::vector<std::string> errors{"earlier"};
  common::RequireKey(errors, root, "a");
  common::RequireKey(errors, root, "b");
  common::RequireKey(errors, root, "c");
  EXPECT_EQ(errors, (std::vector<std::string>{"earlier", "Couldn't find: b", "Couldn't find: c"}));
}

TEST(ConfigCheck, UnknownKeysAreNamedOnceEachInNameOrder) {
  const std::vector<std::string> known{"use_pcap", "play_rate"};
  // play_rate is null here and still known: only names are compared, not values.
  EXPECT_TRUE(common::UnknownKeyWarnings(Parse(R"({"use_pcap": 1, "play_rate": null})"), known).empty());
  EXPECT_TRUE(common::UnknownKeyWarnings(Parse("{}"), known).empty());
  // Names are compared with case, so "Use_pcap" is unknown; it comes first because "U" sorts
  // before "p" in byte order.
  EXPECT_EQ(common::UnknownKeyWarnings(Parse(R"({"use_pcap": 1, "play_rte": 5, "Use_pcap": 0})"), known),
            (std::vector<std::string>{"unknown key \"Use_pcap\" ignored (the keys are: use_pcap, play_rate)",
                                      "unknown key \"play_rte\" ignored (the keys are: use_pcap, play_rate)"}));
}

TEST(ConfigCheck, IPv4IsWhatInetPtonAccepts) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Beyond range and part count, the table covers what a lenient parser might let through:
  // surrounding spaces, a leading zero, a port suffix, a host name and an IPv6 address.
  const Case cases[] = {
      {"127.0.0.1", true},       {"0.0.0.0", true},      {"255.255.255.255", true}, {"10.0.0.300", false},
      {"1.2.3", false},          {"1.2.3.4.5", false},   {"", false},               {"localhost", false},
      {"::1", false},            {" 1.2.3.4", false},    {"1.2.3.4 ", false},       {"01.2.3.4", false},
      {"127.0.0.1:80", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::IsValidIPv4(c.text), c.valid) << '"' << c.text << '"';
  }
}

TEST(ConfigCheck, IPv4TextWithANulIsNotAnAddress) {
  // The length is given because a string built from the literal alone would end at the NUL. The
  // address has 9 characters, so 10 takes in the NUL and 14 also the four letters after it.
  EXPECT_FALSE(common::IsValidIPv4(std::string("127.0.0.1\0", 10)));
  EXPECT_FALSE(common::IsValidIPv4(std::string("127.0.0.1\0junk", 14)));
}

TEST(ConfigCheck, ControlCharacters) {
  EXPECT_FALSE(common::HasControlCharacter(""));
  EXPECT_FALSE(common::HasControlCharacter("/data/scan 1.pcap"));
  EXPECT_FALSE(common::HasControlCharacter("/data/\xc3\xa9t\xc3\xa9.pcap"));  // UTF-8 is not control
  // 0x1f is the last value below the space and 0x7f is the one control character above the
  // printable range; tab and line breaks count as control characters too.
  for (const char byte : {'\0', '\x01', '\t', '\n', '\r', '\x1f', '\x7f'}) {
    EXPECT_TRUE(common::HasControlCharacter(std::string("a") + byte + "b")) << static_cast<int>(byte);
  }
}

// Both ends of the range are valid, including port 0, and the nearest value outside each end is
// not.
TEST(ConfigCheck, PortRange) {
  EXPECT_TRUE(common::IsValidPort(0));
  EXPECT_TRUE(common::IsValidPort(65535));
  EXPECT_FALSE(common::IsValidPort(65536));
  EXPECT_FALSE(common::IsValidPort(-1));
}

TEST(ConfigCheck, PortValueMustBeAWholeNumberInRange) {
  struct Case {
    const char* json;
    bool valid;
  };
  // 2368.0 passes because jsoncpp's isInt accepts a real number without a fraction. 4294967296 is
  // 2^32, which would turn into the valid port 0 if it were cut to 32 bits, and -2147483649 is one
  // below the smallest 32-bit int.
  const Case cases[] = {
      {"0", true},           {"2368", true},        {"65535", true},        {"2368.0", true},
      {"65536", false},      {"-1", false},         {"2368.5", false},      {"4294967296", false},
      {"\"2368\"", false},   {"true", false},       {"null", false},        {"[2368]", false},
      {"1e10", false},       {"-2147483649", false},
  };
  for (const Case& c : cases) {
    const Json::Value root = Parse(std::string("{\"port\": ") + c.json + "}");
    EXPECT_EQ(common::IsValidPortValue(root["port"]), c.valid) << c.json;
  }
}

// The variable is removed again before the test ends, which both checks the unset case and leaves
// nothing behind for other tests in the process.
TEST(ConfigCheck, GetEnvGivesValueOrEmpty) {
  ::setenv("CONFIG_CHECK_TEST_VALUE", "/etc/zelv", 1);
  EXPECT_EQ(common::GetEnv("CONFIG_CHECK_TEST_VALUE"), "/etc/zelv");
  ::unsetenv("CONFIG_CHECK_TEST_VALUE");
  EXPECT_EQ(common::GetEnv("CONFIG_CHECK_TEST_VALUE"), "");
}

}  // namespace
