// What a proxy does with the bytes of one received sample, for every generated event type: decode it into an
// object of the event's sample pool (as GetNewSamples does), hand it to the application, which reads it and gives
// its memory buffer back. Checked: a decoded sample re-encodes to exactly its bytes, and no memory buffer is
// left over, whether the sample decoded or not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ara/com/internal/proxy/event_adapter.h"
#include "field_codec/serialize.h"
#include "fuzz_support/check.h"
#include "types/cam2cam_perception.h"
#include "types/camera_h265_image.h"
#include "types/can2swc.h"
#include "types/lidar2lidar_perception.h"
#include "types/lidar_point_cloud.h"
#include "types/swc2can.h"

namespace fuzz_middleware {

// Memory buffers on the heap, counted (a buffer never given back also shows as a leak).
class HeapBufferPlane {
 public:
  static void Install() {
    mbuf_plane::Install({
        [](Mbuf* buffer, const std::uint8_t** data, std::size_t* size) {
          const auto* bytes = reinterpret_cast<const std::vector<std::uint8_t>*>(buffer);
          *data = bytes->data();
          *size = bytes->size();
          return 0;
        },
        [](Mbuf* buffer) {
          delete reinterpret_cast<std::vector<std::uint8_t>*>(buffer);
          --outstanding_;
        },
        [](const std::uint8_t* data, std::size_t size) {
          ++outstanding_;
          return reinterpret_cast<Mbuf*>(new std::vector<std::uint8_t>(data, data + size));
        },
    });
  }
  static long Outstanding() { return outstanding_; }

 private:
  static inline long outstanding_ = 0;  // the fuzzer's one thread only
};

inline constexpr std::size_t kEventTypes = 6;

template <typename T>
void DecodeAs(const std::uint8_t* data, std::size_t size) {
  static const auto pool = std::make_shared<ara::com::internal::SamplePool<T>>(
      ara::com::internal::proxy::event::EventAdapter<T>::kPooledSamples);
  {
    ara::com::SamplePtr<const T> sample = ara::com::internal::proxy::event::DecodeSample(pool, data, size);
    if (sample) {
      FUZZ_CHECK(fields::Serialize(*sample) == std::vector<std::uint8_t>(data, data + size));
      // The application gives the buffer back; the pooled object keeps only a stale handle, overwritten by the
      // next decode.
      T copy_of_handles = *sample;
      fields::ReleaseReceivedRawData(copy_of_handles);
    }
  }
  FUZZ_CHECK(HeapBufferPlane::Outstanding() == 0);
}

// One sample's bytes as event type `type` (below kEventTypes).
inline void DecodeAsEventType(std::size_t type, const std::uint8_t* data, std::size_t size) {
  switch (type) {
    case 0: DecodeAs<CAN2SWC>(data, size); break;
    case 1: DecodeAs<SWC2CAN>(data, size); break;
    case 2: DecodeAs<LidarPointCloudNew>(data, size); break;
    case 3: DecodeAs<perception::LiDAR2LiDARPerception>(data, size); break;
    case 4: DecodeAs<CameraH265Image>(data, size); break;
    default: DecodeAs<perception::Cam2CamPerceptionStruct>(data, size); break;
  }
}

}  // namespace fuzz_middleware
