// The LiDAR's HTTP reply as NetManager::get_url reads it: a server on loopback answers each request with the
// input's bytes (in pieces, then closes) and get_url parses them into the caller's buffer.
//
// Input: two option bytes, then the reply.
//   byte 0  the reply buffer's size: 2 + value below 16, else 2 + 32 x value (tiny to about 8 KiB)
//   byte 1  the server writes the reply in pieces of this many bytes (0: in one write)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_support/check.h"
#include "fuzz_support/zelv_log.h"
#include "zelv_utils/net_manager.h"

namespace {

constexpr char kCanary = 'Z';

// Answers every connection with the current reply. Lives until the process ends.
class ReplyServer {
 public:
  bool Start() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener_, 8) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return false;
    }
    port_ = ntohs(address.sin_port);
    std::thread([this] { Serve(); }).detach();
    return true;
  }
  std::uint16_t port() const { return port_; }
  void SetReply(std::string_view reply, std::size_t piece) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_.assign(reply);
    piece_ = piece;
  }

 private:
  void Serve() {
    for (;;) {
      const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      ReadRequest(connection);
      std::string reply;
      std::size_t piece = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        reply = reply_;
        piece = piece_;
      }
      for (std::size_t at = 0; at < reply.size();) {
        const std::size_t n = piece == 0 ? reply.size() - at : std::min(piece, reply.size() - at);
        const ssize_t sent = send(connection, reply.data() + at, n, MSG_NOSIGNAL);
        if (sent <= 0) break;  // the client stopped reading
        at += static_cast<std::size_t>(sent);
      }
      shutdown(connection, SHUT_WR);
      close(connection);
    }
  }
  // The request is read up to its empty line, so that the reply is never sent into a half-read request.
  static void ReadRequest(int connection) {
    std::string request;
    char chunk[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const ssize_t got = recv(connection, chunk, sizeof(chunk), 0);
      if (got <= 0) return;
      request.append(chunk, static_cast<std::size_t>(got));
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;  // guards reply_, piece_
  std::string reply_;
  std::size_t piece_ = 0;
};

ReplyServer* server = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::QuietZelvLog();
  server = new ReplyServer();
  FUZZ_CHECK(server->Start());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t buffer_size = data[0] < 16 ? 2 + data[0] : 2 + 32 * static_cast<std::size_t>(data[0]);
  const std::string_view reply(reinterpret_cast<const char*>(data + 2), size - 2);
  server->SetReply(reply, data[1]);

  std::vector<char> buffer(buffer_size + 1, kCanary);
  int status = 0;
  char* body = nullptr;
  int content_length = -1;
  const zelvar::NetManager net("127.0.0.1", server->port(), 5.0);
  const int result =
      net.get_url("/command/?get_sn", buffer.data(), buffer_size, &status, &body, &content_length, 0, 5.0);
  FUZZ_CHECK(buffer[buffer_size] == kCanary);  // nothing written past the buffer
  if (result != 0) {
    FUZZ_CHECK(result < 0);
    return 0;
  }
  // An accepted reply: the body lies inside the buffer, terminated, and is the reply's bytes after its header.
  FUZZ_CHECK(body != nullptr && content_length >= 0);
  FUZZ_CHECK(body >= buffer.data() && body + content_length < buffer.data() + buffer_size);
  FUZZ_CHECK(body[content_length] == '\0');
  const std::size_t header_end = reply.find("\r\n\r\n");
  FUZZ_CHECK(header_end != std::string_view::npos);
  FUZZ_CHECK(reply.substr(header_end + 4, static_cast<std::size_t>(content_length)) ==
             std::string_view(body, static_cast<std::size_t>(content_length)));
  return 0;
}
