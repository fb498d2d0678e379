// Command-line options of the emulator's streams and file writers.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelv_lidar_sim/stream_options.h"
#include "zelv_lidar_sim/udp_stream_sender.h"

namespace zelv_sim {
namespace {

// Mimics main()'s argc and argv for a parser that edits them in place. The pointers lead into the
// strings of words_, so they are taken only after words_ has its final contents. A copy of an Argv
// would still point into the original's strings, so each test uses its object where it was built.
struct Argv {
  explicit Argv(std::vector<std::string> words) : words_(std::move(words)) {
    for (std::string& w : words_) pointers.push_back(w.data());
    pointers.push_back(nullptr);
    argc = static_cast<int>(words_.size());
  }
  // Reads through pointers and argc as the parser left them, not through words_, which still holds
  // all the original words.
  std::vector<std::string> rest() const { return std::vector<std::string>(pointers.begin(), pointers.begin() + argc); }

  std::vector<std::string> words_;
  std::vector<char*> pointers;
  // Counts the words without the closing null pointer. The parser gets its address and lowers it
  // as it removes options.
  int argc;
};

TEST(StreamOptionsTest, StreamOptionsAreTakenOutAndTheRestIsLeft) {
  // Stream options are interleaved with "--http-port 0" and "--verbose", which this parser does
  // not own. Those must stay, in order, for another parser to handle.
  Argv args({"zelv_lidar_sim", "--http-port", "0", "--udp-stream", "--udp-rate", "250", "--udp-ports",
             "7001,7002,7003", "--udp-count", "40", "--verbose", "--tcp-stream-port", "0", "--tcp-count", "7",
             "--scan-type", "5", "--scan-return-mode", "2", "--protocol-v1"});
  StreamOptions options;
  std::string error;
  ASSERT_EQ(parse_stream_options(&args.argc, args.pointers.data(), &options, &error), ParseResult::kRun) << error;
  EXPECT_EQ(args.rest(), (std::vector<std::string>{"zelv_lidar_sim", "--http-port", "0", "--verbose"}));
  // The null pointer has to move up with the shortened list: four words remain, so it belongs at
  // index 4.
  EXPECT_EQ(args.pointers[args.argc], nullptr);
  EXPECT_TRUE(options.udp_enabled);
  EXPECT_DOUBLE_EQ(options.udp.rate_pps, 250);
  EXPECT_EQ(options.udp.data_port, 7001);
  EXPECT_EQ(options.udp.message_port, 7002);
  EXPECT_EQ(options.udp.status_port, 7003);
  EXPECT_EQ(options.udp.count, 40u);
  // No "--tcp-stream" was given; "--tcp-stream-port" alone switches the TCP stream on.
  EXPECT_TRUE(options.tcp_enabled);
  EXPECT_EQ(options.tcp.count, 7u);
  EXPECT_FALSE(options.tcp.on_command_port) << "a port of its own";
  // The "--scan-" options are shared: type is checked on the UDP side and return mode on the TCP
  // side, though each was given once.
  EXPECT_EQ(options.udp.scan.type, 5u);
  EXPECT_EQ(options.tcp.scan.return_mode, 2u);
  EXPECT_TRUE(options.udp.scan.protocol_v1);
  EXPECT_FALSE(options.writes_files());
}

TEST(StreamOptionsTest, TcpStreamOnTheCommandPortByDefault) {
  Argv args({"zelv_lidar_sim", "--tcp-stream", "--tcp-idle-at-end"});
  StreamOptions options;
  std::string error;
  ASSERT_EQ(parse_stream_options(&args.argc, args.pointers.data(), &options, &error), ParseResult::kRun) << error;
  EXPECT_TRUE(options.tcp_enabled);
  EXPECT_TRUE(options.tcp.on_command_port);
  EXPECT_TRUE(options.tcp.idle_at_end);
  // Only the program name is left, so both flags were taken out.
  EXPECT_EQ(args.argc, 1);
}

TEST(StreamOptionsTest, FileWriterOptions) {
  Argv args({"zelv_lidar_sim", "--write-pcap", "/tmp/x.pcap", "--frames", "3", "--pcap-mtu", "1000",
             "--pcap-ports", "1,2,3", "--pcap-source", "127.0.0.7", "--pcap-cut", "34:142", "--pcap-damage",
             "20:record-header"});
  StreamOptions options;
  std::string error;
  ASSERT_EQ(parse_stream_options(&args.argc, args.pointers.data(), &options, &error), ParseResult::kRun) << error;
  EXPECT_TRUE(options.writes_files());
  EXPECT_EQ(options.frames, 3u);
  EXPECT_EQ(options.pcap_mtu, 1000u);
  // The three ports are given in the order data, message, status; checking the last shows that the
  // list was read to its end.
  EXPECT_EQ(options.pcap_ports.status, 3);
  EXPECT_EQ(options.pcap_source, "127.0.0.7");
  // "34:142" is a frame number and the count of bytes stored for that frame.
  EXPECT_EQ(options.pcap_cut.frame, 34u);
  EXPECT_EQ(options.pcap_cut.captured, 142u);
  EXPECT_EQ(options.pcap_damage.frame, 20u);
  EXPECT_EQ(options.pcap_damage.kind, CaptureDamage::Kind::kRecordHeader);
}

TEST(StreamOptionsTest, BadValuesAreRefused) {
  // Ports must lie in 1 to 65535 here, so 0 and 70000 both fail. The cut and damage options refuse
  // frame 0, as frames count from 1, and need both halves around the colon. The last case has no
  // value after the option.
  const std::vector<std::vector<std::string>> cases = {
      {"--udp-dest", "10.0.0.1"},       // not loopback: the emulator never sends off the host
      {"--udp-dest", "192.168.1.2"},
      {"--udp-dest", "localhost"},
      {"--udp-ports", "1,2"},
      {"--udp-ports", "1,2,70000"},
      {"--udp-ports", "0,2,3"},
      {"--udp-rate", "-1"},
      {"--udp-count", "many"},
      {"--scan-type", "2"},
      {"--scan-type", "11"},
      {"--scan-sub-frames", "0"},
      {"--scan-return-mode", "4"},
      {"--pcap-mtu", "20"},
      {"--pcap-source", "1.2.3"},
      {"--pcap-cut", "34"},
      {"--pcap-cut", "0:142"},
      {"--pcap-cut", "3:70000"},
      {"--pcap-cut", "x:1"},
      {"--pcap-damage", "3"},
      {"--pcap-damage", "0:checksum"},
      {"--pcap-damage", "3:flip"},
      {"--tcp-stream-port"},
  };
  for (const auto& words : cases) {
    std::vector<std::string> all = {"zelv_lidar_sim"};
    all.insert(all.end(), words.begin(), words.end());
    Argv args(all);
    StreamOptions options;
    std::string error;
    // The message guards words[1] because the last case consists of a single word.
    EXPECT_EQ(parse_stream_options(&args.argc, args.pointers.data(), &options, &error), ParseResult::kError)
        << words[0] << " " << (words.size() > 1 ? words[1] : "");
    EXPECT_FALSE(error.empty());
  }
}

TEST(StreamOptionsTest, UdpPortsIpReplies) {
  UdpTargets targets;
  // This is the six-field form, one address per port.
  ASSERT_TRUE(parse_udp_ports_ip("8010,8011,8012,127.0.0.1,127.0.0.1,127.0.0.1", &targets));
  EXPECT_EQ(targets.data_port, 8010);
  EXPECT_EQ(targets.message_port, 8011);
  EXPECT_EQ(targets.status_port, 8012);
  ASSERT_TRUE(parse_udp_ports_ip("1,2,3,239.1.2.3", &targets));
  EXPECT_TRUE(is_allowed_destination(targets.address));
  // In turn: no address, a port that is not a number, an address with three parts, a port above
  // 65535, and an empty reply.
  for (const char* bad : {"1,2,3", "1,2,x,127.0.0.1", "1,2,3,127.0.0", "70000,2,3,127.0.0.1", ""}) {
    EXPECT_FALSE(parse_udp_ports_ip(bad, &targets)) << bad;
  }
  in_addr address{};
  inet_pton(AF_INET, "192.168.10.32", &address);
  EXPECT_FALSE(is_allowed_destination(address));
  inet_pton(AF_INET, "127.3.4.5", &address);
  EXPECT_TRUE(is_allowed_destination(address));
}

}  // namespace
}  // namespace zelv_sim
