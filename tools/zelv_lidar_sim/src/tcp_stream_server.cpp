/*
 * Streams the synthetic scan to TCP clients, either through a handler registered on the
 * simulator's HTTP server or through a listening server of its own. Both ways end in stream(),
 * which checks the request path, sends data packets with message and status packets between them,
 * and keeps to the chosen rate. Each client gets its own scan and so begins at packet 0. A shared
 * stop flag ends the sending loops.
 */
#include "zelv_lidar_sim/tcp_stream_server.h"

#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <chrono>

namespace zelv_sim {
namespace {

constexpr const char* kStartPath = "GET /start/";

// Waits up to wait_ms for the peer; false when it closed (or the server shut the connection down).
bool peer_still_there(int fd, int wait_ms) {
  pollfd entry{fd, POLLIN, 0};
  const int ready = poll(&entry, 1, wait_ms);
  // A time-out, and a failed poll too, counts as still there, so the sending loop also uses this
  // call as its sleep.
  if (ready <= 0) return true;
  char byte;
  return read(fd, &byte, 1) > 0;  // a client sends nothing after its request; anything else is ignored
}

}  // namespace

TcpStreamServer::TcpStreamServer(TcpStreamOptions options)
    : options_(std::move(options)), server_("tcp-stream", [this](int fd, const sockaddr_in&) { serve(fd); }) {}

TcpStreamServer::~TcpStreamServer() { stop(); }

// On the command port only a handler is registered and server_ is never started. Otherwise server_
// binds options_.port on the simulator's address.
bool TcpStreamServer::start(LidarSim& sim, std::string* error) {
  stopping_.store(false);
  address_ = sim.address();
  if (options_.on_command_port) {
    command_port_ = sim.http_port();
    sim.http().set_stream_handler("/start/", [this](int fd, const std::string& request, const std::string&) {
      connections_.fetch_add(1);
      stream(fd, request);
    });
    return true;
  }
  return server_.start(address_, options_.port, error);
}

// The flag comes first so that streaming loops leave by themselves; server_.stop() then joins the
// threads it owns. Stopping a server that was not started does nothing.
void TcpStreamServer::stop() {
  stopping_.store(true);
  server_.stop();
}

void TcpStreamServer::serve(int fd) {
  connections_.fetch_add(1);
  std::string request;
  // Gives up without a reply if the blank line that ends the request does not arrive within the
  // size limit.
  if (!read_until(fd, "\r\n\r\n", kMaxRequestBytes, &request)) return;
  stream(fd, request);
}

void TcpStreamServer::stream(int fd, const std::string& request) {
  if (request.compare(0, strlen(kStartPath), kStartPath) != 0) {
    const std::string reply = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    write_all(fd, reply.data(), reply.size());
    return;
  }
  SyntheticScan scan(options_.scan);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point begin = Clock::now();
  // A count of 0 is served as one packet, not as an endless stream.
  const uint64_t count = options_.count == 0 ? 1 : options_.count;
  uint64_t messages = 0;
  uint64_t statuses = 0;
  for (uint64_t n = 0; n < count && !stopping_.load(); ++n) {
    std::vector<PacketBytes> packets = {scan.data_packet(n)};
    // Counting from n + 1 places the extra packet after a full group: with 100, it follows data
    // packets 100, 200 and so on.
    if (options_.message_every != 0 && (n + 1) % options_.message_every == 0) {
      packets.push_back(scan.message_packet(messages++));
    }
    if (options_.status_every != 0 && (n + 1) % options_.status_every == 0) {
      packets.push_back(scan.status_packet(statuses++));
    }
    for (const PacketBytes& packet : packets) {
      if (!write_all(fd, packet.data(), packet.size())) return;  // the client left
      packets_sent_.fetch_add(1);
    }
    if (options_.rate_pps > 0) {
      // Each due time is reckoned from the start, so delays do not add up. At 1000 packets per
      // second, the packet after n = 4 is due at 5 ms. A remainder below 1 ms rounds to 0 and is
      // not waited for.
      const auto next = begin + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>((n + 1) / options_.rate_pps));
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      if (wait > 0 && !peer_still_there(fd, static_cast<int>(wait))) return;
    }
  }
  completed_.fetch_add(1);
  if (options_.idle_at_end) {
    // Silent until the client gives up (its receive time-out) or the emulator stops.
    const Clock::time_point idle_begin = Clock::now();
    // The stop flag is looked at between waits of at most 100 ms, so a stop is noticed soon, and
    // kIdleLimitMs bounds the whole idle time.
    while (!stopping_.load() && Clock::now() - idle_begin < std::chrono::milliseconds(kIdleLimitMs)) {
      if (!peer_still_there(fd, 100)) return;
    }
    return;
  }
  finish_connection(fd);
}

}  // namespace zelv_sim
