// The send side of the gateway: a UDP socket bound to the send address and port, and the destination of the
// command datagrams.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "can/gateway_settings.h"
#include "can/unique_fd.h"

namespace can {

enum class SendStatus { kSent, kFailed };

class CommandSender {
 public:
  CommandSender() = default;

  // Creates the socket, binds it to `local` and keeps `peer` as the destination. On failure: perror "socket" or
  // "bind", or "Invalid address\n" on standard error, and false (the socket closed). Before any send.
  [[nodiscard]] bool Open(const Ipv4Endpoint& local, const Ipv4Endpoint& peer);

  // One datagram to the destination; kFailed (nothing written) when it cannot be sent. One thread at a time.
  [[nodiscard]] SendStatus Send(const std::uint8_t* bytes, std::size_t size) const;

  [[nodiscard]] bool IsOpen() const noexcept { return socket_.IsValid(); }

 private:
  UniqueFd socket_;
  sockaddr_in destination_{};
};

}  // namespace can
