// Live packet source: an IPv4 UDP socket bound to the data port, optionally joined to a multicast group.
//
// A unicast socket binds without SO_REUSEADDR, so a port another socket holds (with the option or without) is an
// open failure, never a port shared unseen with a second reader. A multicast socket sets it: a group's members
// share the port.
//
// Failures: a socket that cannot be opened (the port is taken, say) and a receive error that closes the socket
// start a failure episode, which prints one line naming the port and the error. While the socket is closed,
// Receive opens it again, at once after a Close and after a receive error, otherwise backing off from 50 ms to one
// try a second; the try that succeeds ends the episode with one line. A re-open binds the port the first
// successful open bound (also for port 0) and sets again a receive buffer size set before.
//
// Ledger: every datagram the socket's port was sent is handed on or counted (Counts): the kernel's drops for a
// full receive buffer (SO_RXQ_OVFL on each datagram read, and the socket's drop count when it closes), foreign
// senders, empty and oversize datagrams, and those still queued when a socket is closed.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "korva/lidar/clock.h"
#include "korva/lidar/source.h"

namespace korva::lidar {

// Used by the receive thread only; the counters may be read from any thread.
class SocketSource : public Source {
 public:
  // Re-open tries of an episode: the first after this long, each later one after twice the wait before, at most
  // kLongestReopenWaitUs.
  static constexpr std::int64_t kFirstReopenWaitUs = 50000;
  static constexpr std::int64_t kLongestReopenWaitUs = 1000000;

  // `udp_port` 0 binds an ephemeral port (BoundPort() tells which). `multicast_ip_address` empty: no group.
  // `multicast_interface_address` empty: join on any interface. `accepted_sender` empty: datagrams from any host;
  // otherwise only from that IPv4 address (others are dropped and counted).
  SocketSource(std::uint16_t udp_port, const std::string& multicast_ip_address,
               const std::string& multicast_interface_address = "", const std::string& accepted_sender = "");
  ~SocketSource() override;

  // Opens at once, whatever the back-off; false when the socket cannot be opened (the episode's line says why).
  bool Open() override;
  void Close() override;
  // True while a socket is open.
  bool IsOpened() override;
  // Sends to the peer set by SetPeerAddress; -1 when not opened or without a valid peer.
  int Send(const std::uint8_t* data, std::uint16_t len, int flags) override;
  // Opens a closed socket first (see the file comment; kReceiveNothing until it is open). Then a direct read,
  // or after a read that found nothing, a wait of `timeout` microseconds in select. A datagram longer than the
  // room (min(len, 1500) bytes), an empty one and, with a sender check, one from another host are dropped and
  // counted, never handed on; a read that dropped many of them gives kReceiveSkipped (more may be queued).
  int Receive(UdpPacket& pkt, std::uint16_t len, int flags, int timeout) override;
  int SetReceiveBufferSize(std::uint32_t size) override;
  SourceCounts Counts() const override;
  // "UDP port <port> from <accepted sender>" (or "from any sender"), with the multicast group when there is one.
  std::string Description() const override;
  std::string TakeRefusedSenders() override;
  bool IsLive() const override { return true; }
  // Without a sender check: the datagrams handed on per sender, in the order the senders first sent (the first
  // kRefusedSendersKept named, the rest as "other hosts"). With one: none.
  std::vector<SenderDatagrams> TakenBySender() const override;

  void SetPeerAddress(const std::string& ip, std::uint16_t port);
  // The clock of the re-open back-off (tests inject their own); set before the source is used.
  void SetClock(MicrosClock clock) { clock_ = std::move(clock); }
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
  // Datagrams the kernel dropped before they were read (a full receive buffer), over every socket opened.
  std::uint64_t KernelDrops() const { return kernel_drops_.load(std::memory_order_relaxed); }
  // Datagrams still queued on a socket when it was closed (read and counted by the close).
  std::uint64_t UnreadAtClose() const { return unread_at_close_.load(std::memory_order_relaxed); }
  // Opens that failed, and receive errors that closed the socket.
  std::uint64_t FailedOpens() const { return failed_opens_.load(std::memory_order_relaxed); }
  std::uint64_t ReceiveErrors() const { return receive_errors_.load(std::memory_order_relaxed); }

 private:
  enum class ReadResult { kDatagram, kNothing, kMore, kError };
  // Reads datagrams until one is accepted or the socket has none; drops (and counts) the others. kMore: it dropped
  // kMaxDropsPerCall and the socket may hold more.
  ReadResult ReadAccepted(UdpPacket& pkt, std::size_t room, int flags, int* length);
  // Counts what is still queued on the socket and its last drops, then closes it.
  void CloseSocket();
  // The kernel's drop count of the socket (a 32-bit counter that wraps): adds what it grew by since the last.
  void AddKernelDrops(std::uint32_t socket_drops);
  void NoteRefusedSender(const in_addr& sender);
  void NoteTakenSender(const in_addr& sender);
  // Close the socket and start a failure episode (its line names the port and the error) or continue one:
  // after a failed open (`step` names the failed call; nullptr: already said) the next try backs off, after a
  // receive error it comes at once.
  void OpenFailed(const char* step, int error);
  void ReceiveFailed(int error);
  // Whether the back-off allows a re-open try now.
  bool ReopenDue();

  std::string multicast_ip_address_;
  std::string multicast_interface_address_;
  std::string accepted_sender_;
  std::string peer_ip_address_;
  std::uint16_t peer_port_ = 0;
  std::uint16_t port_to_bind_;  // the configured port, then the port bound first
  std::uint16_t bound_port_ = 0;
  int sock_ = -1;
  bool waiting_ = false;  // the last direct read found nothing: the next Receive waits in select
  bool multicast_joined_ = false;
  bool sender_check_ = false;
  bool sender_error_printed_ = false;
  MicrosClock clock_ = GetMonotonicMicros64;
  bool failing_ = false;               // a failure episode: its line is printed, the socket is closed
  std::int64_t next_reopen_us_ = 0;    // during an episode: no re-open try before this time
  std::int64_t reopen_wait_us_ = 0;    // the wait after the next failed try
  std::uint32_t receive_buffer_size_ = 0;  // set by SetReceiveBufferSize; 0: none
  in_addr accepted_address_{};
  // Episodes: a kind of datagram has been dropped since the last accepted one (one warning each).
  bool foreign_episode_ = false;
  bool oversize_episode_ = false;
  std::uint32_t socket_drops_ = 0;  // the open socket's drop count as last read
  // Datagrams refused per foreign sender since the last TakeRefusedSenders (at most kRefusedSendersKept senders;
  // the others are summed in refused_other_senders_).
  std::map<std::uint32_t, std::uint64_t> refused_senders_;
  std::uint64_t refused_other_senders_ = 0;
  // Without a sender check: datagrams handed on per sender (address, count), at most kRefusedSendersKept, then
  // the others summed.
  mutable std::mutex taken_mutex_;  // guards taken_senders_, taken_other_senders_
  std::vector<std::pair<std::uint32_t, std::uint64_t>> taken_senders_;
  std::uint64_t taken_other_senders_ = 0;
  std::atomic<std::uint64_t> kernel_drops_{0};
  std::atomic<std::uint64_t> unread_at_close_{0};
  std::atomic<std::uint64_t> foreign_sender_drops_{0};
  std::atomic<std::uint64_t> oversize_drops_{0};
  std::atomic<std::uint64_t> empty_drops_{0};
  std::atomic<std::uint64_t> failed_opens_{0};
  std::atomic<std::uint64_t> receive_errors_{0};
};

}  // namespace korva::lidar
