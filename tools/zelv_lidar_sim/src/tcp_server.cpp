/*
 * Accepts TCP connections on one listening socket and runs a handler for each in a thread of its
 * own. The accept loop waits on the socket and on a pipe that stop() writes to, and it also joins
 * threads whose handlers have returned. The list of connections is shared between that loop, the
 * handler threads and stop(), and is guarded by mutex_. The free functions give handlers whole
 * reads and writes and an orderly close.
 */
#include "zelv_lidar_sim/tcp_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace zelv_sim {
namespace {

constexpr int kListenBacklog = 64;
constexpr int kConnectionReceiveTimeoutSec = 5;  // a silent peer cannot hold a connection thread for ever

}  // namespace

std::string peer_ip_text(const sockaddr_in& peer) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
  return text;
}

// Half-closes first so that the peer sees the end of the data, then reads until it closes too.
// Closing at once with unread input could send a reset and cost the peer data still on its way.
void finish_connection(int fd, int wait_ms) {
  shutdown(fd, SHUT_WR);
  wait_for_peer_close(fd, wait_ms);
}

// The deadline is set once, so a peer that keeps sending cannot stretch the wait past wait_ms.
// What it sends is thrown away.
void wait_for_peer_close(int fd, int wait_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  char sink[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    struct pollfd entry {};
    entry.fd = fd;
    entry.events = POLLIN;
    const int ready = poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const ssize_t got = read(fd, sink, sizeof(sink));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
  }
}

// True once the terminator is in *out, which may also hold bytes received after it. End of stream,
// a read error or time-out, and reaching limit all give false, with the partial text left in *out.
bool read_until(int fd, const std::string& terminator, size_t limit, std::string* out) {
  out->clear();
  char chunk[4096];
  while (out->size() < limit) {
    const size_t want = std::min(sizeof(chunk), limit - out->size());
    const ssize_t got = read(fd, chunk, want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    // The terminator may be split between two reads, so the search steps back by its length less
    // one. With 10 bytes held and a terminator of 4, it starts at 7.
    const size_t search_from = out->size() >= terminator.size() ? out->size() - terminator.size() + 1 : 0;
    out->append(chunk, static_cast<size_t>(got));
    if (out->find(terminator, search_from) != std::string::npos) return true;
  }
  return false;
}

// send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a vanished peer into a false result instead of a SIGPIPE that would end the process.
bool write_all(int fd, const void* data, size_t length) {
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t put = send(fd, bytes, length, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes += put;
    length -= static_cast<size_t>(put);
  }
  return true;
}

TcpServer::TcpServer(std::string name, Handler handler, size_t max_connections)
    : name_(std::move(name)), handler_(std::move(handler)), max_connections_(max_connections) {}

TcpServer::~TcpServer() { stop(); }

bool TcpServer::start(const std::string& address, uint16_t port, std::string* error) {
  struct sockaddr_in local {};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
    *error = name_ + ": not an IPv4 address: " + address;
    return false;
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    *error = name_ + ": socket: " + strerror(errno);
    return false;
  }
  const int one = 1;
  // Lets a restarted server bind its port while old connections are still in TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(listen_fd_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
      listen(listen_fd_, kListenBacklog) != 0) {
    *error = name_ + ": cannot listen on " + address + ":" + std::to_string(port) + ": " + strerror(errno);
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  // Reads the bound address back, since a request for port 0 gets its real number only at bind.
  socklen_t local_size = sizeof(local);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&local), &local_size);
  port_ = ntohs(local.sin_port);
  // The pipe must exist before the thread starts, as the accept loop polls it from its first
  // round.
  if (pipe2(wake_fds_, O_CLOEXEC) != 0) {
    *error = name_ + ": pipe: " + strerror(errno);
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  acceptor_ = std::thread(&TcpServer::accept_loop, this);
  return true;
}

// The acceptor ends first so that no connection can be added afterwards; then the handlers are
// ended and joined, and the descriptors are closed last. A second call finds no thread to join and
// the descriptors at -1.
void TcpServer::stop() {
  if (acceptor_.joinable()) {
    const char wake = 1;
    (void)!write(wake_fds_[1], &wake, 1);
    acceptor_.join();
  }
  std::list<Connection> finishing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Connection& c : connections_) {
      // Shutdown wakes a handler blocked on its socket but leaves the descriptor for its own
      // thread to close.
      if (c.fd >= 0) shutdown(c.fd, SHUT_RDWR);
    }
    // Splicing keeps the list nodes in place, so the pointers held by the threads stay valid. The
    // joins happen after the lock is released, because each thread needs mutex_ to finish.
    finishing.splice(finishing.end(), connections_);
  }
  for (Connection& c : finishing) c.thread.join();
  for (int& fd : wake_fds_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

// The caller must hold mutex_. Threads set done as their last step under that lock, so joining
// here cannot deadlock.
void TcpServer::reap_finished_unlocked() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->done) {
      it->thread.join();  // its handler has returned; the join is immediate
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void TcpServer::accept_loop() {
  for (;;) {
    struct pollfd entries[2] = {};
    entries[0].fd = listen_fd_;
    entries[0].events = POLLIN;
    entries[1].fd = wake_fds_[0];
    entries[1].events = POLLIN;
    // The time-out of 500 ms lets finished threads be joined even when no new client arrives.
    const int ready = poll(entries, 2, 500);
    if (ready < 0 && errno != EINTR) return;
    if (entries[1].revents != 0) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reap_finished_unlocked();
    }
    if (ready <= 0 || (entries[0].revents & POLLIN) == 0) continue;

    struct sockaddr_in peer {};
    socklen_t peer_size = sizeof(peer);
    const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC);
    if (fd < 0) continue;
    struct timeval receive_timeout {};
    receive_timeout.tv_sec = kConnectionReceiveTimeoutSec;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof(receive_timeout));

    std::lock_guard<std::mutex> lock(mutex_);
    if (connections_.size() >= max_connections_) {
      refused_.fetch_add(1);  // overflow policy: the newest connection is refused
      close(fd);
      continue;
    }
    connections_.push_back(Connection{fd, false, std::thread()});
    // A list never moves its elements, so this pointer holds while other connections come and go.
    Connection* connection = &connections_.back();
    connection->thread = std::thread([this, connection, peer] {
      handler_(connection->fd, peer);
      // Closing and marking the descriptor happen under one lock; otherwise stop() could shut down
      // a number the system had already given to another socket.
      std::lock_guard<std::mutex> done_lock(mutex_);
      close(connection->fd);
      connection->fd = -1;
      connection->done = true;
    });
  }
}

}  // namespace zelv_sim
