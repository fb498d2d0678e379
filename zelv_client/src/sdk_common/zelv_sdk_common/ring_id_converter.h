// Ring ids of the LiDAR's scan lines: (working mode, scan half, scan line, channel) -> the 1-based rank of that
// line and channel among all lines and channels of one frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

// What the conversion to Cartesian points and the public API look ring ids up through.
class RingIdConverterInterface {
 public:
  virtual ~RingIdConverterInterface() = default;
  // 0 for an unknown mode or a position outside the tables. Safe from any thread.
  virtual uint16_t get_ring_id(int32_t mode, uint32_t scan_half, uint32_t scan_line, uint32_t channel) const = 0;
};

namespace zelvar {

// Reads the LiDAR's attributes as text; the LiDAR client implements it.
class RingIdConfigSource {
 public:
  virtual ~RingIdConfigSource() = default;
  // Copies the attribute's text, NUL-terminated, into buffer (size bytes). 0 on success, else an error code.
  virtual int get_attribute_string(const char* attribute, char* buffer, size_t size) = 0;
};

// Splits text at every occurrence of delimiter (a text without it gives one piece; "" gives one empty piece).
std::vector<std::string> split_string(const std::string& text, const std::string& delimiter);

// Parses "key = value" lines (base-10 ints) into map_out. Pieces that are not one "key = value" are skipped; a key
// seen twice keeps its first value. -1 for a null argument or a value that is not an int, else 0.
int parse_config_map(const char* buffer, std::map<std::string, int>* map_out);

class RingIdConverter : public RingIdConverterInterface {
 public:
  static constexpr int kMaxRPM = 12000;
  static constexpr int kFacetsPerRevolution = 5;
  static constexpr double kGalvoTicksPerSecond = 15000.0;
  static constexpr uint32_t kChannels = 4;
  static constexpr uint32_t kTableLines = 100;
  static constexpr int32_t kModeNormal = 3;
  static constexpr int32_t kModeQuiet = 7;
  // Line key of the line swept while the galvo mirror turns back: it gets no ring id.
  static constexpr double kNoRingKey = -1.7976931348623157e308;

  // [scan half][line][channel]
  using Table = std::array<std::array<std::array<uint16_t, kChannels>, kTableLines>, 2>;

  // Loads both configurations from the LiDAR; is_ready() tells whether both loads succeeded. `source` must
  // outlive the converter.
  explicit RingIdConverter(RingIdConfigSource* source);
  ~RingIdConverter() override = default;
  RingIdConverter(const RingIdConverter&) = delete;
  RingIdConverter& operator=(const RingIdConverter&) = delete;

  bool is_ready() const { return ready_; }

  // Re-reads "galvo_first_period" and rebuilds the mode-3 table when the line split changed. 0 on success, else
  // the error; a failure keeps the previous table. Call from one thread at a time (updates are serialised anyway).
  int32_t update();

  uint16_t get_ring_id(int32_t mode, uint32_t scan_half, uint32_t scan_line, uint32_t channel) const override;

  // Ordering key of line (0-based) and channel with F first-period lines and the converter's galvo pass count.
  double get_position(uint32_t line, uint32_t channel, uint16_t first_lines) const;

  // Fills `table` with the ranks of lines 0..lines-1 (lines at most kTableLines); nothing changes when lines is 0.
  void build_table(uint16_t first_lines, uint16_t lines, Table* table) const;

  // Read-only views for diagnostics and tests.
  uint16_t lines_per_frame() const { return lines_per_frame_; }
  int16_t first_period_lines() const;
  int16_t remaining_lines() const;
  uint8_t galvo_pass_count() const { return galvo_pass_count_; }

 private:
  int32_t load_motor_config();
  int32_t load_quiet_config();
  // Reads and parses one configuration attribute; 0 or the failure.
  int32_t read_config(const char* attribute, std::map<std::string, int>* config);
  // Lines per frame from motor speed and frame rate, capped at kTableLines.
  static uint16_t lines_per_frame(int rpm, int frame_rate);

  RingIdConfigSource* const source_;
  // Written only by the constructor's loads.
  uint8_t galvo_pass_count_ = 2;
  uint8_t frame_rate_ = 0;
  double facet_time_ = 0.0;
  uint16_t lines_per_frame_ = 0;
  bool ready_ = false;

  mutable std::mutex update_mutex_;  // serialises update(); guards galvo_periods_, first_lines_, remaining_lines_,
                                     // normal_built_
  bool normal_built_ = false;
  std::array<uint16_t, 4> galvo_periods_{};
  int16_t first_lines_ = 0;
  int16_t remaining_lines_ = 0;

  mutable std::shared_mutex tables_lock_;  // guards normal_table_ (writers swap in a finished table)
  Table quiet_table_{};                    // built by the constructor, read-only afterwards
  Table normal_table_{};
};

}  // namespace zelvar
