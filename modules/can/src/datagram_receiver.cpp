/*
 * Receives gateway datagrams from a UDP multicast group and feeds their CAN records to a signal
 * store. OpenReceiveSocket prepares the socket; ReceiveDatagrams then loops on it, passing each
 * datagram from ReceiveDatagram to DatagramHandler::Handle until a stop or a failure. The handler
 * dispatches the records first and then adds the results to its counters under mutex_, so Counts
 * may be called from another thread meanwhile. Kernel drops reach the same counters through
 * NoteKernelDrops, fed with the running total that came with a datagram or, at the end, with the
 * one KernelDrops reads.
 */
#include "can/datagram_receiver.h"

#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace can {

UniqueFd OpenReceiveSocket(const GatewaySettings& settings) {
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.IsValid()) {
    std::perror("socket Error ...");
    return {};
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // Multicast datagrams carry the group as their destination, so a socket bound to the interface's
  // own address would not get them.
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(settings.receive.port);
  if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    std::perror("bind Error ...");
    return {};
  }
  // With the Linux default of 1, a socket bound to the wildcard address also gets groups that
  // other sockets on this host joined, on the same port. With 0 only its own membership counts, so
  // this is set before joining.
  const int all_groups = 0;
  if (::setsockopt(socket.Get(), IPPROTO_IP, IP_MULTICAST_ALL, &all_groups, sizeof all_groups) != 0) {
    std::perror("setsockopt Error");
    return {};
  }
  ip_mreq membership{};
  membership.imr_multiaddr = settings.group;
  membership.imr_interface = settings.receive.address;
  if (::setsockopt(socket.Get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
    std::perror("setsockopt Error");
    return {};
  }
  // Tolerated when refused: the drops are then still read once, at the end (KernelDrops).
  const int drop_counts = 1;
  static_cast<void>(::setsockopt(socket.Get(), SOL_SOCKET, SO_RXQ_OVFL, &drop_counts, sizeof drop_counts));
  return socket;
}

ReceiveStatus ReceiveDatagram(int socket, const common::StopSignal& stop, std::uint8_t* buffer, std::size_t capacity,
                              std::size_t* size, std::uint32_t* kernel_drops) {
  for (;;) {
    // Waits without a timeout on both descriptors, so a stop request ends the wait even when no
    // datagram arrives.
    pollfd entries[2] = {{socket, POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
    const int ready = ::poll(entries, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      QueueError("recvfrom Error ...");
      return ReceiveStatus::kFailed;
    }
    // The stop is checked first: a steady stream of datagrams cannot delay it, and what is still
    // queued is left to DiscardQueued.
    if ((entries[1].revents & POLLIN) != 0) return ReceiveStatus::kStopped;
    // Any event goes on to recvmsg, not only POLLIN: a pending socket error is fetched there,
    // while skipping it would make poll return at once again and again.
    if (entries[0].revents == 0) continue;
    iovec data{buffer, capacity};
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(std::uint32_t))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Readiness from poll is no promise that a datagram is still there. A blocking read could then
    // hang where the stop signal is not watched.
    const ssize_t received = ::recvmsg(socket, &message, MSG_DONTWAIT);
    if (received >= 0) {
      *size = static_cast<std::size_t>(received);
      // If no drop count is attached, *kernel_drops keeps its earlier value, so the caller must
      // pass the same variable on every call.
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
            c->cmsg_len >= CMSG_LEN(sizeof(std::uint32_t))) {
          std::memcpy(kernel_drops, CMSG_DATA(c), sizeof(std::uint32_t));
        }
      }
      return ReceiveStatus::kDatagram;
    }
    // Interrupted, or the datagram was gone again (a bad checksum found late): wait for the next one.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    QueueError("recvfrom Error ...");
    return ReceiveStatus::kFailed;
  }
}

// Reads the socket's drop total without needing a datagram. The kernel may fill fewer entries than
// asked for, so the returned length must reach past the drops entry; otherwise the result is empty
// rather than a misleading 0.
std::optional<std::uint32_t> KernelDrops(int socket) {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof info;
  if (::getsockopt(socket, SOL_SOCKET, SO_MEMINFO, info, &length) != 0 ||
      length < (SK_MEMINFO_DROPS + 1) * sizeof info[0]) {
    return std::nullopt;
  }
  return info[SK_MEMINFO_DROPS];
}

// The limit ends the loop even if new datagrams arrive as fast as they are removed; the result is
// then the limit itself.
std::uint64_t DiscardQueued(int socket, std::uint64_t limit) {
  std::uint64_t discarded = 0;
  std::uint8_t byte = 0;
  while (discarded < limit) {
    // One byte of buffer is enough, since recv drops the rest of the datagram. An empty datagram
    // returns 0 and counts too, hence >= 0.
    if (::recv(socket, &byte, sizeof byte, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
      ++discarded;
    } else if (errno != EINTR) {
      break;  // none left (EAGAIN), or the socket failed
    }
  }
  return discarded;
}

// Reasons with a zero count are left out. Ten datagrams with 40 records applied and 2 unknown give
// "10 received, 40 records applied; not applied: 2 records of unknown CAN ids".
std::string Describe(const ReceiveCounts& c) {
  std::string text = std::to_string(c.datagrams) + " received, " + Counted(c.records_applied, "record") + " applied";
  const struct {
    std::uint64_t count;
    const char* noun;
    const char* what;
  } reasons[] = {
      {c.cut, "datagram", " cut or with packet loss"},
      {c.length_not_valid, "datagram", " with a payload length not valid"},
      {c.length_mismatch, "datagram", " whose payload length and size disagree"},
      {c.not_data, "datagram", " not of data (FF FF FF FF)"},
      {c.unknown_id, "record", " of unknown CAN ids"},
      {c.command_id, "record", " of the command frame 0xA1"},
      {c.kernel_dropped, "datagram", " dropped by the kernel"},
      {c.queued_at_stop, "datagram", " still queued at the stop"},
  };
  bool first = true;
  for (const auto& reason : reasons) {
    if (reason.count == 0) continue;
    text += first ? "; not applied: " : ", ";
    text += Counted(reason.count, reason.noun) + reason.what;
    first = false;
  }
  return text;
}

DatagramHandler::DatagramHandler(SignalStore& store, Console& console, ReportClock clock)
    : store_(store), console_(console), clock_(clock) {}

// Add returns 0 while a line of this episode is held back, and n then shows up in a later line's
// total. The episodes are changed without mutex_, so Handle and NoteKernelDrops must stay on one
// thread, as in ReceiveDatagrams.
void DatagramHandler::Say(EpisodeCounter& episode, std::uint64_t n, const std::string& what) {
  const std::uint64_t due = episode.Add(n, clock_());
  if (due > 0) console_.Print(what + " (" + std::to_string(due) + " since the last such line)\n");
}

DatagramOutcome DatagramHandler::Handle(const std::uint8_t* bytes, std::size_t size) {
  DatagramOutcome outcome;
  outcome.check = CheckDatagram(bytes, size);
  std::uint32_t last_unknown = 0;
  if (outcome.check.status == DatagramStatus::kData) {
    for (std::size_t i = 0; i < outcome.check.record_count; ++i) {
      CanFrameRecord record;
      if (ReadDatagramRecord(bytes, size, i, record) != RecordStatus::kOk) break;  // CheckDatagram counted them
      // The crc8 argument is 0 for records from datagrams, and that is what the stored group's
      // crc8 gets.
      switch (DispatchFrame(store_, record, 0)) {
        case DispatchResult::kStored:
          ++outcome.dispatched;
          break;
        case DispatchResult::kUnknownId:
          ++outcome.unknown;
          last_unknown = record.can_id;
          break;
        case DispatchResult::kCommandFrame:
          ++outcome.commands;
          break;
      }
    }
  }
  {
    // Locked only for the additions: after the dispatch and before the printing, so that Counts
    // does not wait for either.
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.datagrams;
    counts_.records_applied += outcome.dispatched;
    counts_.unknown_id += outcome.unknown;
    counts_.command_id += outcome.commands;
    switch (outcome.check.status) {
      case DatagramStatus::kData:
        break;
      case DatagramStatus::kNotData:
        ++counts_.not_data;
        break;
      case DatagramStatus::kBadLength:
        ++counts_.cut;
        break;
      case DatagramStatus::kInvalidPayloadLength:
        ++counts_.length_not_valid;
        break;
      case DatagramStatus::kLengthMismatch:
        ++counts_.length_mismatch;
        break;
    }
  }
  // Two refusals print a line for every datagram, a length mismatch is limited by its episode, and
  // a datagram that is not data is only counted.
  switch (outcome.check.status) {
    case DatagramStatus::kData:
    case DatagramStatus::kNotData:
      break;
    case DatagramStatus::kBadLength:
      console_.Print("May have packet Loss! \n");
      break;
    case DatagramStatus::kInvalidPayloadLength:
      console_.Print("The data length is not valid! :" + std::to_string(outcome.check.payload_length) + "\n");
      break;
    case DatagramStatus::kLengthMismatch:
      Say(mismatch_episode_, 1,
          "Refused datagrams whose payload length and size disagree (last: length " +
              std::to_string(outcome.check.payload_length) + ", " + std::to_string(size) + " bytes)");
      break;
  }
  if (outcome.unknown > 0) {
    char id[16];
    std::snprintf(id, sizeof id, "0x%" PRIX32, last_unknown);
    Say(unknown_episode_, outcome.unknown, std::string("Dropped records of unknown CAN ids (last: ") + id + ")");
  }
  if (outcome.commands > 0) {
    Say(command_episode_, outcome.commands, "Dropped records of CAN id 0xA1, the gateway's own command frame");
  }
  return outcome;
}

void DatagramHandler::NoteKernelDrops(std::uint32_t total) {
  // Unsigned subtraction stays right across the wrap: from 4294967290 to 4 it gives 10.
  const std::uint32_t grown = total - kernel_total_;  // the kernel's 32-bit count wraps
  if (grown == 0) return;
  kernel_total_ = total;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.kernel_dropped += grown;
  }
  Say(kernel_episode_, grown, "Datagrams dropped by the kernel, the receive buffer full");
}

void DatagramHandler::NoteQueuedAtStop(std::uint64_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  counts_.queued_at_stop += n;
}

ReceiveCounts DatagramHandler::Counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

void ReceiveDatagrams(UniqueFd& socket, const common::StopSignal& stop, DatagramHandler& handler) {
  std::array<std::uint8_t, kReceiveBufferSize> buffer{};
  // Declared outside the loop because ReceiveDatagram leaves the total unchanged when a datagram
  // brings none; NoteKernelDrops then sees no growth.
  std::uint32_t kernel_drops = 0;
  for (;;) {
    std::size_t size = 0;
    const ReceiveStatus status =
        ReceiveDatagram(socket.Get(), stop, buffer.data(), buffer.size(), &size, &kernel_drops);
    if (status == ReceiveStatus::kDatagram) {
      // The drops came before this datagram.
      handler.NoteKernelDrops(kernel_drops);
      static_cast<void>(handler.Handle(buffer.data(), size));
      continue;
    }
    // Emptying the queue comes before the last KernelDrops, so drops that happen meanwhile are
    // still counted. The socket is reset only after that read, which needs its descriptor.
    if (status == ReceiveStatus::kStopped) handler.NoteQueuedAtStop(DiscardQueued(socket.Get(), kMaxDiscardedAtStop));
    // Drops after the last datagram read come with no datagram: the socket still knows them.
    if (const std::optional<std::uint32_t> last = KernelDrops(socket.Get())) handler.NoteKernelDrops(*last);
    // A failure ends reception; the other threads go on, the store keeps its last values.
    if (status == ReceiveStatus::kFailed) socket.Reset();
    return;
  }
}

}  // namespace can
