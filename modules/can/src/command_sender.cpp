/*
 * Sends the current command values as a CAN frame over UDP, once per send period. Open binds the
 * socket and fixes the destination, and must have succeeded before Send is used. SendCommands then
 * encodes a snapshot of the commands in each cycle, wraps it in a numbered datagram and sends it.
 */
#include "can/command_sender.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "can/datagram.h"

namespace can {
namespace {

// The endpoints were parsed already; the text is converted again so that a caller-made endpoint is checked too.
bool ToSocketAddress(const Ipv4Endpoint& endpoint, sockaddr_in& out) {
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(endpoint.port);
  // Text takes precedence over the numeric address, which counts only when the text is empty.
  if (endpoint.text.empty()) {
    out.sin_addr = endpoint.address;
    return true;
  }
  return ::inet_pton(AF_INET, endpoint.text.c_str(), &out.sin_addr) == 1;
}

}  // namespace

// Works on locals and changes the members only after the last step has succeeded, so a failed call
// leaves an earlier socket and destination in place.
bool CommandSender::Open(const Ipv4Endpoint& local, const Ipv4Endpoint& peer) {
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.IsValid()) {
    std::perror("socket");
    return false;
  }
  sockaddr_in local_address{};
  if (!ToSocketAddress(local, local_address)) {
    std::fputs("Invalid address\n", stderr);
    return false;
  }
  if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&local_address), sizeof local_address) != 0) {
    std::perror("bind");
    return false;
  }
  sockaddr_in destination{};
  if (!ToSocketAddress(peer, destination)) {
    std::fputs("Invalid address\n", stderr);
    return false;
  }
  socket_ = std::move(socket);
  destination_ = destination;
  return true;
}

SendStatus CommandSender::Send(const std::uint8_t* bytes, std::size_t size) const {
  for (;;) {
    const ssize_t sent = ::sendto(socket_.Get(), bytes, size, 0, reinterpret_cast<const sockaddr*>(&destination_),
                                  sizeof destination_);
    if (sent == static_cast<ssize_t>(size)) return SendStatus::kSent;
    // Only a call interrupted by a signal is repeated; any other error, or a short count, is
    // reported as kFailed.
    if (sent < 0 && errno == EINTR) continue;
    return SendStatus::kFailed;
  }
}

void SendCommands(const CanCommand& command, const CommandSender& sender, LoopClock& clock, Console& console,
                  const std::function<void()>& after_send) {
  // Numbering starts at 0 with each call and advances after a failed send too, so a lost datagram
  // shows as a gap.
  std::uint16_t sequence = 0;
  RunPeriodically(clock, clock.Now(), kSendPeriod, [&] {
    std::array<std::uint8_t, kFrameSize> data{};
    if (EncodeCommandFrame(command, data) != 0) {
      console.Print("empty struct\n");
      return false;
    }
    const CommandDatagram datagram = BuildCommandDatagram(sequence, data);
    if (sender.Send(datagram.data(), datagram.size()) != SendStatus::kSent) {
      console.Print("sendto failed\n");  // the next cycle sends the next sequence number
    }
    sequence = static_cast<std::uint16_t>(sequence + 1);  // 65535 is followed by 0
    if (after_send) after_send();
    return true;
  });
}

}  // namespace can
