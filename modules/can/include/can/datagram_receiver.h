// The receive side of the gateway: the multicast socket, the blocking receive of one datagram, and the handling of a
// received datagram (checks, messages, records dispatched into the decoded-signal store).
#pragma once

#include <cstddef>
#include <cstdint>

#include "can/console.h"
#include "can/datagram.h"
#include "can/gateway_settings.h"
#include "can/signal_store.h"
#include "can/unique_fd.h"
#include "stop_signal/stop_signal.h"

namespace can {

// A UDP socket bound to any local address at the receive port, with the multicast group joined on the interface
// address and IP_MULTICAST_ALL off (datagrams of groups other sockets of the host joined are not taken in).
// On failure: perror "socket Error ...", "bind Error ..." or "setsockopt Error" on standard error and an invalid fd.
[[nodiscard]] UniqueFd OpenReceiveSocket(const GatewaySettings& settings);

enum class ReceiveStatus {
  kDatagram,  // *size bytes were read (a longer datagram is cut to the buffer's size)
  kStopped,   // the stop signal was raised
  kFailed,    // receiving failed: "recvfrom Error ..." was written with perror
};

// Blocks until a datagram arrives or a stop is requested; a signal interrupting the wait is not a failure.
[[nodiscard]] ReceiveStatus ReceiveDatagram(int socket, const common::StopSignal& stop, std::uint8_t* buffer,
                                            std::size_t capacity, std::size_t* size);

struct DatagramOutcome {
  DatagramCheck check;
  std::size_t dispatched = 0;  // records handed to DispatchFrame
};

// Checks one received datagram and dispatches its records (crc8 0) into `store`; a refused datagram is dropped with
// its message on `console` ("May have packet Loss! ", "The data length is not valid! :" L), or silently when it is
// not a data datagram. The sequence number and check byte are not looked at. Any thread.
DatagramOutcome HandleDatagram(const std::uint8_t* bytes, std::size_t size, SignalStore& store, Console& console);

// The receive thread's loop: receives and handles datagrams until receiving fails (the socket is then closed) or a
// stop is requested.
void ReceiveDatagrams(UniqueFd& socket, const common::StopSignal& stop, SignalStore& store, Console& console);

}  // namespace can
