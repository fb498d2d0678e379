// A packet source hands the receive thread one LiDAR datagram per Receive call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korva/lidar/udp_packet.h"

namespace korva::lidar {

// Receive results besides a datagram's length (> 0):
constexpr int kReceiveTimeout = 0;     // the wait for a datagram ran out (the socket source sets is_timeout)
constexpr int kReceiveNothing = -1;    // nothing now, an error or the end of a capture: sleep, then ask again
constexpr int kReceiveSkipped = -2;    // a capture record that carries no datagram, or a socket read that dropped
                                       // many datagrams and may have more: ask again at once

// Datagrams a source lost or refused instead of handing them on, since it was built (all sockets it opened).
struct SourceCounts {
  std::uint64_t kernel_drops = 0;     // dropped by the kernel before they were read (a full receive buffer)
  std::uint64_t foreign_sender = 0;   // from another host than the accepted sender
  std::uint64_t empty = 0;            // without a byte
  std::uint64_t oversize = 0;         // longer than the room given
  std::uint64_t unread_at_close = 0;  // still queued on the socket when it was closed
  std::uint64_t cut_short = 0;        // a capture's last record, cut by the end of the file
};

// The datagrams a source took from one sender ("127.0.0.2"; "other hosts" for those beyond the senders named).
struct SenderDatagrams {
  std::string sender;
  std::uint64_t datagrams = 0;
  bool operator==(const SenderDatagrams& other) const { return sender == other.sender && datagrams == other.datagrams; }
};

// Used by one thread (the receive thread); SetReceiveBufferSize may be called before that thread starts.
// Counts may be read from any thread; Description and TakeRefusedSenders by the receive thread's owner between
// two Receive calls.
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

  virtual SourceCounts Counts() const { return {}; }
  // Whether the datagrams come from a device as it sends them: then a spell without one is a silence, measured on
  // the host's clock (a capture's records come as fast as they are asked for).
  virtual bool IsLive() const { return false; }
  // The datagrams handed on, per sender, when the source takes any sender's (none otherwise). Any thread.
  virtual std::vector<SenderDatagrams> TakenBySender() const { return {}; }
  // Where the datagrams come from, for a line ("UDP port 2368 from 127.0.0.1"); empty when there is nothing to say.
  virtual std::string Description() const { return {}; }
  // The senders refused since the last call with their datagram counts ("127.0.0.2 (12), 127.0.0.3 (1)");
  // empty when none.
  virtual std::string TakeRefusedSenders() { return {}; }
};

}  // namespace korva::lidar
