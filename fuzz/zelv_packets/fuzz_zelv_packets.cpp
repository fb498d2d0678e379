// One Zelvar UDP datagram as a receive thread hands it on: the datagram checks (protocol-1 packets converted in
// place), then what the library does with a packet that passed them: point counts, the conversion to Cartesian
// points, frame continuity, fault bits and the status text.
//
// Input: one option byte, then the datagram.
//   bit 0  set the packet's checksum first (over its own size), so that mutations get past the CRC-32C test
//   bit 1  head-room 0 (a first protocol-1 packet: refused, head-room requested) instead of 16
//   bits 2..7  a second status text into a buffer of 1 + that many bytes (cut texts)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_support/check.h"
#include "fuzz_support/zelv_log.h"
#include "udp_input.h"
#include "v1_packet_adapter.h"
#include "zelvar/zelv_packet_utils.h"
#include "zelvar/zelv_packets.h"

namespace {

using zelvar::ZelvDataPacketUtils;

constexpr std::uint8_t kOptionSealChecksum = 0x01;
constexpr std::uint8_t kOptionNoHeadRoom = 0x02;

void SealChecksum(std::uint8_t* packet, std::size_t length) {
  auto* header = reinterpret_cast<zelvar::ZelvCommonHeader*>(packet);
  const std::uint32_t size = header->size;
  if (size >= sizeof(zelvar::ZelvCommonHeader) && size <= length) ZelvDataPacketUtils::set_checksum(header);
}

void UseDataPacket(const zelvar::ZelvDataPacket* packet, std::size_t available) {
  FUZZ_CHECK(ZelvDataPacketUtils::check_data_packet(packet, available));
  const std::uint32_t type = packet->type;
  if (zelvar::zelv_is_message_type(type)) return;
  const std::uint32_t points = ZelvDataPacketUtils::get_points_count(packet);
  zelvar::FrameContinuityTracker tracker{};
  ZelvDataPacketUtils::check_frame_continuity(&tracker, packet);
  ZelvDataPacketUtils::check_frame_continuity(&tracker, packet);
  if (zelvar::zelv_is_sphere_type(type)) {
    zelvar::ZelvDataPacket* converted = ZelvDataPacketUtils::convert_to_xyz_pointcloud_malloced(packet);
    if (converted != nullptr) {
      FUZZ_CHECK(converted->item_number == points);
      std::free(converted);
    }
  }
}

// The status text fits the buffer, terminated right after what the result counts.
void PrintStatus(const zelvar::ZelvStatusPacket* packet, std::size_t buffer_size) {
  std::unique_ptr<char[]> text(new char[buffer_size]);
  const int written = ZelvDataPacketUtils::print_status_packet(packet, text.get(), buffer_size);
  if (written < 0) return;
  FUZZ_CHECK(static_cast<std::size_t>(written) < buffer_size);
  FUZZ_CHECK(std::strlen(text.get()) == static_cast<std::size_t>(written));
}

void UseStatusPacket(const zelvar::ZelvStatusPacket* packet, std::size_t available, std::uint8_t options) {
  FUZZ_CHECK(ZelvDataPacketUtils::check_status_packet(packet, available));
  PrintStatus(packet, 4096);
  PrintStatus(packet, 1 + (options >> 2));
  const bool any = ZelvDataPacketUtils::has_any_fault(packet);
  bool some = false;
  for (std::uint32_t id = 0; id < 192; ++id) some = some || ZelvDataPacketUtils::has_fault(packet, id);
  FUZZ_CHECK(any == some);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::QuietZelvLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t options = data[0];
  const std::size_t length = size - 1;
  // The receive threads drop datagrams too short for a common header before checking them.
  if (length < zelvar::UdpInput::kMinDatagramSize) return 0;
  // The datagram at the end of a block of exactly head-room + its length, so that a read past it is caught. Only a
  // protocol-1 status packet may grow (to 674 bytes from the block start) into the rest of its pool unit.
  const auto* wire = reinterpret_cast<const zelvar::ZelvCommonHeader*>(data + 1);
  const bool v1_status = wire->magic == zelvar::kZelvStatusMagic && wire->major_version == zelvar::kZelvV1MajorVersion;
  std::size_t block_size = zelvar::kZelvV1HeadRoom + length;
  if (v1_status && block_size < zelvar::kZelvStatusPacketSize) block_size = zelvar::kZelvStatusPacketSize;
  std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[block_size]);
  std::memset(block.get(), 0, block_size);
  std::uint8_t* const received = block.get() + zelvar::kZelvV1HeadRoom;
  std::memcpy(received, data + 1, length);
  if ((options & kOptionSealChecksum) != 0) SealChecksum(received, length);

  int head_room = (options & kOptionNoHeadRoom) != 0 ? 0 : zelvar::kZelvV1HeadRoom;
  std::uint8_t* packet = received;
  const bool passed = zelvar::UdpInput::check_datagram(&packet, length, &head_room) == zelvar::ZelvPacketVerdict::kOk;
  FUZZ_CHECK(head_room == 0 || head_room == zelvar::kZelvV1HeadRoom);
  if (!passed) return 0;
  FUZZ_CHECK(packet == received || packet == block.get());
  const std::size_t available = static_cast<std::size_t>(block.get() + block_size - packet);
  const auto* header = reinterpret_cast<const zelvar::ZelvCommonHeader*>(packet);
  FUZZ_CHECK(header->major_version >= zelvar::kZelvMajorVersion);
  if (header->magic == zelvar::kZelvDataMagic) {
    UseDataPacket(reinterpret_cast<const zelvar::ZelvDataPacket*>(packet), available);
  } else {
    FUZZ_CHECK(header->magic == zelvar::kZelvStatusMagic);
    UseStatusPacket(reinterpret_cast<const zelvar::ZelvStatusPacket*>(packet), available, options);
  }
  return 0;
}
