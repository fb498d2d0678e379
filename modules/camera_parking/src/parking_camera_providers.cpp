/*
 * Carries frame data into the samples of two published services and offers both services at
 * start-up. SetImage or SetFrame stores one frame's values, and FillSample later writes them into
 * a sample, so the set call has to come first.
 */
#include "camera_parking/parking_camera_providers.h"

#include <string>
#include <utility>

namespace camera_parking {

void Orbis2Visualization_PubDataWrapper::FillSample(Sample& sample) {
  sample->cameraIndex = camera_index_;
  sample->tag = kTag;
  sample->header.sec = image_.header.sec;
  sample->header.nsec = image_.header.nsec;
  sample->header.frame_id = image_.header.frameId;
  sample->data = image_.data;
  sample->isKeyFrame = key_frame_;
}

void Orbis2Visualization_PubDataWrapper::SetImage(EncodedImage image, std::uint8_t camera_index, bool key_frame) {
  image_ = std::move(image);
  camera_index_ = camera_index;
  key_frame_ = key_frame;
}

void Orbis2OrbisPerception_PubDataWrapper::FillSample(Sample& sample) {
  sample->rawData = buffer_;
  sample->cameraIndex = static_cast<std::uint8_t>(camera_index_);
  sample->dataLength = static_cast<std::int32_t>(data_length_);
  // The stamp keeps its low 32 bits, read as signed: 4294967297 seconds become 1.
  sample->header.sec = static_cast<std::int32_t>(static_cast<std::uint32_t>(seconds_));
  sample->header.nsec = static_cast<std::int32_t>(static_cast<std::uint32_t>(nanoseconds_));
}

void Orbis2OrbisPerception_PubDataWrapper::SetFrame(Mbuf* buffer, std::uint8_t camera_index,
                                                    std::uint32_t data_length, std::uint64_t nanoseconds,
                                                    std::uint64_t seconds) {
  // Only the pointer is stored here, so the buffer has to stay valid until FillSample has used it.
  buffer_ = buffer;
  camera_index_ = camera_index;
  data_length_ = data_length;
  nanoseconds_ = nanoseconds;
  seconds_ = seconds;
}

ParkingCameraProviders::ParkingCameraProviders(ara::log::Logger& logger) : visualization(&logger), perception(&logger) {
  visualization.Init(false);
  if (!visualization.IsInitialized()) {
    set_up_error_ = "CameraH265Image offer failed (" + visualization.InitError() + ") @ " + kVisualizationPort;
    // After a failed first offer, perception gets no Init call and the stored error names
    // visualization.
    return;
  }
  perception.Init(false);
  if (!perception.IsInitialized()) {
    set_up_error_ = "Cam2CamPerceptionStruct offer failed (" + perception.InitError() + ") @ " + kPerceptionPort;
  }
}

}  // namespace camera_parking
