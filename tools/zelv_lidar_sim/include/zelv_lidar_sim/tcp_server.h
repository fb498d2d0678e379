// Loopback TCP listener of the LiDAR emulator: one accept thread, one thread per connection.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace zelv_sim {

// Dotted text of an IPv4 socket address.
std::string peer_ip_text(const sockaddr_in& peer);

// Ends a connection politely: no more writes, then reads until the peer closes (at most `wait_ms`), so the
// peer receives every byte sent instead of a reset.
void finish_connection(int fd, int wait_ms = 2000);
// Reads and discards until the peer closes, at most `wait_ms`; sends nothing.
void wait_for_peer_close(int fd, int wait_ms);

// Reads until `terminator` has arrived or `limit` bytes are in. True when the terminator was seen; the text is
// in *out (bytes after the terminator included).
bool read_until(int fd, const std::string& terminator, size_t limit, std::string* out);

// Writes all bytes; false on failure. Never raises SIGPIPE.
bool write_all(int fd, const void* data, size_t length);

class TcpServer {
 public:
  // Runs on the connection's own thread; the server closes the descriptor after it returns.
  using Handler = std::function<void(int fd, const sockaddr_in& peer)>;

  // Connections above max_connections are closed at once (newest refused) and counted.
  TcpServer(std::string name, Handler handler, size_t max_connections = 32);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Binds address:port (0: any free port) and starts accepting. False with a reason in *error.
  bool start(const std::string& address, uint16_t port, std::string* error);
  // Stops accepting, shuts every open connection down and joins all threads. Idempotent.
  void stop();
  // The bound port (0 before start).
  uint16_t port() const { return port_; }
  uint64_t refused_connections() const { return refused_.load(); }

 private:
  struct Connection {
    int fd;
    bool done;
    std::thread thread;
  };
  void accept_loop();
  void reap_finished_unlocked();

  const std::string name_;
  const Handler handler_;
  const size_t max_connections_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::atomic<uint64_t> refused_{0};
  std::mutex mutex_;  // guards connections_ (their fd and done fields)
  std::list<Connection> connections_;
};

}  // namespace zelv_sim
