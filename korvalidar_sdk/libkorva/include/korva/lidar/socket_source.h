// Live packet source: an IPv4 UDP socket bound to the data port, optionally joined to a multicast group.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "korva/lidar/source.h"

namespace korva::lidar {

// Used by the receive thread only; the counters may be read from any thread.
class SocketSource : public Source {
 public:
  // `udp_port` 0 binds an ephemeral port (BoundPort() tells which). `multicast_ip_address` empty: no group.
  // `multicast_interface_address` empty: join on any interface. `accepted_sender` empty: datagrams from any host;
  // otherwise only from that IPv4 address (others are dropped and counted).
  SocketSource(std::uint16_t udp_port, const std::string& multicast_ip_address,
               const std::string& multicast_interface_address = "", const std::string& accepted_sender = "");
  ~SocketSource() override;

  bool Open() override;
  void Close() override;
  // True while a socket is open.
  bool IsOpened() override;
  // Sends to the peer set by SetPeerAddress; -1 when not opened or without a valid peer.
  int Send(const std::uint8_t* data, std::uint16_t len, int flags) override;
  // Direct read, or after a read that found nothing, a wait of `timeout` microseconds in select. A datagram
  // longer than the room (min(len, 1500) bytes), an empty one and, with a sender check, one from another host
  // are dropped and counted, never handed on.
  int Receive(UdpPacket& pkt, std::uint16_t len, int flags, int timeout) override;
  int SetReceiveBufferSize(std::uint32_t size) override;

  void SetPeerAddress(const std::string& ip, std::uint16_t port);
  // The port bound by the last Open; 0 while closed.
  std::uint16_t BoundPort() const { return bound_port_; }
  int socket_fd() const { return sock_; }
  // Whether the last Open joined the multicast group.
  bool MulticastJoined() const { return multicast_joined_; }
  // Datagrams dropped because they came from another host than the accepted sender.
  std::uint64_t ForeignSenderDrops() const { return foreign_sender_drops_.load(std::memory_order_relaxed); }
  // Datagrams dropped because they were longer than the room given, or empty.
  std::uint64_t OversizeDrops() const { return oversize_drops_.load(std::memory_order_relaxed); }
  std::uint64_t EmptyDrops() const { return empty_drops_.load(std::memory_order_relaxed); }

 private:
  enum class ReadResult { kDatagram, kNothing, kError };
  // Reads datagrams until one is accepted or the socket has none; drops (and counts) the others.
  ReadResult ReadAccepted(UdpPacket& pkt, std::size_t room, int flags, int* length);
  void CloseSocket();

  std::string multicast_ip_address_;
  std::string multicast_interface_address_;
  std::string accepted_sender_;
  std::string peer_ip_address_;
  std::uint16_t peer_port_ = 0;
  std::uint16_t requested_port_;
  std::uint16_t bound_port_ = 0;
  int sock_ = -1;
  bool waiting_ = false;  // the last direct read found nothing: the next Receive waits in select
  bool multicast_joined_ = false;
  bool sender_check_ = false;
  bool sender_error_printed_ = false;
  in_addr accepted_address_{};
  // Episodes: a kind of datagram has been dropped since the last accepted one (one warning each).
  bool foreign_episode_ = false;
  bool oversize_episode_ = false;
  std::atomic<std::uint64_t> foreign_sender_drops_{0};
  std::atomic<std::uint64_t> oversize_drops_{0};
  std::atomic<std::uint64_t> empty_drops_{0};
};

}  // namespace korva::lidar
