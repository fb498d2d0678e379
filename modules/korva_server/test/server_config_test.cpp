// The configuration check: every missing key in key order, the value errors, the files it cannot use.
#include "korva_server/server_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support/scratch_dir.h"

namespace korva_server {
namespace {

using Errors = std::vector<std::string>;

// Paired by index with kValues. With writes the keys in this order, which is not the order in
// which CheckConfig reports missing ones: there ktc_port and udp_port come before host_ip_address
// and multicast_ip_address.
const char* const kKeys[] = {"correction_file_path", "device_ip_address", "host_ip_address",
                             "multicast_ip_address", "ktc_port",          "udp_port"};
// These are pieces of JSON text, pasted in unchanged: strings bring their own quotes, ports have
// none. That lets a test swap in a value of another type, such as null or a quoted port.
const char* const kValues[] = {R"("/etc/korva/correction.dat")", R"("127.0.0.2")", R"("127.0.0.1")", R"("")",
                               "9347", "2368"};

// A complete file with one key's value text replaced ("" drops the key) and `extra` members added.
std::string With(const std::string& key, const std::string& value, const std::string& extra = "") {
  std::string text = "{";
  bool first = true;
  // The bound is the length of both arrays and must change with them when a required key is added.
  for (int i = 0; i < 6; ++i) {
    // A key that matches no entry replaces nothing, so With("", "") gives the complete file with
    // all six defaults.
    const std::string v = key == kKeys[i] ? value : kValues[i];
    if (v.empty()) continue;
    // The separator depends on what was written so far, not on i. With correction_file_path
    // dropped, the text starts with device_ip_address and has no leading comma.
    text += std::string(first ? "" : ", ") + "\"" + kKeys[i] + "\": " + v;
    first = false;
  }
  // The extra text is pasted as it stands before the closing brace, so it must start with its own
  // comma, as in , "thread_num": 1.
  return text + extra + "}";
}

// One row of the table: the whole content of the file, which need not be valid JSON, and the full
// list of errors expected from it.
struct Case {
  const char* name;
  std::string text;
  Errors errors;  // empty: the file is good
};

TEST(CheckConfig, ReportsEveryErrorInOrder) {
  // Messages are matched word for word and in order, so rewording or reordering the check means
  // changing these rows. Missing keys come before bad values, and bad addresses are reported as
  // host, multicast, device. Range rows sit on both sides of a bound: 65535 passes and 65536
  // fails, thread_num takes 1 and 64 but not 0 or 65. An empty object or array gives the same
  // error as unreadable text, while [1, 2] is told apart as not an object.
  const std::vector<Case> cases = {
      {"complete", With("", ""), {}},
      {"missing correction_file_path", With("correction_file_path", ""), {"Couldn't find: correction_file_path"}},
      {"missing device_ip_address", With("device_ip_address", ""), {"Couldn't find: device_ip_address"}},
      {"missing ktc_port", With("ktc_port", ""), {"Couldn't find: ktc_port"}},
      {"missing udp_port", With("udp_port", ""), {"Couldn't find: udp_port"}},
      {"missing host_ip_address", With("host_ip_address", ""), {"Couldn't find: host_ip_address"}},
      {"missing multicast_ip_address", With("multicast_ip_address", ""), {"Couldn't find: multicast_ip_address"}},
      {"null is missing", With("udp_port", "null"), {"Couldn't find: udp_port"}},
      {"all missing in key order",
       R"({"other": 1})",
       {"Couldn't find: correction_file_path", "Couldn't find: device_ip_address", "Couldn't find: ktc_port",
        "Couldn't find: udp_port", "Couldn't find: host_ip_address", "Couldn't find: multicast_ip_address"}},
      {"multicast 239.1.1.300", With("multicast_ip_address", R"("239.1.1.300")"),
       {"multicast_ip_address: Failed to parse IP address"}},
      {"multicast group", With("multicast_ip_address", R"("239.1.1.3")"), {}},
      {"empty device address", With("device_ip_address", R"("")"), {"device_ip_address: Failed to parse IP address"}},
      {"host as a number", With("host_ip_address", "127"), {"host_ip_address: Failed to parse IP address"}},
      {"correction path as a number", With("correction_file_path", "5"), {"correction_file_path: Isn't string."}},
      {"correction path with a NUL", With("correction_file_path", R"("/etc/korva/c.dat\u0000.evil")"),
       {"correction_file_path: holds a control character"}},
      {"address errors in host, multicast, device order",
       R"({"correction_file_path": "c", "device_ip_address": "x", "host_ip_address": "y",
           "multicast_ip_address": "z", "ktc_port": 1, "udp_port": 2})",
       {"host_ip_address: Failed to parse IP address", "multicast_ip_address: Failed to parse IP address",
        "device_ip_address: Failed to parse IP address"}},
      {"ktc_port -1", With("ktc_port", "-1"), {"ktc_port: Failed to parse Ktc port"}},
      {"ktc_port 65535", With("ktc_port", "65535"), {}},
      {"ktc_port 65536", With("ktc_port", "65536"), {"ktc_port: Failed to parse Ktc port"}},
      {"ktc_port as text", With("ktc_port", R"("9347")"), {"ktc_port: Failed to parse Ktc port"}},
      {"udp_port -1", With("udp_port", "-1"), {"udp_port: Failed to parse UPD port"}},
      {"udp_port 0", With("udp_port", "0"), {}},
      {"udp_port 65535", With("udp_port", "65535"), {}},
      {"udp_port 65536", With("udp_port", "65536"), {"udp_port: Failed to parse UPD port"}},
      {"udp_port \"2368\"", With("udp_port", R"("2368")"), {"udp_port: Failed to parse UPD port"}},
      {"udp_port 2368.5", With("udp_port", "2368.5"), {"udp_port: Failed to parse UPD port"}},
      {"a missing key, then a bad value",
       R"({"correction_file_path": "c", "device_ip_address": "127.0.0.2", "host_ip_address": "127.0.0.1",
           "multicast_ip_address": "", "udp_port": -1, "accept_any_sender": "yes"})",
       {"Couldn't find: ktc_port", "udp_port: Failed to parse UPD port", "accept_any_sender: Isn't bool."}},
      {"accept_any_sender true", With("", "", R"(, "accept_any_sender": true)"), {}},
      {"accept_any_sender as 1", With("", "", R"(, "accept_any_sender": 1)"), {"accept_any_sender: Isn't bool."}},
      {"thread_num 1", With("", "", R"(, "thread_num": 1)"), {}},
      {"thread_num 64", With("", "", R"(, "thread_num": 64)"), {}},
      {"thread_num 0", With("", "", R"(, "thread_num": 0)"), {"thread_num: Isn't an integer from 1 to 64."}},
      {"thread_num 65", With("", "", R"(, "thread_num": 65)"), {"thread_num: Isn't an integer from 1 to 64."}},
      {"thread_num 2.5", With("", "", R"(, "thread_num": 2.5)"), {"thread_num: Isn't an integer from 1 to 64."}},
      {"thread_num as text", With("", "", R"(, "thread_num": "4")"), {"thread_num: Isn't an integer from 1 to 64."}},
      {"thread_num true", With("", "", R"(, "thread_num": true)"), {"thread_num: Isn't an integer from 1 to 64."}},
      {"subscriber_wait_ms 0", With("", "", R"(, "subscriber_wait_ms": 0)"), {}},
      {"subscriber_wait_ms as text", With("", "", R"(, "subscriber_wait_ms": "500")"), {"subscriber_wait_ms: Isn't int."}},
      {"subscriber_wait_ms fraction", With("", "", R"(, "subscriber_wait_ms": 2.5)"), {"subscriber_wait_ms: Isn't int."}},
      {"subscriber_wait_ms negative", With("", "", R"(, "subscriber_wait_ms": -1)"), {"subscriber_wait_ms: Is negative."}},
      {"empty object", "{}", {"Couldn't read the file, check logs"}},
      {"empty array", "[]", {"Couldn't read the file, check logs"}},
      {"array", R"([1, 2])", {"Json isn't an Object"}},
      {"not JSON", "{\"udp_port\": ", {"Couldn't read the file, check logs"}},
      {"empty file", "", {"Couldn't read the file, check logs"}},
  };
  test_support::ScratchDir scratch("korva_config");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Errors> errors = CheckConfig(scratch.Write("config.json", c.text));
    if (c.errors.empty()) {
      // A good file gives no value at all rather than an empty list. The message looks at the
      // first error only if there is one.
      EXPECT_FALSE(errors.has_value()) << (errors ? errors->front() : "");
    } else {
      // ASSERT leaves the test here, before the next line would dereference an optional without a
      // value; the remaining rows are then not run.
      ASSERT_TRUE(errors.has_value());
      // Comparing whole lists makes a surplus, absent or reordered error fail, not just a wrong
      // text.
      EXPECT_EQ(*errors, c.errors);
    }
  }
  // A path with no file behind it gives the same single error as a file that is not JSON.
  EXPECT_EQ(*CheckConfig(scratch.File("missing.json")), Errors{"Couldn't read the file, check logs"});
}

// A misspelt optional key is named, not taken silently (accept_any_sender would stay false); it stops nothing.
TEST(CheckConfig, UnknownKeysAreNamedAsWarnings) {
  test_support::ScratchDir scratch("korva_config");
  // The warning lists the accepted keys in this order: the six of kKeys, then the optional ones. A
  // new key, or a new order, has to be repeated here.
  const std::string known = "correction_file_path, device_ip_address, host_ip_address, multicast_ip_address, "
                            "ktc_port, udp_port, accept_any_sender, thread_num, subscriber_wait_ms";
  // The stale entry shows that CheckConfig empties the caller's list: if it only appended, "left
  // over" would still be there after the complete file.
  Errors warnings{"left over"};
  const std::string complete = With("", "", R"(, "accept_any_sender": true, "thread_num": 2)");
  EXPECT_FALSE(CheckConfig(scratch.Write("config.json", complete), &warnings).has_value());
  EXPECT_EQ(warnings, Errors{});
  const std::string misspelt = With("", "", R"(, "accept_any_sendr": true)");
  // The same list is passed again, and a misspelt optional key must still give no error, only a
  // warning.
  EXPECT_FALSE(CheckConfig(scratch.Write("config.json", misspelt), &warnings).has_value());
  EXPECT_EQ(warnings, Errors{"unknown key \"accept_any_sendr\" ignored (the keys are: " + known + ")"});
}

// Follows the values through both steps, from the JSON file to LidarConfig and from there to the
// driver's settings. Each later file adds one optional key to show what it changes against the
// first.
TEST(LoadConfig, ReadsTheKeysIntoLiveSettings) {
  test_support::ScratchDir scratch("korva_config");
  const LidarConfig config = LoadConfig(scratch.Write("config.json", With("multicast_ip_address", R"("239.1.1.3")")));
  EXPECT_EQ(config.correction_file_path, "/etc/korva/correction.dat");
  EXPECT_EQ(config.device_ip_address, "127.0.0.2");
  EXPECT_EQ(config.host_ip_address, "127.0.0.1");
  EXPECT_EQ(config.multicast_ip_address, "239.1.1.3");
  EXPECT_EQ(config.ktc_port, 9347);
  EXPECT_EQ(config.udp_port, 2368);
  EXPECT_FALSE(config.accept_any_sender);
  EXPECT_EQ(config.subscriber_wait_ms, 3000);  // optional, not given

  const korva::lidar::DriverSettings settings = MakeDriverSettings(config);
  // A default-built object stands for the library's own defaults, so settings the file does not
  // mention are compared with it and no default value is copied into the test.
  const korva::lidar::DriverSettings defaults;
  EXPECT_EQ(settings.input_settings.source_type, korva::lidar::kSourceLive);
  EXPECT_EQ(settings.input_settings.pcap_path, "Your pcap file path");
  EXPECT_EQ(settings.input_settings.device_ip_address, "127.0.0.2");
  EXPECT_EQ(settings.input_settings.multicast_ip_address, "239.1.1.3");
  EXPECT_EQ(settings.input_settings.ktc_port, 9347);
  EXPECT_EQ(settings.input_settings.udp_port, 2368);
  EXPECT_TRUE(settings.input_settings.check_sender);  // only the LiDAR's datagrams are taken
  EXPECT_TRUE(settings.input_settings.source_must_open);  // a port that cannot be bound stops the start
  EXPECT_EQ(settings.input_settings.ktc_mode, defaults.input_settings.ktc_mode);
  // The first file gives no thread_num, so the library's default has to come through; the file
  // with 4 below must override it.
  EXPECT_EQ(settings.decoder_settings.thread_num, defaults.decoder_settings.thread_num);
  EXPECT_EQ(settings.log_path, defaults.log_path);

  const LidarConfig any = LoadConfig(scratch.Write("any.json", With("", "", R"(, "accept_any_sender": true)")));
  EXPECT_TRUE(any.accept_any_sender);
  // The meaning flips between the two structures: accept_any_sender true must become check_sender
  // false.
  EXPECT_FALSE(MakeDriverSettings(any).input_settings.check_sender);

  const LidarConfig threads = LoadConfig(scratch.Write("threads.json", With("", "", R"(, "thread_num": 4)")));
  EXPECT_EQ(threads.thread_num, 4);
  EXPECT_EQ(MakeDriverSettings(threads).decoder_settings.thread_num, 4);

  const LidarConfig no_wait = LoadConfig(scratch.Write("wait.json", With("", "", R"(, "subscriber_wait_ms": 0)")));
  // A given 0 has to stay 0 and not be taken for a key left out, which gives 3000 as in the first
  // file.
  EXPECT_EQ(no_wait.subscriber_wait_ms, 0);
}

}  // namespace
}  // namespace korva_server
