// Seeds of the deserializer and cdr_sample targets: samples of every event type serialized by the middleware's
// own serializer. The deserializer's seeds carry its option byte (type, alignment 0 and 3); with CDR_SEEDS the
// payloads are framed as DDS carries them (little- and big-endian encapsulation, padded to 4 bytes).
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "field_codec/serialize.h"
#include "fuzz_support/seed_files.h"
#include "types/cam2cam_perception.h"
#include "types/camera_h265_image.h"
#include "types/can2swc.h"
#include "types/lidar2lidar_perception.h"
#include "types/lidar_point_cloud.h"
#include "types/swc2can.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// (event type number as the targets count them, name, serialized sample)
std::vector<std::pair<int, std::pair<std::string, Bytes>>> Samples() {
  std::vector<std::pair<int, std::pair<std::string, Bytes>>> samples;
  auto add = [&samples](int type, const std::string& name, Bytes bytes) {
    samples.push_back({type, {name, std::move(bytes)}});
  };
  CAN2SWC record{};
  record.VCU_Info_1_Signals.current_angle = 12.5;
  record.VCU_Info_1_Signals.timestamp_s = 1700000000;
  add(0, "can2swc", fields::Serialize(record));
  add(1, "swc2can", fields::Serialize(SWC2CAN{9, 0x4029000000000000ULL}));
  LidarPointCloudNew cloud;
  cloud.points = {{1.5F, -2.0F, 3.25F, 900, 7, 0}, {0.0F, 0.0F, 1.0F, 7, 255, 0}};
  cloud.header = {1700000000, 5000, "zv_points"};
  add(2, "point_cloud", fields::Serialize(cloud));
  add(2, "point_cloud_empty", fields::Serialize(LidarPointCloudNew{}));
  perception::LiDAR2LiDARPerception objects;
  objects.objects.resize(2);
  objects.objects[1].classification = 3;
  objects.header.frame_id = "l";
  add(3, "lidar_perception", fields::Serialize(objects));
  CameraH265Image image;
  image.tag = 20;
  image.cameraIndex = 2;
  image.data = {0x00, 0x00, 0x00, 0x01, 0x40, 0x01};
  image.header = {1, 2, "plat_camera_instance_71"};
  image.isKeyFrame = true;
  add(4, "camera_image", fields::Serialize(image));
  // A camera frame as it travels with its memory buffer: the fields, then the buffer's block.
  perception::Cam2CamPerceptionStruct frame;
  frame.dataLength = 3;
  frame.cameraIndex = 1;
  Bytes with_buffer = fields::Serialize(frame);
  with_buffer.erase(with_buffer.end() - 8, with_buffer.end());  // the empty block a sender without buffers writes
  const std::uint64_t block_length = 3;
  const auto* length_bytes = reinterpret_cast<const std::uint8_t*>(&block_length);
  with_buffer.insert(with_buffer.end(), length_bytes, length_bytes + 8);
  with_buffer.insert(with_buffer.end(), {0xB0, 0xB1, 0xB2});
  add(5, "camera_frame", with_buffer);
  add(5, "camera_frame_no_buffer", fields::Serialize(perception::Cam2CamPerceptionStruct{}));
  return samples;
}

#ifdef CDR_SEEDS
// Encapsulation header, writer id, sequence number, payload length, payload.
Bytes Cdr(const Bytes& payload, bool big_endian) {
  Bytes cdr = {0x00, static_cast<std::uint8_t>(big_endian ? 0x00 : 0x01), 0x00, 0x00};
  for (std::uint8_t i = 0; i < 16; ++i) cdr.push_back(static_cast<std::uint8_t>(0xA0 + i));
  std::uint64_t sequence = 7;
  std::uint32_t length = static_cast<std::uint32_t>(payload.size());
  if (big_endian) {
    sequence = __builtin_bswap64(sequence);
    length = __builtin_bswap32(length);
  }
  const auto* sequence_bytes = reinterpret_cast<const std::uint8_t*>(&sequence);
  cdr.insert(cdr.end(), sequence_bytes, sequence_bytes + 8);
  const auto* length_bytes = reinterpret_cast<const std::uint8_t*>(&length);
  cdr.insert(cdr.end(), length_bytes, length_bytes + 4);
  cdr.insert(cdr.end(), payload.begin(), payload.end());
  while (cdr.size() % 4 != 0) cdr.push_back(0);
  return cdr;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = fuzz_support::SeedDirectory(argc, argv);
  if (dir.empty()) return 2;
  fuzz_support::SeedWriter seeds(dir);
  for (const auto& [type, named] : Samples()) {
    const auto& [name, bytes] = named;
#ifdef CDR_SEEDS
    seeds.Write(name + "_le", Cdr(bytes, false));
    seeds.Write(name + "_be", Cdr(bytes, true));
#else
    for (const int misalignment : {0, 3}) {
      Bytes input{static_cast<std::uint8_t>(type << 3 | misalignment)};
      input.insert(input.end(), bytes.begin(), bytes.end());
      seeds.Write(name + "_at" + std::to_string(misalignment), input);
    }
#endif
  }
  return seeds.Finish();
}
