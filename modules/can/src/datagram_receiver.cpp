#include "can/datagram_receiver.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>

namespace can {

UniqueFd OpenReceiveSocket(const GatewaySettings& settings) {
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.IsValid()) {
    std::perror("socket Error ...");
    return {};
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(settings.receive.port);
  if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    std::perror("bind Error ...");
    return {};
  }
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
  return socket;
}

ReceiveStatus ReceiveDatagram(int socket, const common::StopSignal& stop, std::uint8_t* buffer, std::size_t capacity,
                              std::size_t* size) {
  for (;;) {
    pollfd entries[2] = {{socket, POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
    const int ready = ::poll(entries, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::perror("recvfrom Error ...");
      return ReceiveStatus::kFailed;
    }
    if ((entries[1].revents & POLLIN) != 0) return ReceiveStatus::kStopped;
    if (entries[0].revents == 0) continue;
    const ssize_t received = ::recvfrom(socket, buffer, capacity, MSG_DONTWAIT, nullptr, nullptr);
    if (received >= 0) {
      *size = static_cast<std::size_t>(received);
      return ReceiveStatus::kDatagram;
    }
    // Interrupted, or the datagram was gone again (a bad checksum found late): wait for the next one.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    std::perror("recvfrom Error ...");
    return ReceiveStatus::kFailed;
  }
}

DatagramOutcome HandleDatagram(const std::uint8_t* bytes, std::size_t size, SignalStore& store, Console& console) {
  DatagramOutcome outcome;
  outcome.check = CheckDatagram(bytes, size);
  switch (outcome.check.status) {
    case DatagramStatus::kNotData:
      return outcome;
    case DatagramStatus::kBadLength:
      console.Print("May have packet Loss! \n");
      return outcome;
    case DatagramStatus::kInvalidPayloadLength:
      console.Print("The data length is not valid! :" + std::to_string(outcome.check.payload_length) + "\n");
      return outcome;
    case DatagramStatus::kData:
      break;
  }
  for (std::size_t i = 0; i < outcome.check.record_count; ++i) {
    CanFrameRecord record;
    if (ReadDatagramRecord(bytes, size, i, record) != RecordStatus::kOk) break;  // CheckDatagram counted them
    static_cast<void>(DispatchFrame(store, record, 0));
    ++outcome.dispatched;
  }
  return outcome;
}

void ReceiveDatagrams(UniqueFd& socket, const common::StopSignal& stop, SignalStore& store, Console& console) {
  std::array<std::uint8_t, kReceiveBufferSize> buffer{};
  for (;;) {
    std::size_t size = 0;
    switch (ReceiveDatagram(socket.Get(), stop, buffer.data(), buffer.size(), &size)) {
      case ReceiveStatus::kDatagram:
        static_cast<void>(HandleDatagram(buffer.data(), size, store, console));
        break;
      case ReceiveStatus::kStopped:
        return;
      case ReceiveStatus::kFailed:
        // The other threads go on; the store keeps its last values.
        socket.Reset();
        return;
    }
  }
}

}  // namespace can
