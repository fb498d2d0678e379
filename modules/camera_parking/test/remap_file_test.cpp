// Remap files: what counts as a file of maps, and what is refused without blocking.
#include "camera_parking/remap_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "test_support/scratch_dir.h"

namespace camera_parking {
namespace {

// Copies the floats as they lie in memory, in the host's byte order, so four values give a 16-byte
// string. The factor 4 is the size of a float, and has to match the element size the reader
// divides by.
std::string FloatBytes(const std::vector<float>& values) {
  std::string bytes(values.size() * 4, '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

TEST(RemapFile, ElementCountIsTheSizeInWholeFourByteElements) {
  EXPECT_EQ(RemapElementCount(8294400), 2073600u) << "1920 x 1080 maps";
  // The division rounds down: 10 bytes are two elements with 2 bytes left over, and 3 bytes are
  // none. The count alone therefore cannot show that a file ends in the middle of an element.
  EXPECT_EQ(RemapElementCount(10), 2u);
  EXPECT_EQ(RemapElementCount(3), 0u);
}

TEST(RemapFile, ARegularFileOfExactlyTheWantedElementsIsRead) {
  test_support::ScratchDir dir("remap_file");
  const std::string exact = dir.Write("exact.bin", FloatBytes({1.5F, -2.0F, 3.25F, 4.0F}));
  EXPECT_EQ(ReadRemapFile(exact, 4), (std::vector<float>{1.5F, -2.0F, 3.25F, 4.0F}));
}

TEST(RemapFile, AnythingElseIsRefused) {
  test_support::ScratchDir dir("remap_refused");
  const std::string fifo = dir.File("fifo");
  // Opening a FIFO for reading normally blocks until a writer appears. None does here, so a reader
  // that opened it plainly would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    const char* why;
  };
  // A leftover is named only when the whole elements match the wanted count: 19 bytes give "4
  // elements and 3 bytes more", while 15 and 67 bytes report just 3 and 16 elements, although both
  // also leave 3 bytes.
  const Case cases[] = {
      {"one byte short", dir.Write("short.bin", std::string(4 * 4 - 1, '\0')), "holds 3 elements, 4 needed"},
      {"ten bytes (two elements)", dir.Write("ten.bin", std::string(10, '\0')), "holds 2 elements, 4 needed"},
      {"empty", dir.Write("empty.bin", ""), "holds 0 elements, 4 needed"},
      {"one element more", dir.Write("longer.bin", std::string(5 * 4, '\0')), "holds 5 elements, 4 needed"},
      // A map with a byte more (a header before it, say) is no map: read from its start, every value is wrong.
      {"one byte more", dir.Write("byte_more.bin", std::string(4 * 4 + 1, '\0')),
       "holds 4 elements and 1 byte more, 4 needed"},
      {"three bytes more", dir.Write("odd_end.bin", FloatBytes({1.5F, -2.0F, 3.25F, 4.0F}) + "xyz"),
       "holds 4 elements and 3 bytes more, 4 needed"},
      {"a map of a picture four times the size", dir.Write("four_times.bin", std::string(16 * 4 + 3, '\0')),
       "holds 16 elements, 4 needed"},
      {"a directory", dir.path(), "not a regular file"},
      {"a FIFO without a writer", fifo, "not a regular file"},
      {"missing", dir.File("missing.bin"), "No such file or directory"},
      {"an empty path", "", "an empty path"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so a message left by the previous one cannot satisfy the comparison.
    std::string why;
    EXPECT_FALSE(ReadRemapFile(c.path, 4, &why).has_value()) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
  }
  if (::geteuid() != 0) {  // root reads a file whatever its mode
    const std::string locked = dir.Write("locked.bin", FloatBytes({1.0F, 2.0F, 3.0F, 4.0F}));
    // The contents are a valid map of four elements, which leaves the mode as the one reason to
    // refuse it.
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    std::string why;
    EXPECT_FALSE(ReadRemapFile(locked, 4, &why).has_value());
    EXPECT_EQ(why, "Permission denied");
  }
}

}  // namespace
}  // namespace camera_parking
