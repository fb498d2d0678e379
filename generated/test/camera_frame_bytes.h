// The wire bytes of one camera frame with its memory buffer, shared by the raw-data tests: the fields, then the
// buffer's block after all of them.
#pragma once

#include <cstdint>
#include <vector>

namespace generated_test {

inline const std::vector<std::uint8_t> kCameraFrameWithBuffer = {
    0x03, 0x00, 0x00, 0x00,                          // dataLength 3
    0x01,                                            // cameraIndex 1
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // header.sec, header.nsec
    0x00, 0x00, 0x00, 0x00,                          // header.frame_id: empty
    0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // raw block length
    0xB0, 0xB1, 0xB2,                                // the buffer's bytes
};

// The same frame with one byte too many after it.
inline std::vector<std::uint8_t> CameraFrameWithOneTrailingByte() {
  std::vector<std::uint8_t> bytes = kCameraFrameWithBuffer;
  bytes.push_back(0x00);
  return bytes;
}

}  // namespace generated_test
