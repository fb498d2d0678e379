// The LiDAR command channel against the emulator on loopback: its configuration module, every set and get
// operation with its parsing, and request texts that must never be sent.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client_config_registrar.h"
#include "lidar_client_communication.h"
#include "net_test_support.h"
#include "zelv_lidar_sim/lidar_sim.h"
#include "zelv_utils/log.h"

namespace zelvar {
namespace {

using zelv_sim::ReplyFault;

using testing::LogLines;

// Checks the command channel against an emulated LiDAR on loopback. A call turns into one request,
// "/command/?set_key=value" or "/command/?get_key", and the reply's status and body become a
// return code and parsed values. The tests prepare the emulator's store or a reply fault, make the
// call, and compare the result with the request the emulator logged. The channel also registers
// its timeout setting with a ConfigManager, through which the timeout can change while the channel
// is in use. Text that could alter the request line is refused before anything is sent.
zelv_sim::LidarSimOptions sim_options() {
  zelv_sim::LidarSimOptions options;
  options.http_port = 0;
  options.service_enabled = false;
  return options;
}

class CommunicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim_.start(&error)) << error;
  }
  // Created on first use, so a test can set faults or registry values before the channel exists.
  // The first call is not synchronised, so it has to come before other threads use the channel.
  LidarClientCommunication& channel() {
    if (!channel_) {
      channel_ = std::make_unique<LidarClientCommunication>(&registrar_, "127.0.0.1", sim_.http_port(), 0.5);
    }
    return *channel_;
  }
  std::string last_url() {
    const auto requests = sim_.http().requests();
    return requests.empty() ? "" : requests.back().url;
  }
  size_t request_count() { return sim_.http().requests().size(); }
  // Uses the steady clock, so a change of the system time cannot distort the measured wait.
  double seconds_of(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  // Members are destroyed in reverse order: the channel goes first, while the registrar it was
  // given and the manager behind that still exist.
  zelv_sim::LidarSim sim_{sim_options()};
  ConfigManager manager_{"LidarClient_"};
  ConfigManagerRegistrar registrar_{manager_};
  std::unique_ptr<LidarClientCommunication> channel_;
};

TEST(CommunicationConfig, ModuleKeysAndClamp) {
  LidarClientCommunicationConfig config;
  EXPECT_STREQ(config.get_type(), "LidarClient_Communication");
  EXPECT_DOUBLE_EQ(config.get_conn_timeout_sec(), 0.5);
  EXPECT_EQ(config.get_data_size(), sizeof(double));
  EXPECT_EQ(config.set_value("get_conn_timeout_sec", "2"), 0);
  EXPECT_DOUBLE_EQ(config.get_conn_timeout_sec(), 2.0);
  // Anything below the floor is raised to 0.001 and still reported as success. "nan" needs care,
  // since it compares false with every number and would slip through a plain less-than test.
  for (const char* tiny : {"0", "-5", "0.0000001", "nan"}) {
    EXPECT_EQ(config.set_value("get_conn_timeout_sec", tiny), 0) << tiny;
    EXPECT_DOUBLE_EQ(config.get_conn_timeout_sec(), 0.001) << tiny;
  }
  LogLines log;
  EXPECT_EQ(config.set_value("no_such_key", "3"), 0);  // accepted without effect
  EXPECT_FALSE(log.contains("invalid key"));
  // Still the value left by the last round of the loop above.
  EXPECT_DOUBLE_EQ(config.get_conn_timeout_sec(), 0.001);
  EXPECT_EQ(config.set_value("get_conn_timeout_sec", "\"1\""), -1);  // text values are refused
}

TEST_F(CommunicationTest, TimeoutSetThroughTheRegistryReachesTheNextRequest) {
  // The emulator takes requests but sends no reply, so each read below ends by timeout.
  sim_.http().set_fault(ReplyFault::kNoReply);
  char buffer[64];
  // -2 because no channel has registered this module yet; the value is kept all the same.
  EXPECT_EQ(manager_.set_config_key_value("LidarClient_Communication/get_conn_timeout_sec", "0.05", true), -2);
  // Remembered before the channel existed, applied when it registers.
  EXPECT_DOUBLE_EQ(channel().request_timeout(), 0.05);
  EXPECT_EQ(channel().get_sn(buffer, sizeof(buffer)), kUrlReadFailed);
  EXPECT_EQ(manager_.set_config_key_value("LidarClient_Communication/get_conn_timeout_sec", "0.6", true), 0);
  EXPECT_DOUBLE_EQ(channel().request_timeout(), 0.6);
  // The silent LiDAR is waited for as long as the setting says.
  const double spent = seconds_of([&] { EXPECT_EQ(channel().get_sn(buffer, sizeof(buffer)), kUrlReadFailed); });
  // 0.55 lies above the default of 0.5, so passing proves that the new 0.6 was used, and it leaves
  // 0.05 s for timer inaccuracy.
  EXPECT_GE(spent, 0.55);
}

TEST_F(CommunicationTest, ChannelLeavesTheRegistryWhenDestroyed) {
  // Called for its effect: it creates the channel and so registers the module.
  channel();
  channel_.reset();
  // The module is known but has no configuration left: the value is accepted by nobody.
  EXPECT_EQ(manager_.set_config_key_value("LidarClient_Communication/get_conn_timeout_sec", "1", false), 0);
}

TEST_F(CommunicationTest, EverySetOperationSendsItsCommand) {
  struct Case {
    std::function<int(LidarClientCommunication&)> call;
    const char* url;
  };
  // Doubles are sent with six decimals (1.5 becomes 1.500000), and the one port 8010 is sent three
  // times, for data, messages and status. The ssize_t cast selects the numeric overload.
  // set_command() puts "set_" before the caller's text, so that text brings its own '='.
  const Case cases[] = {
      {[](auto& c) { return c.set_roi(1.5, -2.0); }, "/command/?set_roi=1.500000,-2.000000"},
      {[](auto& c) { return c.set_reflectance_mode(2); }, "/command/?set_reflectance_mode=2"},
      {[](auto& c) { return c.set_return_mode(3); }, "/command/?set_return_mode=3"},
      {[](auto& c) { return c.set_debug(1); }, "/command/?set_debug=1"},
      {[](auto& c) { return c.set_mode(5); }, "/command/?set_mode=5"},
      {[](auto& c) { return c.set_reboot(1); }, "/command/?set_reboot=1"},
      {[](auto& c) { return c.set_server_udp_ports_ip(8010); }, "/command/?set_udp_ports_ip=8010,8010,8010"},
      {[](auto& c) { return c.set_server_udp_raw_port(65535); }, "/command/?set_udp_raw_port=65535"},
      {[](auto& c) { return c.set_faults_save_raw("on"); }, "/command/?set_faults_save_raw=on"},
      {[](auto& c) { return c.set_faults_save_raw(static_cast<ssize_t>(-4)); }, "/command/?set_faults_save_raw=-4"},
      {[](auto& c) { return c.set_attribute_string("inner_fault", "57"); }, "/command/?set_inner_fault=57"},
      {[](auto& c) { return c.set_attribute_string("heal_misalignment", ""); }, "/command/?set_heal_misalignment="},
      {[](auto& c) { return c.set_frame_sync("1,2,3"); }, "/command/?set_frame_sync=1,2,3"},
      {[](auto& c) { return c.set_command("x=y"); }, "/command/?set_x=y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(channel()), 0) << c.url;
    EXPECT_EQ(last_url(), c.url);
  }
  EXPECT_EQ(sim_.store().get("mode").value_or(""), "5");
  // The request carried three ports; the emulator added the three addresses.
  EXPECT_EQ(sim_.store().get("udp_ports_ip").value_or(""), "8010,8010,8010,127.0.0.1,127.0.0.1,127.0.0.1");
  for (const auto& request : sim_.http().requests()) EXPECT_TRUE(request.checksum_ok) << request.url;
}

TEST_F(CommunicationTest, SetAnsweredWithAnotherStatusIsMinusTwo) {
  LogLines log;
  // The emulator answers 400: the exchange itself worked, so the result is -2 and not one of the
  // kUrl codes.
  EXPECT_EQ(channel().set_attribute_string("udp_ports_ip", "not,ports"), -2);
  EXPECT_TRUE(log.contains("/command/?set_udp_ports_ip=not,ports unsuccessful (HTML code 400)"));
}

TEST_F(CommunicationTest, ReplyFailuresPassThrough) {
  sim_.http().set_fault(ReplyFault::kWrongChecksum);
  char buffer[64];
  EXPECT_EQ(channel().get_sn(buffer, sizeof(buffer)), kUrlCheckFailed);
  EXPECT_EQ(channel().set_mode(1), kUrlCheckFailed);
  // This getter returns the text itself, so a failure can be seen just as an empty string.
  EXPECT_EQ(channel().get_frame_sync(), "");
  int port = 0;
  char ip[64];
  char ip2[64];
  // Here the checksum failure is folded into -1, the same result as for a reply that does not
  // parse.
  EXPECT_EQ(channel().get_server_udp_ports_ip(&port, &port, &port, ip, sizeof(ip), ip2, sizeof(ip2)), -1);
}

TEST_F(CommunicationTest, ReadNotFoundLeavesTheBuffer) {
  LogLines log;
  char buffer[16] = "untouched";
  // A read answered with 404 gives -3, where a refused set gives -2.
  EXPECT_EQ(channel().get_attribute_string("no_such_key", buffer, sizeof(buffer)), -3);
  EXPECT_STREQ(buffer, "untouched");
  EXPECT_TRUE(log.contains("/command/?get_no_such_key unsuccessful (HTML code 404) -- returned HTTP/1.1 404"));
}

TEST_F(CommunicationTest, FixedReadsNeedRoomForTheTerminator) {
  sim_.store().set("fw_version", "0123456789abcdef");  // 16 characters
  char buffer[17];
  // 16 characters need 17 bytes with the terminator, so a size of 16 is refused instead of cutting
  // the text.
  EXPECT_EQ(channel().get_fw_version(buffer, 16), -2);
  EXPECT_EQ(channel().get_fw_version(buffer, 17), 0);
  EXPECT_STREQ(buffer, "0123456789abcdef");
  // Each value contains its own key, so a getter that asked for the wrong key would return the
  // wrong text.
  for (const char* key : {"fw_state", "sn", "model"}) sim_.store().set(key, std::string("v_") + key);
  char text[64];
  ASSERT_EQ(channel().get_fw_state(text, sizeof(text)), 0);
  EXPECT_STREQ(text, "v_fw_state");
  ASSERT_EQ(channel().get_sn(text, sizeof(text)), 0);
  EXPECT_STREQ(text, "v_sn");
  ASSERT_EQ(channel().get_model(text, sizeof(text)), 0);
  EXPECT_STREQ(text, "v_model");
  EXPECT_EQ(last_url(), "/command/?get_model");
}

TEST_F(CommunicationTest, AttributeStringFitsExactlyOrNot) {
  sim_.store().set("lidar_id", "abcde");
  char buffer[6];
  EXPECT_EQ(channel().get_attribute_string("lidar_id", buffer, 6), 0);
  EXPECT_STREQ(buffer, "abcde");
  // "abcde" needs 6 bytes. Too small a buffer gives -1 here, while the fixed reads above give -2.
  EXPECT_EQ(channel().get_attribute_string("lidar_id", buffer, 5), -1);
}

TEST_F(CommunicationTest, NumbersAreParsedFromTheBody) {
  struct Case {
    const char* body;
    int result;
    double value;
  };
  // A leading number is enough, so "2.5abc" reads as 2.5; a body that does not begin with a number
  // is an error.
  const Case attributes[] = {{"10", 0, 10.0}, {"2.5abc", 0, 2.5}, {"abc", -1, 0.0}, {"", -1, 0.0}};
  for (const Case& c : attributes) {
    sim_.store().set("frame_rate", c.body);
    double value = 0.0;
    EXPECT_EQ(channel().get_attribute("frame_rate", &value), c.result) << c.body;
    if (c.result == 0) {
      EXPECT_DOUBLE_EQ(value, c.value) << c.body;
    }
  }
  // get_debug() is more lenient: "none" succeeds and reads as 0, so a caller cannot tell it from a
  // real 0. Starting debug at -1 shows that the value was written.
  const Case debugs[] = {{"7", 0, 7}, {"12x", 0, 12}, {"none", 0, 0}};
  for (const Case& c : debugs) {
    sim_.store().set("debug", c.body);
    int debug = -1;
    EXPECT_EQ(channel().get_debug(&debug), 0) << c.body;
    EXPECT_EQ(debug, static_cast<int>(c.value)) << c.body;
  }
}

TEST_F(CommunicationTest, RoiAndModeStatus) {
  double h = 0.0;
  double v = 0.0;
  sim_.store().set("roi", "12.5,-3.25");
  EXPECT_EQ(channel().get_roi(&h, &v), 0);
  EXPECT_DOUBLE_EQ(h, 12.5);
  EXPECT_DOUBLE_EQ(v, -3.25);
  LogLines log;
  sim_.store().set("roi", "12.5;3");
  // A body that does not parse gives a positive 1, so callers have to compare with 0 and not look
  // for a negative result.
  EXPECT_EQ(channel().get_roi(&h, &v), 1);
  EXPECT_TRUE(log.contains("get_roi return 12.5;3"));

  int mode = 0;
  int pre_mode = 0;
  int status = 0;
  size_t transition = 0;
  sim_.store().set("mode_status", "3,1,0,250");
  EXPECT_EQ(channel().get_mode_status(&mode, &pre_mode, &status, &transition), 0);
  EXPECT_EQ(mode, 3);
  EXPECT_EQ(pre_mode, 1);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(transition, 250u);
  // Two of the four fields are not enough; a partial status is an error.
  sim_.store().set("mode_status", "3,1");
  EXPECT_EQ(channel().get_mode_status(&mode, &pre_mode, &status, &transition), -1);
}

TEST_F(CommunicationTest, UdpPortsLongAndShortForms) {
  struct Case {
    const char* body;
    int result;
    int data;
    const char* ip;
    const char* ip2;
  };
  const Case cases[] = {
      {"8010,8011,8012,127.0.0.5,10.0.0.1,127.0.0.6", 0, 8010, "127.0.0.5", "127.0.0.6"},
      {"8010,8011,8012,127.0.0.5", 0, 8010, "127.0.0.5", ""},
      {"8010,8011,8012", -1, 0, "", ""},
      {"ports", -1, 0, "", ""},
  };
  for (const Case& c : cases) {
    sim_.store().set("udp_ports_ip", c.body);
    int data = 0;
    int message = 0;
    int status = 0;
    char ip[33 + 8];
    char ip2[33];
    // Filled with 'x' so that a terminator found in the last byte must have been written by the
    // call, on the failing replies too.
    memset(ip, 'x', sizeof(ip));
    memset(ip2, 'x', sizeof(ip2));
    EXPECT_EQ(channel().get_server_udp_ports_ip(&data, &message, &status, ip, sizeof(ip), ip2, sizeof(ip2)),
              c.result)
        << c.body;
    EXPECT_EQ(ip[sizeof(ip) - 1], '\0');  // always terminated
    EXPECT_EQ(ip2[sizeof(ip2) - 1], '\0');
    if (c.result == 0) {
      EXPECT_EQ(data, c.data);
      EXPECT_EQ(message, c.data + 1);
      EXPECT_EQ(status, c.data + 2);
      EXPECT_STREQ(ip, c.ip);
      EXPECT_STREQ(ip2, c.ip2);
    }
  }
  // An address longer than 32 characters is cut to 32, never overruns.
  sim_.store().set("udp_ports_ip", ("1,2,3," + std::string(40, 'a')).c_str());
  // One int takes all three ports, since just the address matters here. The buffers hold 64 bytes,
  // so the cut from 40 to 32 characters comes from the parsing and not from their size.
  int port = 0;
  char ip[64];
  char ip2[64];
  EXPECT_EQ(channel().get_server_udp_ports_ip(&port, &port, &port, ip, sizeof(ip), ip2, sizeof(ip2)), 0);
  EXPECT_EQ(strlen(ip), 32u);
}

TEST_F(CommunicationTest, RawPortAndFrameSync) {
  int port = 0;
  char ip[40];
  sim_.store().set("udp_raw_port", "65535,127.0.0.1");
  EXPECT_EQ(channel().get_server_udp_raw_port(&port, ip, sizeof(ip)), 0);
  EXPECT_EQ(port, 65535);
  EXPECT_STREQ(ip, "127.0.0.1");
  sim_.store().set("udp_raw_port", "65535");
  // The port alone is not enough: without the address the reply counts as unreadable.
  EXPECT_EQ(channel().get_server_udp_raw_port(&port, ip, sizeof(ip)), -1);

  ASSERT_EQ(channel().set_frame_sync("7,100"), 0);
  EXPECT_EQ(channel().get_frame_sync(), "7,100");
  // The value stored above is still there, so the empty result comes from the 404.
  sim_.http().set_key_fault("frame_sync", ReplyFault::kNotFound);
  EXPECT_EQ(channel().get_frame_sync(), "");
}

TEST_F(CommunicationTest, GetWithAnArgument) {
  char buffer[64];
  // The argument follows the key after '='; the emulator still answers with its plain serial
  // number.
  EXPECT_EQ(channel().get_command("sn", buffer, sizeof(buffer), "full"), 0);
  EXPECT_EQ(last_url(), "/command/?get_sn=full");
  EXPECT_STREQ(buffer, "ZV00000001");
}

TEST_F(CommunicationTest, RequestLineInjectionIsRefusedAndNothingSent) {
  const std::string crlf_value = "1\r\nHost: elsewhere";
  const std::string long_value(1100, 'v');
  char buffer[64];
  double number = 0.0;
  struct Case {
    const char* what;
    std::function<int()> call;
  };
  // In a request line '&' begins another parameter, a blank ends the URL, CR LF ends the line and
  // begins a header, and '#' begins a fragment; "%26" is '&' in escaped form. The cases go through
  // set, get and raw command calls, because each builds its request from the caller's text.
  const Case cases[] = {
      {"value with &", [&] { return channel().set_attribute_string("mode", "1&reboot=1"); }},
      {"value with CR LF", [&] { return channel().set_attribute_string("mode", crlf_value.c_str()); }},
      {"value with blank", [&] { return channel().set_attribute_string("mode", "1 HTTP/1.1"); }},
      {"value with #", [&] { return channel().set_attribute_string("mode", "1#x"); }},
      {"value with ?", [&] { return channel().set_attribute_string("mode", "1?set_reboot=1"); }},
      {"value with escape", [&] { return channel().set_attribute_string("mode", "1%26reboot=1"); }},
      {"value with tab", [&] { return channel().set_attribute_string("mode", "1\t2"); }},
      {"key with =", [&] { return channel().set_attribute_string("reboot=1", "x"); }},
      {"empty key", [&] { return channel().set_attribute_string("", "x"); }},
      {"key with blank", [&] { return channel().set_attribute_string("a b", "x"); }},
      {"frame sync with &", [&] { return channel().set_frame_sync("1&reboot=1"); }},
      {"frame sync with LF", [&] { return channel().set_frame_sync("1\n"); }},
      {"faults text with ?", [&] { return channel().set_faults_save_raw("on?x"); }},
      {"command with blank", [&] { return channel().set_command("a=b c"); }},
      {"get key with &", [&] { return channel().get_attribute("sn&reboot=1", &number); }},
      {"get key with =", [&] { return channel().get_attribute_string("sn=1", buffer, sizeof(buffer)); }},
      {"get argument with #", [&] { return channel().get_command("sn", buffer, sizeof(buffer), "a#b"); }},
      {"get argument with CR", [&] { return channel().get_command("sn", buffer, sizeof(buffer), "a\rb"); }},
      {"overlong value", [&] { return channel().set_attribute_string("mode", long_value.c_str()); }},
      {"overlong key", [&] { return channel().get_attribute(long_value.c_str(), &number); }},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), -1) << c.what;
  // Counting requests shows that the text was refused before sending and not rejected by the
  // emulator.
  EXPECT_EQ(request_count(), 0u);
  // "3" is the mode the emulator starts with.
  EXPECT_EQ(sim_.store().get("mode").value_or(""), "3");
}

TEST(RequestText, SafeCharacters) {
  // With false, '=' is allowed, as a complete "key=value" text needs; with true, as for a key, it
  // is refused. 0x7f is the DEL control character.
  EXPECT_TRUE(is_safe_request_text("roi=1.000000,-2.000000", false));
  EXPECT_TRUE(is_safe_request_text("", false));
  EXPECT_TRUE(is_safe_request_text("a_b-c.d:e/f", true));
  EXPECT_FALSE(is_safe_request_text("a=b", true));
  EXPECT_FALSE(is_safe_request_text("a\x7f", false));
  EXPECT_FALSE(is_safe_request_text(nullptr, false));
}

TEST_F(CommunicationTest, ConcurrentRequestsWhileTheTimeoutChanges) {
  // Creates the channel before the threads start; they then use channel_ directly and avoid the
  // unsynchronised creation.
  channel();
  std::vector<std::thread> readers;
  // One slot per thread, so the counters need no lock; they are read after the joins.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      char buffer[64];
      for (int i = 0; i < 10; ++i) {
        if (channel_->get_sn(buffer, sizeof(buffer)) != 0 || strcmp(buffer, "ZV00000001") != 0) ++failures[t];
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // Both values leave ample time for a reply, so a failed read points to the concurrent change.
    // The last round is i = 19, which is odd and leaves 1.0 for the final check.
    manager_.set_config_key_value("LidarClient_Communication/get_conn_timeout_sec", i % 2 ? "1.0" : "2.0", true);
  }
  for (std::thread& reader : readers) reader.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  EXPECT_DOUBLE_EQ(channel().request_timeout(), 1.0);
}

}  // namespace
}  // namespace zelvar
