/*
 * Draws a synthetic NV12 picture into a caller's buffer and reads the frame's sequence number back
 * out of it. FillPattern lays down a flat band chosen by camera, a strip of black or white squares
 * holding the sequence's low bits, a gradient that moves with the sequence, and then the chroma
 * plane. ReadPatternSequence samples that strip, so both must agree on where it starts, on the
 * square size and on the bit count from CounterBits.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include "plat/camera/camera_test.h"

namespace plat::camera::test {
namespace {

constexpr std::uint32_t kCounterBits = 32;
constexpr std::uint32_t kCounterSquare = 16;
constexpr std::uint8_t kBitOne = 235;
constexpr std::uint8_t kBitZero = 16;
constexpr std::uint32_t kGradientPeriod = 512;

std::uint8_t Triangle(std::uint32_t k) {
  k %= kGradientPeriod;
  // Steps 255 and 256 both give 255, and 511 and 0 both give 0, so the wave wraps without a jump.
  return static_cast<std::uint8_t>(k < 256 ? k : kGradientPeriod - 1 - k);
}

// The low bits of the counter that fit the width, one square each.
std::uint32_t CounterBits(std::uint32_t width) { return std::min(kCounterBits, width / kCounterSquare); }

}  // namespace

void FillPattern(std::uint32_t camera_id, std::uint64_t sequence, std::uint8_t* data, std::uint32_t width,
                 std::uint32_t height) {
  if (data == nullptr || width == 0 || height == 0) return;
  const std::uint32_t band_rows = height / 8;
  const std::uint32_t counter_end = std::min(height, band_rows + kCounterSquare);
  // Gives 40, 90, 140 or 190; ids that differ by a multiple of 4 look alike.
  const auto band = static_cast<std::uint8_t>(40 + 50 * (camera_id % 4));
  const auto shift = static_cast<std::uint32_t>((sequence * 2) % kGradientPeriod);

  // Rows of the gradient are windows of one triangle wave.
  std::vector<std::uint8_t> wave(width + kGradientPeriod);
  for (std::uint32_t k = 0; k < wave.size(); ++k) wave[k] = Triangle(k);
  std::uint8_t* y_plane = data;
  for (std::uint32_t row = 0; row < height; ++row) {
    std::uint8_t* line = y_plane + std::size_t{row} * width;
    if (row < band_rows) {
      std::memset(line, band, width);
    } else if (row < counter_end) {
      const auto counter = static_cast<std::uint32_t>(sequence);
      std::memcpy(line, &wave[(row + shift) % kGradientPeriod], width);
      const std::uint32_t bits = CounterBits(width);
      for (std::uint32_t square = 0; square < bits; ++square) {
        // Highest bit leftmost: width 64 has four squares, so sequence 5 is drawn as 0101.
        const bool one = ((counter >> (bits - 1 - square)) & 1u) != 0;
        std::memset(line + square * kCounterSquare, one ? kBitOne : kBitZero, kCounterSquare);
      }
    } else {
      std::memcpy(line, &wave[(row + shift) % kGradientPeriod], width);
    }
  }
  std::vector<std::uint8_t> uv_row(width);
  for (std::uint32_t x = 0; x + 1 < width; x += 2) {
    uv_row[x] = static_cast<std::uint8_t>(96 + (std::uint64_t{x} * 64) / width);
    uv_row[x + 1] = static_cast<std::uint8_t>(100 + 20 * (camera_id % 4));
  }
  // The chroma adds height / 2 rows, so data must hold width * height * 3 / 2 bytes for even
  // sizes.
  std::uint8_t* uv_plane = data + std::size_t{width} * height;
  for (std::uint32_t row = 0; row < height / 2; ++row) {
    std::memcpy(uv_plane + std::size_t{row} * width, uv_row.data(), width);
  }
}

std::uint32_t ReadPatternSequence(const std::uint8_t* data, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t row = height / 8 + kCounterSquare / 2;
  // A picture too low for the strip's middle row gives 0, the same as a drawn zero.
  if (data == nullptr || row >= height) return 0;
  const std::uint8_t* line = data + std::size_t{row} * width;
  std::uint32_t value = 0;
  for (std::uint32_t square = 0; square < CounterBits(width); ++square) {
    // Sampling the square's centre keeps clear of its edges.
    value = (value << 1) | (line[square * kCounterSquare + kCounterSquare / 2] > 128 ? 1u : 0u);
  }
  return value;
}

}  // namespace plat::camera::test
