// One UDP datagram as received from the LiDAR or read from a capture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korva::lidar {

constexpr std::size_t kUdpPacketBufferSize = 1500;
// Length the library gives a timeout marker (the receive thread's "no datagram within the wait").
constexpr std::uint16_t kTimeoutMarkerLength = 1180;

struct UdpPacket {
  // An empty packet: no valid bytes, flag clear, buffer zeroed.
  UdpPacket() = default;
  // Copies `len` bytes of `data`. A negative length, one above kUdpPacketBufferSize or a null `data` with a positive
  // length gives an empty packet.
  UdpPacket(const std::uint8_t* data, int len) {
    if (len <= 0 || static_cast<std::size_t>(len) > kUdpPacketBufferSize || data == nullptr) return;
    std::memcpy(buffer, data, static_cast<std::size_t>(len));
    packet_len = static_cast<std::uint16_t>(len);
  }
  // A copy carries the buffer, the length and the flag (the first 1503 bytes), never the padding.
  UdpPacket(const UdpPacket& other) { *this = other; }
  UdpPacket& operator=(const UdpPacket& other) {
    if (this != &other) {
      std::memcpy(buffer, other.buffer, sizeof(buffer));
      packet_len = other.packet_len;
      is_timeout = other.is_timeout;
    }
    return *this;
  }

  // Marks the packet empty before the next receive; the bytes of the last datagram stay in the buffer.
  void Reset() {
    packet_len = 0;
    is_timeout = 0;
  }

  std::uint8_t buffer[kUdpPacketBufferSize] = {};
  std::uint16_t packet_len = 0;  // valid bytes in buffer (0 to 1500; kTimeoutMarkerLength for a timeout marker)
  std::uint8_t is_timeout = 0;   // set by the socket source when its wait for a datagram timed out
  std::uint8_t padding = 0;      // not copied
};

static_assert(sizeof(UdpPacket) == 1504, "ring slots of raw packets are 1504 bytes");
static_assert(offsetof(UdpPacket, packet_len) == 1500 && offsetof(UdpPacket, is_timeout) == 1502,
              "copies move the first 1503 bytes: buffer, length, flag");

}  // namespace korva::lidar
