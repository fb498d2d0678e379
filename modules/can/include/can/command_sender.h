// The send side of the gateway: a UDP socket bound to the send address and port, the destination of the command
// datagrams, and the send thread's loop.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "can/can_command.h"
#include "can/console.h"
#include "can/gateway_settings.h"
#include "can/periodic_loop.h"
#include "can/unique_fd.h"

namespace can {

inline constexpr std::chrono::milliseconds kSendPeriod{50};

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

// The send thread's loop: at once, then every kSendPeriod as NextDeadline paces it on `clock`, the command values
// encoded into frame 0xA1 and sent in a command datagram with the next sequence number (0 first; 65535 is followed
// by 0). A datagram that cannot be sent: "sendto failed\n", and the next cycle sends the next number. A frame that
// cannot be built: "empty struct\n", and the loop ends. Otherwise it ends when the clock's sleep does. `after_send`,
// when set, runs on the loop's thread after each cycle's datagram.
void SendCommands(const CanCommand& command, const CommandSender& sender, LoopClock& clock, Console& console,
                  const std::function<void()>& after_send = {});

}  // namespace can
