/*
 * Checks how RingIdConverter turns motor and galvo settings into ring ids, using a configuration
 * source that answers from in-memory maps. The converter reads three attributes while it is
 * constructed, builds one table for mode 3 and one for mode 7, and answers lookups by mode, scan
 * half, line and channel. Later calls to update() take a new first period from the same source, so
 * the source must outlive the converter. Tests change the maps between calls and then compare ids,
 * return codes and captured log lines. An id of 0 means that there is no ring for that position.
 */
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_lines_capture.h"
#include "zelv_sdk_common/ring_id_converter.h"

namespace zelvar {
namespace {

using Row = std::array<uint16_t, 4>;

// Stands in for the LiDAR client: attribute texts, or an error code for an attribute.
class FakeLidarConfig : public RingIdConfigSource {
 public:
  // An entry in errors_ wins over a text for the same attribute. An unknown attribute and a buffer
  // without room for the text plus its NUL both give -1, and the buffer is left untouched in those
  // cases.
  int get_attribute_string(const char* attribute, char* buffer, size_t size) override {
    ++reads_[attribute];
    auto error = errors_.find(attribute);
    if (error != errors_.end()) return error->second;
    auto it = texts_.find(attribute);
    if (it == texts_.end()) return -1;
    if (it->second.size() + 1 > size) return -1;
    std::memcpy(buffer, it->second.c_str(), it->second.size() + 1);
    return 0;
  }

  std::map<std::string, std::string> texts_;
  std::map<std::string, int> errors_;
  std::map<std::string, int> reads_;
};

std::string motor_config(int rpm, int frame_rate, int first, int second, int third, int fourth) {
  return "mtr_f_rpm = " + std::to_string(rpm) + "\ngalvo_framerate = " + std::to_string(frame_rate) +
         "\ngalvo_first_period = " + std::to_string(first) + "\ngalvo_second_period = " + std::to_string(second) +
         "\ngalvo_third_period = " + std::to_string(third) + "\ngalvo_fourth_period = " + std::to_string(fourth) +
         "\n";
}

// Mode 3: 1920 rpm at 10 frames/s gives N = 16 lines; a first period of 200 ticks gives F = 2; no third period
// gives M = 1. Mode 7: 360 rpm at 10 frames/s gives N = 3.
FakeLidarConfig standard_config() {
  // The line counts fit rpm / 60 * 5 / frame rate: 1920 / 60 * 5 / 10 = 16 and 360 / 60 * 5 / 10 =
  // 3. One line of mode 3 takes 0.1 / 16 = 0.00625 s, and 200 ticks at 15000 per second take
  // 0.0133 s, which is 2.13 lines, cut to 2.
  FakeLidarConfig config;
  config.texts_["internal_motor_config"] = motor_config(1920, 10, 200, 800, 0, 300);
  config.texts_["internal_quiet_config"] = "mtr_f_rpm = 360\ngalvo_framerate = 10\n";
  // The first period is also an attribute of its own, and this is the one that update() follows.
  config.texts_["galvo_first_period"] = "200";
  return config;
}

Row row(const RingIdConverter& converter, int32_t mode, uint32_t half, uint32_t line) {
  Row r;
  for (uint32_t c = 0; c < 4; ++c) r[c] = converter.get_ring_id(mode, half, line, c);
  return r;
}

TEST(RingIdConverter, QuietModeTableRanksLinesAndChannels) {
  FakeLidarConfig config = standard_config();
  RingIdConverter converter(&config);
  ASSERT_TRUE(converter.is_ready());

  EXPECT_EQ(row(converter, 7, 1, 0), (Row{1, 3, 6, 9}));
  EXPECT_EQ(row(converter, 7, 1, 1), (Row{2, 5, 8, 11}));
  EXPECT_EQ(row(converter, 7, 1, 2), (Row{4, 7, 10, 12}));
  // Half 0 sweeps the lines in reverse.
  EXPECT_EQ(row(converter, 7, 0, 0), (Row{4, 7, 10, 12}));
  EXPECT_EQ(row(converter, 7, 0, 1), (Row{2, 5, 8, 11}));
  EXPECT_EQ(row(converter, 7, 0, 2), (Row{1, 3, 6, 9}));
  EXPECT_EQ(row(converter, 7, 1, 3), (Row{0, 0, 0, 0}));
}

TEST(RingIdConverter, NormalModeTableSkipsTheTurnBackLine) {
  FakeLidarConfig config = standard_config();
  RingIdConverter converter(&config);
  ASSERT_TRUE(converter.is_ready());
  EXPECT_EQ(converter.lines_per_frame(), 16);
  EXPECT_EQ(converter.first_period_lines(), 2);
  EXPECT_EQ(converter.galvo_pass_count(), 1);
  // (0.1 - 1300 / 15000) / 0.00625 = 2.13
  EXPECT_EQ(converter.remaining_lines(), 2);

  EXPECT_EQ(row(converter, 3, 1, 14), (Row{0, 0, 0, 0}));
  EXPECT_EQ(row(converter, 3, 1, 15), (Row{57, 58, 59, 60}));
  EXPECT_EQ(row(converter, 3, 1, 0), (Row{1, 3, 10, 24}));
  EXPECT_EQ(row(converter, 3, 0, 15), (Row{1, 3, 10, 24}));
  EXPECT_EQ(row(converter, 3, 0, 1), (Row{0, 0, 0, 0}));

  // Every other entry gets one of the ids 1 .. 4N - 4 exactly once.
  std::vector<int> seen(61, 0);
  for (uint32_t line = 0; line < 16; ++line) {
    for (uint32_t c = 0; c < 4; ++c) ++seen[converter.get_ring_id(3, 1, line, c)];
  }
  // The four zeros are the four channels of the one skipped line, which leaves 4 * 15 = 60 ids.
  EXPECT_EQ(seen[0], 4);
  for (int id = 1; id <= 60; ++id) EXPECT_EQ(seen[id], 1) << "ring id " << id;
}

// Covers unknown modes, a half above 1, the first line and the first channel past the table, and
// the largest unsigned values. The latter would slip through a bounds check done on signed numbers
// or after an addition that wraps.
TEST(RingIdConverter, LookupsOutsideTheTablesGiveZero) {
  FakeLidarConfig config = standard_config();
  RingIdConverter converter(&config);
  ASSERT_TRUE(converter.is_ready());
  const struct {
    int32_t mode;
    uint32_t half, line, channel;
  } cases[] = {{5, 1, 0, 0}, {0, 1, 0, 0}, {-3, 1, 0, 0}, {3, 2, 0, 0}, {3, 1, 100, 0}, {3, 1, 0, 4}, {7, 1, 0, 4},
               {7, 0xFFFFFFFFu, 0, 0}, {3, 1, 0xFFFFFFFFu, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(converter.get_ring_id(c.mode, c.half, c.line, c.channel), 0)
        << c.mode << " " << c.half << " " << c.line << " " << c.channel;
  }
}

TEST(RingIdConverter, PositionKeysFollowTheGalvoSweep) {
  FakeLidarConfig config = standard_config();
  RingIdConverter converter(&config);
  ASSERT_EQ(converter.galvo_pass_count(), 1);
  EXPECT_DOUBLE_EQ(converter.get_position(0, 0, 2), 0.96);
  EXPECT_DOUBLE_EQ(converter.get_position(1, 3, 2), 2 * 0.96 + 3 * 1.2);
  EXPECT_DOUBLE_EQ(converter.get_position(5, 0, 2), 3 * 0.1 + 3 * 0.96);
  EXPECT_EQ(converter.get_position(14, 2, 2), RingIdConverter::kNoRingKey);
  EXPECT_DOUBLE_EQ(converter.get_position(15, 1, 2), 12 * 0.1 + 3 * 0.96 + 1.2 + 3.6);
  EXPECT_DOUBLE_EQ(converter.get_position(20, 0, 2), 1.2 + 8 * 0.96 + 3.6);
  // In double arithmetic 3 * 1.2 is not the same value as 3.6. Keys summed in a different order
  // can differ in the last digit, so the other comparisons allow for rounding.
  EXPECT_EQ(3 * 1.2, 3.5999999999999996);
}

// The motor text keeps its period of 200 throughout, so the new split can only come from the
// separate attribute. 201 ticks are 2.14 lines and still give F = 2.
TEST(RingIdConverter, UpdateRebuildsOnlyWhenTheLineSplitChanges) {
  FakeLidarConfig config = standard_config();
  RingIdConverter converter(&config);
  ASSERT_TRUE(converter.is_ready());

  config.texts_["galvo_first_period"] = "201";  // still F = 2
  EXPECT_EQ(converter.update(), 0);
  EXPECT_EQ(converter.first_period_lines(), 2);
  EXPECT_EQ(row(converter, 3, 1, 14), (Row{0, 0, 0, 0}));

  config.texts_["galvo_first_period"] = "300";  // 3.2 lines: F = 3
  EXPECT_EQ(converter.update(), 0);
  EXPECT_EQ(converter.first_period_lines(), 3);
  // With F = 3 the skipped line moves from 14 to 15.
  EXPECT_EQ(row(converter, 3, 1, 15), (Row{0, 0, 0, 0}));
  EXPECT_NE(row(converter, 3, 1, 14), (Row{0, 0, 0, 0}));
  // The quiet table never changes after construction.
  EXPECT_EQ(row(converter, 7, 1, 0), (Row{1, 3, 6, 9}));
}

// A failed update must report the error and leave the old ids in use. Text that cannot be used
// gives -1, while an error from the source is passed on unchanged, here -7. The values 70000 and
// -5 are valid for stoi and are refused by a separate range check. The bare "stoi" in the expected
// lines is the exception text of libstdc++.
TEST(RingIdConverter, FailedUpdatesKeepTheTable) {
  FakeLidarConfig config = standard_config();
  RingIdConverter converter(&config);
  ASSERT_TRUE(converter.is_ready());
  const Row before = row(converter, 3, 1, 0);

  const struct {
    const char* text;
    int error;
    int32_t expected;
    const char* line;
  } cases[] = {
      {"abc", 0, -1, "std::invalid_argument::what(): stoi, buffer:abc"},
      {"99999999999", 0, -1, "std::out_of_range::what(): stoi, buffer:99999999999"},
      {"70000", 0, -1, "std::out_of_range::what(): galvo_first_period, buffer:70000"},
      {"-5", 0, -1, "std::out_of_range::what(): galvo_first_period, buffer:-5"},
      {"", -7, -7, "get galov_first_period failed, stop update ring id table"},
  };
  for (const auto& c : cases) {
    test_support::LogLines log;
    config.texts_["galvo_first_period"] = c.text;
    if (c.error != 0) config.errors_["galvo_first_period"] = c.error;
    EXPECT_EQ(converter.update(), c.expected) << c.text;
    EXPECT_TRUE(log.has(c.line)) << log.dump();
    EXPECT_EQ(row(converter, 3, 1, 0), before);
    // Errors take precedence over texts, so a leftover entry would hide the text of the next case.
    config.errors_.clear();
  }
}

// Each case spoils one setting and expects a failed load with a matching log line. 12001 is just
// above the 12000 that another test accepts. A frame rate of 256 becomes 0 in one byte, yet the
// log must show the number as configured. For -1920 a signed comparison with the maximum would
// succeed, so the check must not be made on signed values. 4294967296 is 2^32 and too large for
// int.
TEST(RingIdConverter, BadConfigurationsFailTheLoadWithoutAborting) {
  const std::string rpm_check = "@@@@@@@!!!!@@@@@@@ condition check failed: (mtr_f_rpm != 0 && mtr_f_rpm <= kMaxRPM)";
  const struct {
    const char* name;
    std::string motor;
    std::string quiet;
    std::vector<std::string> lines;
  } cases[] = {
      {"rpm above the maximum", motor_config(12001, 10, 200, 800, 0, 300), "mtr_f_rpm = 360\ngalvo_framerate = 10",
       {rpm_check, "invalid mtr_f_rpm: 12001"}},
      {"rpm zero", motor_config(0, 10, 200, 800, 0, 300), "mtr_f_rpm = 360\ngalvo_framerate = 10",
       {rpm_check, "invalid mtr_f_rpm: 0"}},
      {"rpm negative", motor_config(-1920, 10, 200, 800, 0, 300), "mtr_f_rpm = 360\ngalvo_framerate = 10",
       {rpm_check, "invalid mtr_f_rpm: -1920"}},
      {"no frame rate", "mtr_f_rpm = 1920\ngalvo_first_period = 200", "mtr_f_rpm = 360\ngalvo_framerate = 10",
       {"@@@@@@@!!!!@@@@@@@ condition check failed: (frame_rate_ > 0)", "invalid frame rate: 0"}},
      {"frame rate wraps a byte", motor_config(1920, 256, 200, 800, 0, 300), "mtr_f_rpm = 360\ngalvo_framerate = 10",
       {"@@@@@@@!!!!@@@@@@@ condition check failed: (frame_rate_ > 0)", "invalid frame rate: 256"}},
      {"quiet frame rate zero", motor_config(1920, 10, 200, 800, 0, 300), "mtr_f_rpm = 360\ngalvo_framerate = 0",
       {"@@@@@@@!!!!@@@@@@@ condition check failed: (frame_rate > 0)", "invalid frame rate: 0"}},
      {"quiet rpm too high", motor_config(1920, 10, 200, 800, 0, 300), "mtr_f_rpm = 20000\ngalvo_framerate = 10",
       {rpm_check, "invalid mtr_f_rpm: 20000"}},
      {"value not a number", "mtr_f_rpm = abc\ngalvo_framerate = 10", "mtr_f_rpm = 360\ngalvo_framerate = 10",
       {"std::invalid_argument::what(): stoi, value:abc", "get motor config map failed."}},
      {"value too large", "mtr_f_rpm = 1920\ngalvo_framerate = 4294967296", "mtr_f_rpm = 360\ngalvo_framerate = 10",
       {"std::out_of_range::what(): stoi, value:4294967296", "get motor config map failed."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLidarConfig config = standard_config();
    config.texts_["internal_motor_config"] = c.motor;
    config.texts_["internal_quiet_config"] = c.quiet;
    // The capture has to exist before the converter, because loading and its log output happen in
    // the constructor.
    test_support::LogLines log;
    RingIdConverter converter(&config);
    EXPECT_FALSE(converter.is_ready());
    for (const auto& line : c.lines) EXPECT_TRUE(log.has(line)) << line << "\n" << log.dump();
  }
}

// All three attributes are required: each one alone can make the load fail, although the other two
// are readable.
TEST(RingIdConverter, UnreadableAttributesFailTheLoad) {
  for (const char* attribute : {"internal_motor_config", "internal_quiet_config", "galvo_first_period"}) {
    SCOPED_TRACE(attribute);
    FakeLidarConfig config = standard_config();
    config.errors_[attribute] = -3;
    test_support::LogLines log;
    RingIdConverter converter(&config);
    EXPECT_FALSE(converter.is_ready());
    EXPECT_GT(log.count(), 0u);
  }
}

// The formula gives 12000 / 60 * 5 / 1 = 1000 lines, far more than the table holds. After the cap,
// 100 lines with four channels give ids up to 400, and in mode 7 no line is skipped, so no entry
// may be 0.
TEST(RingIdConverter, LinesPerFrameAreCappedAtTheTableSize) {
  FakeLidarConfig config;
  // 12000 rpm at 1 frame/s: 1000 lines per frame.
  config.texts_["internal_motor_config"] = motor_config(12000, 1, 200, 800, 0, 300);
  config.texts_["internal_quiet_config"] = "mtr_f_rpm = 12000\ngalvo_framerate = 1";
  config.texts_["galvo_first_period"] = "200";
  RingIdConverter converter(&config);
  ASSERT_TRUE(converter.is_ready());
  EXPECT_EQ(converter.lines_per_frame(), RingIdConverter::kTableLines);
  uint16_t largest = 0;
  for (uint32_t line = 0; line < RingIdConverter::kTableLines; ++line) {
    for (uint32_t c = 0; c < 4; ++c) {
      EXPECT_NE(converter.get_ring_id(7, 1, line, c), 0);
      largest = std::max(largest, converter.get_ring_id(7, 1, line, c));
    }
  }
  EXPECT_EQ(largest, 400);
  EXPECT_EQ(converter.get_ring_id(7, 1, 100, 0), 0);
}

TEST(RingIdConverter, ConfigTextParsing) {
  std::map<std::string, int> map;
  test_support::LogLines log;
  // The first value of a repeated key stays, so a remains 1. Blanks before a number are skipped
  // and parsing stops at the first non-digit, which turns " -7xyz" into -7. A line must split into
  // exactly two parts; others are logged and ignored without failing the call.
  ASSERT_EQ(parse_config_map("a = 1\nno separator here\nb =  -7xyz\na = 5\nc = 2 = 3\n", &map), 0);
  EXPECT_EQ(map, (std::map<std::string, int>{{"a", 1}, {"b", -7}}));
  EXPECT_TRUE(log.has("ignore config: no separator here"));
  EXPECT_TRUE(log.has("ignore config: c = 2 = 3"));

  EXPECT_EQ(parse_config_map(nullptr, &map), -1);
  EXPECT_EQ(parse_config_map("a = 1", nullptr), -1);
  char expected[128];
  // How %p prints a null pointer depends on the C library, so the expected line is built with the
  // same format.
  snprintf(expected, sizeof(expected), "invalid argument: buffer=%p, map_out=%p", static_cast<void*>(nullptr),
           static_cast<void*>(&map));
  EXPECT_TRUE(log.has(kLogError, expected)) << log.dump();

  // A separator at the end yields a final empty piece.
  EXPECT_EQ(split_string("a\nb\n", "\n"), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(split_string("k = v", " = "), (std::vector<std::string>{"k", "v"}));
}

// Readers look up ids while another thread switches between the two splits. Each id must belong to
// one complete table or the other; a value outside the two known ones would mean that a reader saw
// a table during its rebuild.
TEST(RingIdConverter, LookupsNeverSeeAHalfBuiltTable) {
  FakeLidarConfig config = standard_config();
  RingIdConverter converter(&config);
  ASSERT_TRUE(converter.is_ready());
  // Line 0, channel 0 has ring id 1 with either split; line 13 channel 3 differs between F = 2 and F = 3.
  const uint16_t with_f2 = converter.get_ring_id(3, 1, 13, 3);
  config.texts_["galvo_first_period"] = "300";
  ASSERT_EQ(converter.update(), 0);
  const uint16_t with_f3 = converter.get_ring_id(3, 1, 13, 3);
  ASSERT_NE(with_f2, with_f3);
  ASSERT_NE(with_f2, 0);
  ASSERT_NE(with_f3, 0);

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const uint16_t id = converter.get_ring_id(3, 1, 13, 3);
        if (id != with_f2 && id != with_f3) ++bad;
        if (converter.get_ring_id(3, 1, 0, 0) != 1) ++bad;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // The loop starts from 300, so every pass changes the split and forces a rebuild. Only this
    // thread touches the maps, which have no lock; the readers call nothing but get_ring_id.
    config.texts_["galvo_first_period"] = (i % 2 == 0) ? "200" : "300";
    ASSERT_EQ(converter.update(), 0);
  }
  // Must be set before the joins, since the readers loop until they see it.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace zelvar
