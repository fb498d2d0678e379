// KTC channel over TLS (OpenSSL), always verified: a CA file is required, the peer must present a certificate
// that chains to it and names the device's IP address, and TLS 1.2 is the oldest version accepted. With both a
// client certificate and its key, the client also authenticates itself (mutual TLS). The paths are copied at
// Open, since reconnects by Send and Receive use them again. Paths may be printed; nothing read from a key is.
// No TLS call raises SIGPIPE (it is blocked around them in the calling thread).
//
// Threads: one thread at a time; no locking.
#pragma once

#include <cstdint>
#include <string>

#include "korva/lidar/client_base.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace korva::lidar {

class TcpSslClient : public ClientBase {
 public:
  TcpSslClient() = default;
  ~TcpSslClient() override;
  TcpSslClient(const TcpSslClient&) = delete;
  TcpSslClient& operator=(const TcpSslClient&) = delete;

  // Null or empty paths are not given. Without a CA, prints "<func>:<line>, load ca failed,please check ca file
  // path" and returns false.
  bool Open(std::string ip, std::uint16_t port, bool, const char* certificate, const char* private_key,
            const char* ca) override;
  // Prints "TcpSslClient::Close()", forgets the target and closes the connection.
  void Close() override;
  bool IsOpened() override;
  // One TLS write of len bytes; reconnects a closed client first.
  int Send(const std::uint8_t* data, std::uint16_t len, int flags) override;
  // Reads exactly len bytes; reconnects a closed client first. A time-out before the first byte returns -1 and
  // keeps the connection; within a query's deadline a time-out is waited out.
  int Receive(std::uint8_t* buffer, std::uint32_t len, int flags) override;

 private:
  // The context for this connection's handshake (see the class comment), or null after printing why.
  SSL_CTX* InitSslClient();
  // TCP connect with the time-out; the socket, or -1 after printing why.
  int TcpOpen();
  bool Connect();
  // Ends the connection: TLS shutdown (when the session is sound), free the session, close the socket, free
  // the context. The target stays for the next reconnect.
  void Disconnect();

  std::string certificate_path_;
  std::string private_key_path_;
  std::string ca_path_;
  SSL_CTX* ctx_ = nullptr;  // none when closed
  SSL* ssl_ = nullptr;      // none when closed
  bool ssl_failed_ = false;  // a fatal TLS error: no close_notify may be sent
};

}  // namespace korva::lidar
