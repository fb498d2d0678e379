// Remap files: what counts as a file of maps, and what is refused without blocking.
#include "camera_parking/remap_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "test_support/scratch_dir.h"

namespace camera_parking {
namespace {

std::string FloatBytes(const std::vector<float>& values) {
  std::string bytes(values.size() * 4, '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

TEST(RemapFile, ElementCountIsTheSizeInWholeFourByteElements) {
  EXPECT_EQ(RemapElementCount(8294400), 2073600u) << "1920 x 1080 maps";
  EXPECT_EQ(RemapElementCount(10), 2u);
  EXPECT_EQ(RemapElementCount(3), 0u);
}

TEST(RemapFile, ExactlyTheWantedElementsOfARegularFileAreRead) {
  test_support::ScratchDir dir("remap_file");
  const std::string exact = dir.Write("exact.bin", FloatBytes({1.5F, -2.0F, 3.25F, 4.0F}));
  const std::string longer = dir.Write("longer.bin", FloatBytes({1.5F, -2.0F, 3.25F, 4.0F, 9.0F}) + "xyz");
  EXPECT_EQ(ReadRemapFile(exact, 4), (std::vector<float>{1.5F, -2.0F, 3.25F, 4.0F}));
  EXPECT_EQ(ReadRemapFile(longer, 4), (std::vector<float>{1.5F, -2.0F, 3.25F, 4.0F}));
}

TEST(RemapFile, AnythingElseIsRefused) {
  test_support::ScratchDir dir("remap_refused");
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"one byte short", dir.Write("short.bin", std::string(4 * 4 - 1, '\0'))},
      {"ten bytes (two elements)", dir.Write("ten.bin", std::string(10, '\0'))},
      {"empty", dir.Write("empty.bin", "")},
      {"a directory", dir.path()},
      {"a FIFO without a writer", fifo},
      {"missing", dir.File("missing.bin")},
      {"an empty path", ""},
  };
  for (const Case& c : cases) EXPECT_FALSE(ReadRemapFile(c.path, 4).has_value()) << c.name;
}

}  // namespace
}  // namespace camera_parking
