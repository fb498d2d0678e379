/*
 * Writes small JSON configurations to scratch files and runs two functions on them:
 * ValidateConfig, which gives no value for a good file and otherwise a list of error texts, and
 * ParseConfig, which fills a struct and falls back to defaults where a value cannot be used. The
 * table of cases mostly changes one value of a good replay configuration through With, so that the
 * expected errors come from that value alone. Tests that provoke complaints from the JSON reader
 * hold a PlatformLog while they run, to keep or inspect those lines.
 */
#include "oriel/server_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"
#include "test_support/scratch_dir.h"

namespace {

using Errors = std::vector<std::string>;

// A file with the given text in a fresh directory that is removed afterwards.
class ConfigFile {
 public:
  // path_ is initialised by writing into dir_, so dir_ must stay declared before it: members are
  // built in declaration order. The file lasts as long as this object, which therefore has to
  // outlive the call that reads the path.
  explicit ConfigFile(const std::string& text) : path_(dir_.Write("config.json", text)) {}
  const std::string& path() const { return path_; }

 private:
  test_support::ScratchDir dir_{"oriel_config"};
  std::string path_;
};

// A live configuration, since use_pcap is 0; the replay counterpart comes from With.
constexpr const char* kComplete = R"({
  "input_filename": "/data/scan.pcap",
  "lidar_ip": "127.0.0.1",
  "lidar_port": 8010,
  "lidar_udp_port": 2368,
  "use_pcap": 0
})";

// kComplete as a capture replay (use_pcap 1) with one key's value text replaced ("" drops the key).
std::string With(const std::string& key, const std::string& value) {
  // The two arrays are matched by index, and the loop below counts to 5, so a new key needs a
  // change in all three places. The values are raw JSON text, which is why the strings carry their
  // own quotes.
  const char* keys[] = {"input_filename", "lidar_ip", "lidar_port", "lidar_udp_port", "use_pcap"};
  const char* values[] = {R"("/data/scan.pcap")", R"("127.0.0.1")", "8010", "2368", "1"};
  std::string text = "{";
  bool first = true;
  for (int i = 0; i < 5; ++i) {
    // The value is pasted in unchecked, which lets a case add an optional key behind use_pcap: the
    // value 1, "play_rate": 0 makes the object end in "use_pcap": 1, "play_rate": 0}.
    const std::string v = key == keys[i] ? value : values[i];
    // Skipping before the separator is written, with first still true, keeps the text valid JSON
    // when input_filename, the first key, is the one dropped.
    if (v.empty()) continue;
    text += std::string(first ? "" : ", ") + "\"" + keys[i] + "\": " + v;
    first = false;
  }
  return text + "}";
}

// The error list is compared as a whole, so the number, wording and order of the texts all count.
struct ValidateCase {
  const char* name;
  std::string text;
  Errors errors;  // empty: the file is good
};

std::vector<ValidateCase> ValidateCases() {
  // The two names sit on either side of the length limit: 255 characters pass and 256 are too
  // long. The quotes belong to the JSON text and are not counted.
  const std::string long_name = "\"" + std::string(256, 'a') + "\"";
  const std::string longest_name = "\"" + std::string(255, 'a') + "\"";
  // Errors come in the order input_filename, lidar_ip, lidar_port, lidar_udp_port, use_pcap, and a
  // control character is named before excess length: a tab and 255 letters make 256 characters and
  // give both. Port 4294967296 is 2 to the power 32, which would turn into a valid 0 if it were
  // cut to 32 bits before the range check. A null counts as missing for a required key but as a
  // wrong value for play_rate. An empty object gives the one error of an unreadable file, not five
  // missing keys.
  return {
      {"complete", kComplete, {}},
      {"missing input_filename", With("input_filename", ""), {"Couldn't find: input_filename"}},
      {"missing lidar_ip", With("lidar_ip", ""), {"Couldn't find: lidar_ip"}},
      {"missing lidar_port", With("lidar_port", ""), {"Couldn't find: lidar_port"}},
      {"missing lidar_udp_port", With("lidar_udp_port", ""), {"Couldn't find: lidar_udp_port"}},
      {"missing use_pcap", With("use_pcap", ""), {"Couldn't find: use_pcap"}},
      {"two missing in key order",
       R"({"lidar_ip": "127.0.0.1", "lidar_port": 1, "lidar_udp_port": 2})",
       {"Couldn't find: input_filename", "Couldn't find: use_pcap"}},
      {"null and empty values count as missing",
       R"({"input_filename": null, "lidar_ip": [], "lidar_port": {}, "lidar_udp_port": 2368, "use_pcap": 0})",
       {"Couldn't find: input_filename", "Couldn't find: lidar_ip", "Couldn't find: lidar_port"}},
      {"bad address", With("lidar_ip", R"("10.0.0.300")"), {"Failed to parse IP address"}},
      {"address not a string", With("lidar_ip", "2130706433"), {"Failed to parse IP address"}},
      {"address with port", With("lidar_ip", R"("127.0.0.1:80")"), {"Failed to parse IP address"}},
      {"port 0", With("lidar_port", "0"), {}},
      {"port 65535", With("lidar_port", "65535"), {}},
      {"port 65536", With("lidar_port", "65536"), {"Failed to parse lidar port"}},
      {"port -1", With("lidar_port", "-1"), {"Failed to parse lidar port"}},
      {"port 2368.5", With("lidar_port", "2368.5"), {"Failed to parse lidar port"}},
      {"port 4294967296", With("lidar_port", "4294967296"), {"Failed to parse lidar port"}},
      {"port as text", With("lidar_port", R"("8010")"), {"Failed to parse lidar port"}},
      {"udp port 0", With("lidar_udp_port", "0"), {}},
      {"udp port 65535", With("lidar_udp_port", "65535"), {}},
      {"udp port 65536", With("lidar_udp_port", "65536"), {"Failed to parse UDP lidar port"}},
      {"udp port -1", With("lidar_udp_port", "-1"), {"Failed to parse UDP lidar port"}},
      {"udp port as text", With("lidar_udp_port", R"("2368")"), {"Failed to parse UDP lidar port"}},
      {"udp port 4294967296", With("lidar_udp_port", "4294967296"), {"Failed to parse UDP lidar port"}},
      {"use_pcap true", With("use_pcap", "true"), {}},
      {"use_pcap false", With("use_pcap", "false"), {}},
      {"use_pcap 1", With("use_pcap", "1"), {}},
      {"use_pcap as text", With("use_pcap", R"("yes")"), {"Failed to parse use_pcap"}},
      {"use_pcap fraction", With("use_pcap", "0.5"), {"Failed to parse use_pcap"}},
      {"input_filename not a string", With("input_filename", "7"), {"Failed to parse input_filename"}},
      {"input_filename of 255 characters", With("input_filename", longest_name), {}},
      {"input_filename of 256 characters", With("input_filename", long_name), {"input_filename too long"}},
      // Texts the library's open record and inet_pton would cut at a NUL, or that name no real file or address.
      {"input_filename with a NUL", With("input_filename", R"("a\u0000b")"),
       {"input_filename holds a control character"}},
      {"input_filename with a newline", With("input_filename", R"("scan\n.pcap")"),
       {"input_filename holds a control character"}},
      {"input_filename with DEL", With("input_filename", "\"scan\x7f.pcap\""),
       {"input_filename holds a control character"}},
      {"input_filename long and with a tab", With("input_filename", "\"\t" + std::string(255, 'a') + "\""),
       {"input_filename holds a control character", "input_filename too long"}},
      {"input_filename in UTF-8", With("input_filename", "\"/data/\xc3\xa9t\xc3\xa9.pcap\""), {}},
      {"address with a NUL after it", With("lidar_ip", R"("127.0.0.1\u0000")"),
       {"lidar_ip holds a control character"}},
      {"address with a NUL inside", With("lidar_ip", R"("127.0.0.1\u0000junk")"),
       {"lidar_ip holds a control character"}},
      {"address with a line feed", With("lidar_ip", R"("127.0.0.1\n")"), {"lidar_ip holds a control character"}},
      {"every value wrong, in key order",
       R"({"input_filename": true, "lidar_ip": "x", "lidar_port": -5, "lidar_udp_port": "2368", "use_pcap": 1})",
       {"Failed to parse input_filename", "Failed to parse IP address", "Failed to parse lidar port",
        "Failed to parse UDP lidar port"}},
      // A live configuration never opens the capture: its name must be there, and may be anything.
      {"live: input_filename not a string", R"({"input_filename": 7, "lidar_ip": "127.0.0.1", "lidar_port": 8010,
        "lidar_udp_port": 2368, "use_pcap": 0})", {}},
      {"live: input_filename of 256 characters", R"({"input_filename": )" + long_name +
       R"(, "lidar_ip": "127.0.0.1", "lidar_port": 8010, "lidar_udp_port": 2368, "use_pcap": false})", {}},
      {"live: input_filename with a newline", R"({"input_filename": "scan\\n.pcap", "lidar_ip": "127.0.0.1",
        "lidar_port": 8010, "lidar_udp_port": 2368, "use_pcap": 0})", {}},
      {"use_pcap unreadable: input_filename not looked at", R"({"input_filename": 7, "lidar_ip": "127.0.0.1",
        "lidar_port": 8010, "lidar_udp_port": 2368, "use_pcap": "yes"})", {"Failed to parse use_pcap"}},
      {"play_rate real time", With("use_pcap", "1, \"play_rate\": 10000"), {}},
      {"play_rate 0", With("use_pcap", "1, \"play_rate\": 0"), {}},
      {"play_rate negative", With("use_pcap", "1, \"play_rate\": -1"), {"Failed to parse play_rate"}},
      {"play_rate as text", With("use_pcap", "1, \"play_rate\": \"fast\""), {"Failed to parse play_rate"}},
      {"play_rate null", With("use_pcap", "1, \"play_rate\": null"), {"Failed to parse play_rate"}},
      {"subscriber_wait_ms 0", With("use_pcap", "1, \"subscriber_wait_ms\": 0"), {}},
      {"subscriber_wait_ms 500", With("use_pcap", "1, \"subscriber_wait_ms\": 500"), {}},
      {"subscriber_wait_ms as text",
       With("use_pcap", "1, \"subscriber_wait_ms\": \"3000\""),
       {"subscriber_wait_ms: Isn't int."}},
      {"subscriber_wait_ms fraction",
       With("use_pcap", "1, \"subscriber_wait_ms\": 2.5"),
       {"subscriber_wait_ms: Isn't int."}},
      {"subscriber_wait_ms boolean",
       With("use_pcap", "1, \"subscriber_wait_ms\": true"),
       {"subscriber_wait_ms: Isn't int."}},
      {"subscriber_wait_ms negative",
       With("use_pcap", "1, \"subscriber_wait_ms\": -1"),
       {"subscriber_wait_ms: Is negative."}},
      {"empty object", "{}", {"Couldn't read the file, check logs"}},
      {"empty array", "[]", {"Couldn't read the file, check logs"}},
      {"non-empty array", R"([1, 2])", {"Json isn't an Object"}},
      {"a number", "5", {"Json isn't an Object"}},
      {"not JSON", "{\"lidar_ip\": ", {"Couldn't read the file, check logs"}},
      {"empty file", "", {"Couldn't read the file, check logs"}},
  };
}

TEST(ValidateConfig, Cases) {
  oriel_test::PlatformLog log;  // keeps the reader's lines out of the test output
  for (const ValidateCase& c : ValidateCases()) {
    // A fresh file for each case, removed at the end of the loop body, so no case sees the text of
    // another.
    ConfigFile file(c.text);
    const std::optional<Errors> errors = oriel::ValidateConfig(file.path());
    if (c.errors.empty()) {
      // An unexpected error is shown by its first text; the test of errors keeps front() from
      // being called on an empty optional when the case passes.
      EXPECT_FALSE(errors.has_value()) << c.name << ": " << (errors ? errors->front() : "");
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the optional. A failure here
      // ends the test, so the cases after it are not run.
      ASSERT_TRUE(errors.has_value()) << c.name;
      EXPECT_EQ(*errors, c.errors) << c.name;
    }
  }
}

// A misspelt optional key is named, not taken silently; it stops nothing (the file is good).
TEST(ValidateConfig, UnknownKeysAreNamedAsWarnings) {
  oriel_test::PlatformLog log;
  // Part of the exact warning text, so a new configuration key has to be added here as well, in
  // the same place as in the message.
  const std::string known = "input_filename, lidar_ip, lidar_port, lidar_udp_port, use_pcap, play_rate, "
                            "subscriber_wait_ms";
  // Names all seven known keys, the optional ones included, so none may be reported as unknown.
  ConfigFile complete(R"({"input_filename": "", "lidar_ip": "127.0.0.1", "lidar_port": 8001, "lidar_udp_port": 8010,
                          "use_pcap": 0, "play_rate": 0, "subscriber_wait_ms": 0})");
  // Filled beforehand to show that ValidateConfig replaces what the caller's list held; the same
  // list is used again for the two files below.
  Errors warnings{"left over"};
  EXPECT_FALSE(oriel::ValidateConfig(complete.path(), &warnings).has_value());
  EXPECT_EQ(warnings, Errors{});
  std::string text = kComplete;
  // kComplete has no nested object, so its last brace closes the whole text and the two extra keys
  // go in just before it.
  text.insert(text.rfind('}'), R"(, "play_rte": 10000, "lidar-ip": "127.0.0.2")");
  ConfigFile misspelt(text);
  EXPECT_FALSE(oriel::ValidateConfig(misspelt.path(), &warnings).has_value());
  // The warnings are expected in name order, lidar-ip before play_rte, although the file has them
  // the other way round.
  EXPECT_EQ(warnings, (Errors{"unknown key \"lidar-ip\" ignored (the keys are: " + known + ")",
                              "unknown key \"play_rte\" ignored (the keys are: " + known + ")"}));
  // Alongside errors, too.
  ConfigFile both(R"({"lidar_ip": "127.0.0.1", "use_pcapp": 1})");
  const std::optional<Errors> errors = oriel::ValidateConfig(both.path(), &warnings);
  ASSERT_TRUE(errors.has_value());
  // Of the five required keys the file has lidar_ip alone, so four are missing: the misspelt
  // use_pcapp does not stand in for use_pcap.
  EXPECT_EQ(errors->size(), 4u);
  EXPECT_EQ(warnings, Errors{"unknown key \"use_pcapp\" ignored (the keys are: " + known + ")"});
}

TEST(ValidateConfig, UnreadableFileLogsTheReaderAndGivesOneError) {
  oriel_test::PlatformLog log;
  const std::optional<Errors> errors = oriel::ValidateConfig("/nonexistent/oriel/config.json");
  ASSERT_TRUE(errors.has_value());
  // The same single text as for broken JSON; what went wrong can be told from the log lines, which
  // is why both are looked for below.
  EXPECT_EQ(*errors, Errors{"Couldn't read the file, check logs"});
  EXPECT_FALSE(log.With(" is not exist.").empty());
  EXPECT_FALSE(log.With("Failed to parse the json file.").empty());
}

TEST(ParseConfig, TakesEveryMember) {
  ConfigFile file(R"({"input_filename": "/data/a.pcap", "lidar_ip": "127.0.0.2", "lidar_port": 65535,
                      "lidar_udp_port": 2368, "use_pcap": 1})");
  const oriel::LidarServerConfig config = oriel::ParseConfig(file.path());
  EXPECT_EQ(config.input_filename, "/data/a.pcap");
  EXPECT_EQ(config.lidar_ip, "127.0.0.2");
  // The highest port, which would come out as -1 if it passed through a signed 16-bit value.
  EXPECT_EQ(config.lidar_port, 65535);
  EXPECT_EQ(config.lidar_udp_port, 2368);
  EXPECT_EQ(config.use_pcap, 1);
  EXPECT_EQ(config.play_rate, 0);  // optional, not given
  // The temporary ConfigFile lives until the end of the full expression, so the file is still
  // there while ParseConfig reads it. The calls below rely on this too.
  EXPECT_EQ(oriel::ParseConfig(ConfigFile(With("use_pcap", "1, \"play_rate\": 20000")).path()).play_rate, 20000);
  EXPECT_EQ(config.subscriber_wait_ms, 3000);  // optional, not given
  // A given 0 must stay 0: it is a valid setting and not a sign that the key is absent, which
  // would bring the default of 3000.
  EXPECT_EQ(oriel::ParseConfig(ConfigFile(With("use_pcap", "1, \"subscriber_wait_ms\": 0")).path()).subscriber_wait_ms,
            0);
}

TEST(ParseConfig, BooleanUsePcapIsZeroOrOne) {
  // The member is compared as a number, so both spellings of the switch, true and 1, lead to the
  // same value.
  EXPECT_EQ(oriel::ParseConfig(ConfigFile(With("use_pcap", "true")).path()).use_pcap, 1);
  EXPECT_EQ(oriel::ParseConfig(ConfigFile(With("use_pcap", "false")).path()).use_pcap, 0);
}

TEST(ParseConfig, WrongTypesGiveDefaultsWithoutThrowing) {
  oriel_test::PlatformLog log;
  // 1e20 is a JSON number but larger than any 64-bit integer can hold, so it tests a failed
  // conversion rather than a wrong type; the expected result is the same 0.
  ConfigFile file(R"({"input_filename": 3, "lidar_ip": [1], "lidar_port": "x", "lidar_udp_port": 1e20,
                      "use_pcap": "yes"})");
  // Declared outside the macro so that the values can still be checked after it; the assignment
  // sits inside, where a throw would be caught and reported.
  oriel::LidarServerConfig config;
  EXPECT_NO_THROW(config = oriel::ParseConfig(file.path()));
  EXPECT_EQ(config.input_filename, "");
  EXPECT_EQ(config.lidar_ip, "");
  EXPECT_EQ(config.lidar_port, 0);
  EXPECT_EQ(config.lidar_udp_port, 0);
  EXPECT_EQ(config.use_pcap, 0);
  // ParseConfig has to cope with input that ValidateConfig would refuse, here an array in place of
  // an object and then a path with no file. The test asks just that no exception gets out and does
  // not look at the values.
  EXPECT_NO_THROW(oriel::ParseConfig(ConfigFile("[1]").path()));
  EXPECT_NO_THROW(oriel::ParseConfig("/nonexistent/oriel.json"));
}

}  // namespace
