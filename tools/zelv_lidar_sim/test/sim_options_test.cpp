/*
 * Checks how the emulator's command line becomes a LidarSimOptions. Each test hands literal words
 * to parse(), which puts a program name in front and calls parse_sim_options, then compares the
 * ParseResult, the filled fields and the error text. The cases cover the defaults, a long line
 * that mixes flags with valued options, refused values, and the help text, which has to keep up
 * with reply_fault_names(). Nothing here opens a socket or starts the emulator.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelv_lidar_sim/sim_options.h"

namespace zelv_sim {
namespace {

// Takes args by value, so putting argv[0] in front changes only this copy; parse({}) therefore
// passes an argc of 1. No null pointer follows the last word, so the parser must stop at argc:
// with a lone "--http-port", argc is 2 and argv[2] would lie outside the vector.
ParseResult parse(std::vector<const char*> args, LidarSimOptions* options, std::string* error) {
  args.insert(args.begin(), "zelv_lidar_sim");
  return parse_sim_options(static_cast<int>(args.size()), args.data(), options, error);
}

TEST(SimOptions, DefaultsListenOnLoopbackWithTheFixedLogPort) {
  LidarSimOptions options;
  std::string error;
  ASSERT_EQ(parse({}, &options, &error), ParseResult::kRun);
  EXPECT_EQ(options.address, "127.0.0.1");
  EXPECT_EQ(options.http_port, 8001);
  EXPECT_EQ(options.service_port, 8675);
  EXPECT_TRUE(options.reply_style.checksum_header);
  EXPECT_EQ(options.reply_style.split_writes, 1);
}

TEST(SimOptions, EveryOptionLandsInItsField) {
  LidarSimOptions options;
  std::string error;
  // Flags stand between valued options, so an option that consumed one word too many or too few
  // would shift what follows and fail a later check. Port 0 is a valid value here.
  ASSERT_EQ(parse({"--address", "127.0.0.7", "--http-port", "0", "--service-port", "9000", "--no-checksum",
                   "--split", "3", "--split-delay-ms", "5", "--set", "sn=ABC=1", "--fault", "wrong-checksum",
                   "--key-fault", "model=not-found", "--file", "cal=/tmp/x", "--log", "uds=/tmp/y",
                   "--file-fault", "corrupt-digest", "--accept-bad-checksum", "--duration", "1.5", "--no-service"},
                  &options, &error),
            ParseResult::kRun)
      << error;
  EXPECT_EQ(options.address, "127.0.0.7");
  EXPECT_EQ(options.http_port, 0);
  EXPECT_EQ(options.service_port, 9000);
  EXPECT_FALSE(options.reply_style.checksum_header);
  EXPECT_EQ(options.reply_style.split_writes, 3);
  EXPECT_EQ(options.reply_style.split_delay_ms, 5);
  ASSERT_EQ(options.values.size(), 1u);
  EXPECT_EQ(options.values[0].first, "sn");
  EXPECT_EQ(options.values[0].second, "ABC=1");  // split at the first '='
  EXPECT_EQ(options.fault, ReplyFault::kWrongChecksum);
  ASSERT_EQ(options.key_faults.size(), 1u);
  EXPECT_EQ(options.key_faults[0].second, ReplyFault::kNotFound);
  EXPECT_EQ(options.files.at(0).second, "/tmp/x");
  EXPECT_EQ(options.logs.at(0).first, "uds");
  EXPECT_EQ(options.file_fault, FileFault::kCorruptDigest);
  EXPECT_FALSE(options.require_request_checksum);
  EXPECT_DOUBLE_EQ(options.duration_sec, 1.5);
  EXPECT_FALSE(options.service_enabled);
}

TEST(SimOptions, MalformedValuesAreRefusedWithAReason) {
  // 65536 is one above the largest 16-bit port, the second "--http-port" has no value, and "=x"
  // has an empty key. "k=bad" is well formed but names no known fault.
  const std::vector<std::vector<const char*>> cases = {
      {"--http-port", "65536"}, {"--http-port", "-1"},  {"--http-port"},           {"--address", "localhost"},
      {"--split", "0"},         {"--set", "novalue"},   {"--set", "=x"},           {"--fault", "nonsense"},
      {"--duration", "-2"},     {"--file-fault", "no"}, {"--bogus"},              {"--key-fault", "k=bad"},
  };
  for (const auto& args : cases) {
    LidarSimOptions options;
    std::string error;
    EXPECT_EQ(parse(args, &options, &error), ParseResult::kError) << args[0];
    EXPECT_FALSE(error.empty()) << args[0];
  }
}

TEST(SimOptions, HelpNamesEveryFault) {
  LidarSimOptions options;
  std::string error;
  EXPECT_EQ(parse({"--help"}, &options, &error), ParseResult::kHelp);
  const std::string usage = sim_usage();
  for (const std::string& name : reply_fault_names()) EXPECT_NE(usage.find(name), std::string::npos) << name;
}

}  // namespace
}  // namespace zelv_sim
