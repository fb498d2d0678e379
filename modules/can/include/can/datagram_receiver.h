// The receive side of the gateway: the multicast socket, the blocking receive of one datagram, and the handling of a
// received datagram (checks, messages, records dispatched into the decoded-signal store), with the ledger of what
// became of every datagram and record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "can/console.h"
#include "can/datagram.h"
#include "can/episode_counter.h"
#include "can/gateway_settings.h"
#include "can/signal_store.h"
#include "can/unique_fd.h"
#include "stop_signal/stop_signal.h"

namespace can {

// A UDP socket bound to any local address at the receive port, with the multicast group joined on the interface
// address, IP_MULTICAST_ALL off (datagrams of groups other sockets of the host joined are not taken in) and
// SO_RXQ_OVFL on (each datagram carries the count of those the kernel dropped, its receive buffer full).
// On failure: perror "socket Error ...", "bind Error ..." or "setsockopt Error" on standard error and an invalid fd.
[[nodiscard]] UniqueFd OpenReceiveSocket(const GatewaySettings& settings);

enum class ReceiveStatus {
  kDatagram,  // *size bytes were read (a longer datagram is cut to the buffer's size)
  kStopped,   // the stop signal was raised
  kFailed,    // receiving failed: "recvfrom Error ..." was written (standard error, through its queue)
};

// Blocks until a datagram arrives or a stop is requested; a signal interrupting the wait is not a failure. With
// a datagram, *kernel_drops is set to the socket's drop count that came with it, when one came (the kernel sends
// it once it is above 0).
[[nodiscard]] ReceiveStatus ReceiveDatagram(int socket, const common::StopSignal& stop, std::uint8_t* buffer,
                                            std::size_t capacity, std::size_t* size, std::uint32_t* kernel_drops);

// The socket's count of datagrams the kernel dropped so far (SO_MEMINFO), or nothing when it cannot be read.
[[nodiscard]] std::optional<std::uint32_t> KernelDrops(int socket);

// Reads, without waiting and without looking at them, the datagrams still waiting in the socket, at most `limit`
// of them (a sender that keeps sending cannot hold up a stop); returns how many there were.
[[nodiscard]] std::uint64_t DiscardQueued(int socket, std::uint64_t limit);

// The most datagrams a stop discards and counts: far more than any receive buffer holds.
inline constexpr std::uint64_t kMaxDiscardedAtStop = 1u << 16;

// What became of the received datagrams. Every datagram read counts once, under `datagrams` and, when it is not
// applied, under one reason; every record of an applied datagram counts under `records_applied` or one reason.
struct ReceiveCounts {
  std::uint64_t datagrams = 0;           // read from the socket
  std::uint64_t records_applied = 0;     // decoded into the store
  std::uint64_t not_data = 0;            // datagrams beginning FF FF FF FF: not data, ignored
  std::uint64_t cut = 0;                 // datagrams whose size is not 5 + 32 x N: cut, or packet loss
  std::uint64_t length_not_valid = 0;    // datagrams whose payload length is 0 or not a multiple of 32
  std::uint64_t length_mismatch = 0;     // datagrams whose payload length and size disagree
  std::uint64_t unknown_id = 0;          // records of no message the gateway knows
  std::uint64_t command_id = 0;          // records of the gateway's own command frame 0xA1
  std::uint64_t kernel_dropped = 0;      // datagrams the kernel dropped before they could be read
  std::uint64_t queued_at_stop = 0;      // datagrams still waiting in the socket when the stop came: not read
};

// "D received, R records applied" and the counts of each reason that are not 0 ("; not applied: 3 datagrams cut
// or with packet loss, ..."), for the program's last line.
[[nodiscard]] std::string Describe(const ReceiveCounts& counts);

struct DatagramOutcome {
  DatagramCheck check;
  std::size_t dispatched = 0;  // records decoded into the store
  std::size_t unknown = 0;     // records of unknown ids
  std::size_t commands = 0;    // records of id 0xA1
};

// Handles the received datagrams of one socket and keeps their ledger. Messages on `console`:
//   "May have packet Loss! "                     every datagram whose size is not 5 + 32 x N
//   "The data length is not valid! :" L          every datagram whose payload length is 0 or not a multiple of 32
//   and once per episode (can/episode_counter.h), with the count since the line before:
//   "Refused datagrams whose payload length and size disagree (last: length L, S bytes) (N since the last such line)"
//   "Dropped records of unknown CAN ids (last: 0x123) (N since the last such line)"
//   "Dropped records of CAN id 0xA1, the gateway's own command frame (N since the last such line)"
//   "Datagrams dropped by the kernel, the receive buffer full (N since the last such line)"
// A datagram beginning FF FF FF FF is counted without a message. The sequence number and the check byte are not
// looked at. Handle and NoteKernelDrops belong to the receive thread; Counts to any thread.
class DatagramHandler {
 public:
  // `store` and `console` are not owned and must outlive the handler.
  DatagramHandler(SignalStore& store, Console& console, ReportClock clock = &SteadyNow);
  DatagramHandler(const DatagramHandler&) = delete;
  DatagramHandler& operator=(const DatagramHandler&) = delete;

  // Checks one datagram as received (at most kReceiveBufferSize bytes) and dispatches its records with crc8 0.
  DatagramOutcome Handle(const std::uint8_t* bytes, std::size_t size);

  // The socket's drop count (it only grows; 32 bits that wrap): counts what it grew by since the last call.
  void NoteKernelDrops(std::uint32_t total);

  // Counts `n` datagrams the stop left unread in the socket.
  void NoteQueuedAtStop(std::uint64_t n);

  [[nodiscard]] ReceiveCounts Counts() const;

 private:
  void Say(EpisodeCounter& episode, std::uint64_t n, const std::string& what);

  SignalStore& store_;
  Console& console_;
  const ReportClock clock_;
  std::uint32_t kernel_total_ = 0;  // receive thread only
  EpisodeCounter mismatch_episode_;  // receive thread only, as the three below
  EpisodeCounter unknown_episode_;
  EpisodeCounter command_episode_;
  EpisodeCounter kernel_episode_;
  mutable std::mutex mutex_;  // guards counts_
  ReceiveCounts counts_;
};

// The receive thread's loop: receives and handles datagrams until receiving fails (the socket is then closed) or a
// stop is requested (the datagrams still waiting are then discarded and counted); before it returns, the kernel's
// last drop count is taken.
void ReceiveDatagrams(UniqueFd& socket, const common::StopSignal& stop, DatagramHandler& handler);

}  // namespace can
