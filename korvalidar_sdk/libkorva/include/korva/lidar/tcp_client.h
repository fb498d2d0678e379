// KTC channel over plain TCP (IPv4). Connects without blocking for at most kConnectTimeoutMs; the stored receive
// and send time-outs are on the socket from the connect on. Sends never raise SIGPIPE.
//
// Threads: one thread at a time; no locking.
#pragma once

#include <cstdint>
#include <string>

#include "korva/lidar/client_base.h"

namespace korva::lidar {

class TcpClient : public ClientBase {
 public:
  TcpClient() = default;
  ~TcpClient() override;
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // The bool and the three paths are not used.
  bool Open(std::string ip, std::uint16_t port, bool, const char* certificate, const char* private_key,
            const char* ca) override;
  // Prints "TcpClient::Close()", forgets the target and closes the socket.
  void Close() override;
  bool IsOpened() override;
  // One send of up to len bytes (MSG_NOSIGNAL added to flags); reconnects a closed client first.
  int Send(const std::uint8_t* data, std::uint16_t len, int flags) override;
  // One recv of at most len bytes; reconnects a closed client first.
  int Receive(std::uint8_t* buffer, std::uint32_t len, int flags) override;

 private:
  bool Connect();
  // Closes the connection after an error; the target stays for the next reconnect.
  void Disconnect();
};

}  // namespace korva::lidar
