// The tools' JSON codec of an event whose samples carry a memory buffer: the codec keeps no buffer, whether the
// sample decodes or not.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ara/com/tools/service_catalog.h"
#include "camera_frame_bytes.h"
#include "types/cam2cam_perception.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Buffers on the heap, counted: a buffer that is never returned also shows as a leak in the sanitized build.
struct CountingBufferPlane {
  static int& Outstanding() {
    static int count = 0;
    return count;
  }
  static void Install() {
    mbuf_plane::Install({
        [](Mbuf* buffer, const std::uint8_t** data, std::size_t* size) {
          const Bytes* bytes = reinterpret_cast<const Bytes*>(buffer);
          *data = bytes->data();
          *size = bytes->size();
          return 0;
        },
        [](Mbuf* buffer) {
          delete reinterpret_cast<Bytes*>(buffer);
          --Outstanding();
        },
        [](const std::uint8_t* data, std::size_t size) {
          ++Outstanding();
          return reinterpret_cast<Mbuf*>(new Bytes(data, data + size));
        },
    });
  }
};

TEST(CatalogCodec, KeepsNoBufferOfADecodedOrRefusedSample) {
  CountingBufferPlane::Install();
  const ara::com::internal::EventDescription event{"Cam2CamPerceptionStruct", 1, "perception::Cam2CamPerceptionStruct"};
  const ara::com::tools::EventCodec codec = ara::com::tools::MakeEventCodec<perception::Cam2CamPerceptionStruct>(event);
  const Bytes one_trailing_byte = generated_test::CameraFrameWithOneTrailingByte();
  std::string line;
  std::string error;
  EXPECT_FALSE(codec.to_json(one_trailing_byte.data(), one_trailing_byte.size(), {}, &line, &error));
  EXPECT_EQ(error, "trailing bytes");
  EXPECT_EQ(CountingBufferPlane::Outstanding(), 0);

  ASSERT_TRUE(codec.to_json(one_trailing_byte.data(), one_trailing_byte.size() - 1, {}, &line, &error)) << error;
  EXPECT_NE(line.find("\"raw_bytes\":3"), std::string::npos) << line;
  EXPECT_EQ(CountingBufferPlane::Outstanding(), 0);
  mbuf_plane::Install({});
}

}  // namespace
