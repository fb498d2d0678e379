// Command line of the LiDAR emulator's raw-data side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelv_lidar_sim/raw_options.h"

namespace zelv_sim {
namespace {

// Runs parse_raw_options over the words; *rest receives what it left for the other parsers.
ParseResult parse(std::vector<std::string> words, RawStreamOptions* options, std::vector<std::string>* rest,
                  std::string* error) {
  // The parser gets an argument vector shaped like main's, so a program name goes in front. It is
  // inserted before any pointer is taken, because insertion moves the strings and can reallocate
  // the vector.
  words.insert(words.begin(), "zelv_lidar_sim");
  std::vector<char*> argv;
  // These pointers refer to the characters of this function's own copy of the words, so words must
  // stay unchanged until rest has been filled.
  for (std::string& w : words) argv.push_back(w.data());
  // The closing null matches main's argv and is not counted in argc.
  argv.push_back(nullptr);
  int argc = static_cast<int>(words.size());
  const ParseResult result = parse_raw_options(&argc, argv.data(), options, error);
  // The parser lowers argc to what it left and moves those words to the front; element 0, the
  // program name, is skipped. The assignment copies the text, so rest outlives words.
  rest->assign(argv.begin() + 1, argv.begin() + argc);
  return result;
}

TEST(RawSimOptions, ValuesAreTakenOthersLeftInOrder) {
  RawStreamOptions options;
  std::vector<std::string> rest;
  std::string error;
  // "--raw-no-last" takes no value, so the "--help" behind it must survive as a word of its own.
  ASSERT_EQ(parse({"--http-port", "0", "--raw-order", "0,2,1", "--raw-sn", "S N", "--verbose", "--raw-cause",
                   "why", "--raw-msg-id", "7", "--raw-chunk-bytes", "512", "--raw-recordings", "3",
                   "--raw-interval-ms", "0", "--raw-source", "127.0.0.2", "--raw-no-last", "--help"},
                  &options, &rest, &error),
            ParseResult::kRun)
      << error;
  EXPECT_EQ(rest, (std::vector<std::string>{"--http-port", "0", "--verbose", "--help"}));
  EXPECT_EQ(options.order, (std::vector<uint32_t>{0, 2, 1}));
  EXPECT_EQ(options.sn, "S N");
  EXPECT_EQ(options.cause, "why");
  EXPECT_EQ(options.msg_id, 7u);
  EXPECT_EQ(options.chunk_bytes, 512u);
  EXPECT_EQ(options.recordings, 3u);
  EXPECT_EQ(options.interval_ms, 0u);
  EXPECT_EQ(options.source_address, "127.0.0.2");
  EXPECT_FALSE(options.mark_last);
}

TEST(RawSimOptions, InvalidValuesAreRefused) {
  // "--raw-sn" stands last and so has no value. The unknown "--raw-frobnicate" is an error,
  // whereas "--verbose", without the raw prefix, is left for other parsers.
  const std::vector<std::vector<std::string>> cases = {
      {"--raw-order", "1,,2"},        {"--raw-order", "1,2,"},       {"--raw-order", "a"},
      {"--raw-order", "1000001"},     {"--raw-chunk-bytes", "0"},    {"--raw-chunk-bytes", "65001"},
      {"--raw-recordings", "101"},    {"--raw-recordings", "0"},     {"--raw-interval-ms", "10001"},
      {"--raw-source", "10.0.0.1"},   {"--raw-source", "localhost"}, {"--raw-msg-id", "-1"},
      {"--raw-sn"},                   {"--raw-frobnicate", "1"},
  };
  for (const std::vector<std::string>& words : cases) {
    RawStreamOptions options;
    std::vector<std::string> rest;
    std::string error;
    EXPECT_EQ(parse(words, &options, &rest, &error), ParseResult::kError) << words[0];
    EXPECT_FALSE(error.empty());
  }
}

TEST(RawSimOptions, OrderListIsBounded) {
  std::string order = "0";
  // Starting at 1 counts the "0" already there: a maximum of 4 would give "0,1,2,3".
  for (size_t i = 1; i < kRawMaxOrderEntries; ++i) order += "," + std::to_string(i);
  RawStreamOptions options;
  std::vector<std::string> rest;
  std::string error;
  EXPECT_EQ(parse({"--raw-order", order}, &options, &rest, &error), ParseResult::kRun) << error;
  EXPECT_EQ(options.order.size(), kRawMaxOrderEntries);
  // One entry too many; 1 was accepted as a value above, so its range is not the cause.
  EXPECT_EQ(parse({"--raw-order", order + ",1"}, &options, &rest, &error), ParseResult::kError);
}

TEST(RawSimOptions, HelpNamesEveryOption) {
  const std::string help = raw_usage();
  // The last two strings are not options, but the help text must contain them too.
  for (const char* option : {"--raw-msg-id", "--raw-sn", "--raw-cause", "--raw-order", "--raw-no-last",
                             "--raw-chunk-bytes", "--raw-recordings", "--raw-interval-ms", "--raw-source",
                             "udp_raw_port", "65535"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace zelv_sim
