/*
 * Gives every scan line and channel a ring id by ranking their computed positions. The constructor
 * loads the motor configuration, which builds the normal table through update(), and then the
 * quiet configuration, which builds the quiet table; get_ring_id() is a plain lookup afterwards.
 * update() can be called again to follow a changed first galvo period. update_mutex_ guards the
 * periods and the line split, while tables_lock_ guards the normal table, so lookups do not wait
 * for a configuration read or a table build.
 */
#include "zelv_sdk_common/ring_id_converter.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "zelv_utils/log.h"

ZELV_LOG_FILE_NAME("ring_id_converter");

namespace zelvar {

namespace {

constexpr size_t kConfigBufferSize = 1024;
constexpr size_t kPeriodBufferSize = 20;
constexpr double kChannelOffset = 1.2;
constexpr double kLineStep = 0.96;
constexpr double kSubLineStep = 0.1;
constexpr double kTurnBack = 3.6;
// Twelve steps of kSubLineStep make 1.2, the value of kChannelOffset, and the last branch of
// get_position() relies on this to continue where the galvo passes end. Change the three constants
// together.
constexpr int64_t kLinesPerGalvoPass = 12;

int config_value(const std::map<std::string, int>& config, const char* key) {
  auto it = config.find(key);
  return it == config.end() ? 0 : it->second;  // a key the text lacks reads as 0
}

// Out-of-range values from the LiDAR are reported with the condition-check lines but only fail the load.
bool check_motor_values(int rpm, int frame_rate, const char* frame_rate_expression) {
  // A key missing from the text reads as 0 and is caught here. The lower bounds also protect the
  // later divisions by both values, and the upper bound lets the frame rate fit its 8-bit field.
  if (rpm < 1 || rpm > RingIdConverter::kMaxRPM) {
    ZLOG_ALWAYS(kLogFatal, "@@@@@@@!!!!@@@@@@@ condition check failed: (%s)", "mtr_f_rpm != 0 && mtr_f_rpm <= kMaxRPM");
    ZLOG_ALWAYS(kLogCriti, "invalid mtr_f_rpm: %d", rpm);
    return false;
  }
  if (frame_rate < 1 || frame_rate > UINT8_MAX) {
    ZLOG_ALWAYS(kLogFatal, "@@@@@@@!!!!@@@@@@@ condition check failed: (%s)", frame_rate_expression);
    ZLOG_ALWAYS(kLogCriti, "invalid frame rate: %d", frame_rate);
    return false;
  }
  return true;
}

}  // namespace

// Empty pieces are kept: "a\n" split at the newline gives "a" and "". An empty delimiter returns
// the whole text as one piece, because searching for it would never advance.
std::vector<std::string> split_string(const std::string& text, const std::string& delimiter) {
  std::vector<std::string> pieces;
  if (delimiter.empty()) {
    pieces.push_back(text);
    return pieces;
  }
  size_t start = 0;
  for (;;) {
    size_t at = text.find(delimiter, start);
    if (at == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + delimiter.size();
  }
}

// Lines that do not split into exactly one key and one value are skipped, including the empty
// piece after a final newline. A value that is not a number or does not fit an int ends the parse
// with -1, and entries added before it stay in the map.
int parse_config_map(const char* buffer, std::map<std::string, int>* map_out) {
  if (buffer == nullptr || map_out == nullptr) {
    ZLOG_ERROR("invalid argument: buffer=%p, map_out=%p", static_cast<const void*>(buffer),
               static_cast<void*>(map_out));
    return -1;
  }
  for (const std::string& line : split_string(buffer, "\n")) {
    std::vector<std::string> parts = split_string(line, " = ");
    if (parts.size() != 2) {
      ZLOG_INFO("ignore config: %s", line.c_str());
      continue;
    }
    int value = 0;
    // std::stoi gives the wanted reading: leading blanks allowed, trailing characters ignored.
    try {
      value = std::stoi(parts[1], nullptr, 10);
    } catch (const std::invalid_argument& e) {
      ZLOG_WARN("std::invalid_argument::what(): %s, value:%s", e.what(), parts[1].c_str());
      return -1;
    } catch (const std::out_of_range& e) {
      ZLOG_WARN("std::out_of_range::what(): %s, value:%s", e.what(), parts[1].c_str());
      return -1;
    }
    map_out->emplace(parts[0], value);  // the first value of a repeated key stays
  }
  return 0;
}

RingIdConverter::RingIdConverter(RingIdConfigSource* source) : source_(source) {
  if (source_ == nullptr) return;
  // The order matters: if the motor configuration or its first update() fails, the quiet
  // configuration is not loaded and the converter is not ready.
  ready_ = load_motor_config() == 0 && load_quiet_config() == 0;
}

uint16_t RingIdConverter::lines_per_frame(int rpm, int frame_rate) {
  // Both divisions drop the remainder. For example, 6000 rpm at 10 frames per second gives 500 /
  // 10 = 50 lines before the cap. The frame rate must not be 0, which both callers have checked.
  int lines = (rpm / 12) / frame_rate;
  if (lines > static_cast<int>(kTableLines)) {
    ZLOG_WARN("%d lines per frame (mtr_f_rpm %d, frame rate %d), only %u get ring ids", lines, rpm, frame_rate,
              kTableLines);
    lines = static_cast<int>(kTableLines);
  }
  return static_cast<uint16_t>(lines);
}

int32_t RingIdConverter::read_config(const char* attribute, std::map<std::string, int>* config) {
  char buffer[kConfigBufferSize] = {};
  int ret = source_->get_attribute_string(attribute, buffer, sizeof(buffer));
  if (ret != 0) {
    ZLOG_ERROR("get motor config error");
    return ret;
  }
  buffer[sizeof(buffer) - 1] = '\0';
  if (parse_config_map(buffer, config) != 0) {
    ZLOG_ERROR("get motor config map failed.");
    return -1;
  }
  return 0;
}

int32_t RingIdConverter::load_motor_config() {
  std::map<std::string, int> config;
  int32_t ret = read_config("internal_motor_config", &config);
  if (ret != 0) return ret;

  {
    // The lock ends with this block because update(), called below, takes the same non-recursive
    // mutex and would otherwise block on itself.
    std::lock_guard<std::mutex> lock(update_mutex_);
    galvo_periods_ = {static_cast<uint16_t>(config_value(config, "galvo_first_period")),
                      static_cast<uint16_t>(config_value(config, "galvo_second_period")),
                      static_cast<uint16_t>(config_value(config, "galvo_third_period")),
                      static_cast<uint16_t>(config_value(config, "galvo_fourth_period"))};
  }
  int rpm = config_value(config, "mtr_f_rpm");
  int frame_rate = config_value(config, "galvo_framerate");
  if (!check_motor_values(rpm, frame_rate, "frame_rate_ > 0")) return -1;

  frame_rate_ = static_cast<uint8_t>(frame_rate);
  // Seconds per facet: at 6000 rpm a revolution takes 0.01 s, which is then divided among the
  // facets. update() uses it to turn galvo periods into line counts.
  facet_time_ = (60.0 / rpm) / kFacetsPerRevolution;
  lines_per_frame_ = lines_per_frame(rpm, frame_rate);
  galvo_pass_count_ = config_value(config, "galvo_third_period") != 0 ? 2 : 1;
  return update();
}

// Builds the quiet table with the largest possible first_lines, which keeps get_position() in its
// first branch for every line. The table is filled during construction, which is why get_ring_id()
// reads it without a lock.
int32_t RingIdConverter::load_quiet_config() {
  std::map<std::string, int> config;
  int32_t ret = read_config("internal_quiet_config", &config);
  if (ret != 0) return ret;

  int rpm = config_value(config, "mtr_f_rpm");
  int frame_rate = config_value(config, "galvo_framerate");
  if (!check_motor_values(rpm, frame_rate, "frame_rate > 0")) return -1;
  // In quiet mode every line is swept in the first galvo period.
  build_table(UINT16_MAX, lines_per_frame(rpm, frame_rate), &quiet_table_);
  return 0;
}

// Reads the first galvo period again and rebuilds the normal table if the line split has changed;
// the other periods keep their loaded values. update_mutex_ is held throughout, so updates run one
// after another, and a failure leaves the previous table in use.
int32_t RingIdConverter::update() {
  std::lock_guard<std::mutex> lock(update_mutex_);
  char buffer[kPeriodBufferSize] = {};
  int ret = source_->get_attribute_string("galvo_first_period", buffer, sizeof(buffer));
  if (ret != 0) {
    ZLOG_ERROR("get galov_first_period failed, stop update ring id table");
    return ret;
  }
  buffer[sizeof(buffer) - 1] = '\0';
  int period = 0;
  try {
    period = std::stoi(buffer, nullptr, 10);
  } catch (const std::invalid_argument& e) {
    ZLOG_WARN("std::invalid_argument::what(): %s, buffer:%s", e.what(), buffer);
    return -1;
  } catch (const std::out_of_range& e) {
    ZLOG_WARN("std::out_of_range::what(): %s, buffer:%s", e.what(), buffer);
    return -1;
  }
  if (period < 0 || period > UINT16_MAX) {  // the period is a 16-bit tick count
    ZLOG_WARN("std::out_of_range::what(): %s, buffer:%s", "galvo_first_period", buffer);
    return -1;
  }
  galvo_periods_[0] = static_cast<uint16_t>(period);
  if (frame_rate_ == 0 || facet_time_ <= 0.0) return -1;  // the motor configuration never loaded

  double all_periods = 0.0;
  for (uint16_t p : galvo_periods_) all_periods += p;
  // Both counts are whole lines, rounded down. With a facet time of 0.002 s, a first period of
  // 0.013 s gives 6 lines; at 10 frames per second and 0.019 s for all periods together, 0.081 s
  // remain, which gives 40.
  auto first = static_cast<int16_t>(std::floor(galvo_periods_[0] / kGalvoTicksPerSecond / facet_time_));
  auto remaining = static_cast<int16_t>(
      std::floor((1.0 / frame_rate_ - all_periods / kGalvoTicksPerSecond) / facet_time_));
  if (normal_built_ && first == first_lines_ && remaining == remaining_lines_) return 0;
  normal_built_ = true;  // the first update always builds, even for a split of (0, 0)
  first_lines_ = first;
  remaining_lines_ = remaining;

  // Built aside, then swapped in: a lookup sees the old table or the new one, never a half-built one.
  Table table{};
  build_table(static_cast<uint16_t>(first), lines_per_frame_, &table);
  std::unique_lock<std::shared_mutex> write(tables_lock_);
  normal_table_ = table;
  return 0;
}

int16_t RingIdConverter::first_period_lines() const {
  std::lock_guard<std::mutex> lock(update_mutex_);
  return first_lines_;
}

int16_t RingIdConverter::remaining_lines() const {
  std::lock_guard<std::mutex> lock(update_mutex_);
  return remaining_lines_;
}

// Ring ids start at 1, so 0 stands for no id: an index out of range, an unknown mode, or a line
// that has no ring position.
uint16_t RingIdConverter::get_ring_id(int32_t mode, uint32_t scan_half, uint32_t scan_line, uint32_t channel) const {
  if (scan_half > 1 || scan_line >= kTableLines || channel >= kChannels) return 0;
  if (mode == kModeQuiet) return quiet_table_[scan_half][scan_line][channel];
  if (mode == kModeNormal) {
    std::shared_lock<std::shared_mutex> read(tables_lock_);
    return normal_table_[scan_half][scan_line][channel];
  }
  return 0;
}

double RingIdConverter::get_position(uint32_t line, uint32_t channel, uint16_t first_lines) const {
  const double offset = channel * kChannelOffset;
  const int64_t l = line;
  const int64_t f = first_lines;
  const int64_t m = galvo_pass_count_;
  // Line counts are far below 2^53: exact as doubles.
  const auto lines = [](int64_t count) { return static_cast<double>(count); };
  if (l < f) return lines(l + 1) * kLineStep + offset;
  if (l < f + kLinesPerGalvoPass) return (lines(l - f) * kSubLineStep + lines(f + 1) * kLineStep) + offset;
  if (l == f + kLinesPerGalvoPass) return kNoRingKey;
  // A second pass stretches this branch from one line to thirteen, f + 13 through f + 25.
  if (l <= f + 1 + kLinesPerGalvoPass * m) {
    return (lines(l - f - 1) * kSubLineStep + lines(f + 1) * kLineStep) + offset + kTurnBack;
  }
  return (lines(m) * kChannelOffset + lines(l - kLinesPerGalvoPass * m) * kLineStep) + offset + kTurnBack;
}

void RingIdConverter::build_table(uint16_t first_lines, uint16_t lines, Table* table) const {
  // Happens when rpm / 12 is below the frame rate. The table stays as it was passed in, which for
  // update() means all ids are 0.
  if (lines == 0) return;
  lines = std::min<uint16_t>(lines, kTableLines);
  struct Entry {
    uint32_t line;
    uint32_t channel;
    double key;
  };
  std::vector<Entry> entries;
  entries.reserve(static_cast<size_t>(lines) * kChannels);
  for (uint32_t line = 0; line < lines; ++line) {
    for (uint32_t channel = 0; channel < kChannels; ++channel) {
      entries.push_back({line, channel, get_position(line, channel, first_lines)});
    }
  }
  // The stable sort gives equal keys a fixed order, by line and then by channel, so the same input
  // yields the same ids.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  uint16_t rank = 0;
  for (const Entry& entry : entries) {
    if (entry.key != kNoRingKey) ++rank;
    const uint16_t id = entry.key != kNoRingKey ? rank : 0;
    (*table)[0][lines - 1 - entry.line][entry.channel] = id;  // half 0 sweeps the lines in reverse
    (*table)[1][entry.line][entry.channel] = id;
  }
}

}  // namespace zelvar
