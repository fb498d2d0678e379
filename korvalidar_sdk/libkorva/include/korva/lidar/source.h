// A packet source hands the receive thread one LiDAR datagram per Receive call.
#pragma once

#include <cstdint>

#include "korva/lidar/udp_packet.h"

namespace korva::lidar {

// Receive results besides a datagram's length (> 0):
constexpr int kReceiveTimeout = 0;     // the wait for a datagram ran out (the socket source sets is_timeout)
constexpr int kReceiveNothing = -1;    // nothing now, an error or the end of a capture: sleep, then ask again
constexpr int kReceiveSkipped = -2;    // a capture record that carries no datagram: ask again at once

// Used by one thread (the receive thread); SetReceiveBufferSize may be called before that thread starts.
class Source {
 public:
  virtual ~Source();  // prints "Source::Close()"
  virtual bool Open() = 0;
  virtual void Close();  // prints "Source::Close()"
  virtual bool IsOpened() = 0;
  virtual int Send(const std::uint8_t* data, std::uint16_t len, int flags) = 0;
  // Reads the next datagram into pkt.buffer (at most min(len, its size) bytes) and sets pkt.packet_len; returns
  // its length or one of the kReceive* results. `timeout` is in microseconds.
  virtual int Receive(UdpPacket& pkt, std::uint16_t len, int flags, int timeout) = 0;
  virtual int SetReceiveBufferSize(std::uint32_t size) = 0;
};

}  // namespace korva::lidar
