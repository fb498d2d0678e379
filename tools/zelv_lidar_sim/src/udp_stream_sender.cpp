/*
 * Sends the synthetic scan over UDP, either from a thread of its own that keeps a rate or packet
 * by packet through the send methods. Where packets go is worked out again for each one, from the
 * udp_ports_ip setting in the simulator's store with the fixed options laid over it, and only
 * loopback or multicast addresses are accepted. mutex_ guards the scan, the shared socket and the
 * done flag; a separate signal object tells the thread that a client has set the ports.
 */
#include "zelv_lidar_sim/udp_stream_sender.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <vector>

namespace zelv_sim {
namespace {

constexpr const char* kUdpPortsKey = "udp_ports_ip";

// At most five digits, so stoul cannot overflow, and 65536 to 99999 fall to the check after it.
// Port 0 is accepted here; send_to later refuses to send to it.
bool parse_port_field(const std::string& text, uint16_t* port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long value = std::stoul(text);
  if (value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

// Expects data, message and status port and then the address, separated by commas; fields after
// the fourth are ignored. *targets is written only when all four are good.
bool parse_udp_ports_ip(const std::string& text, UdpTargets* targets) {
  std::vector<std::string> fields;
  std::stringstream stream(text);
  std::string field;
  while (std::getline(stream, field, ',')) fields.push_back(field);
  if (fields.size() < 4) return false;
  UdpTargets parsed;
  if (!parse_port_field(fields[0], &parsed.data_port) || !parse_port_field(fields[1], &parsed.message_port) ||
      !parse_port_field(fields[2], &parsed.status_port)) {
    return false;
  }
  if (inet_pton(AF_INET, fields[3].c_str(), &parsed.address) != 1) return false;
  *targets = parsed;
  return true;
}

// The address arrives in network byte order and is turned first so that the top byte is the first
// number of the dotted form. IN_MULTICAST covers 224 to 239.
bool is_allowed_destination(const in_addr& address) {
  const uint32_t host = ntohl(address.s_addr);
  return (host >> 24) == 127 || IN_MULTICAST(host);
}

// scan_ reads options_ and not the parameter, which has been moved from by then. This needs
// options_ to be declared before scan_ in the class.
UdpStreamSender::UdpStreamSender(UdpStreamOptions options) : options_(std::move(options)), scan_(options_.scan) {}

UdpStreamSender::~UdpStreamSender() { stop(); }

// Returns a descriptor that the caller must close, or -1 with a text in *error. The local port
// stays 0, so the system picks one.
int UdpStreamSender::open_socket(const std::string& source, std::string* error) {
  in_addr source_address{};
  if (inet_pton(AF_INET, source.c_str(), &source_address) != 1) {
    *error = "source address must be dotted IPv4, got '" + source + "'";
    return -1;
  }
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    *error = std::string("socket: ") + strerror(errno);
    return -1;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = source_address;
  // Multicast leaves through the loopback interface only, and goes no further than this host.
  in_addr loopback{};
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  const unsigned char ttl = 1;
  const unsigned char loop = 1;
  if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback)) != 0 ||
      setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0 ||
      setsockopt(sock, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0) {
    *error = "cannot set up a sender on " + source + ": " + strerror(errno);
    close(sock);
    return -1;
  }
  return sock;
}

// Opens the socket, checks a fixed destination, then listens for setting changes, and starts the
// thread last, when all it uses is in place.
bool UdpStreamSender::start(LidarSim& sim, std::string* error) {
  store_ = &sim.store();
  const std::string source = options_.source_address.empty() ? sim.address() : options_.source_address;
  sock_ = open_socket(source, error);
  if (sock_ < 0) return false;
  if (!options_.destination.empty()) {
    in_addr destination{};
    if (inet_pton(AF_INET, options_.destination.c_str(), &destination) != 1 ||
        !is_allowed_destination(destination)) {
      *error = "destination must be a loopback or multicast address, got '" + options_.destination + "'";
      close(sock_);
      sock_ = -1;
      return false;
    }
  }
  // The listener holds the shared signal and not this object, so it stays valid if the store calls
  // it after the sender is gone.
  std::shared_ptr<PortSignal> signal = port_signal_;
  store_->add_listener([signal](const std::string& key, const std::string&) {
    if (key != kUdpPortsKey) return;
    std::lock_guard<std::mutex> lock(signal->mutex);
    // The flag stays set, so a change that comes before the thread begins to wait is not lost.
    signal->set = true;
    signal->changed.notify_all();
  });
  stop_.store(false);
  if (options_.automatic) {
    thread_ = std::thread([this] { run(); });
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without a thread there is nothing to wait for, so wait_done returns at once and the caller
    // drives the send methods.
    done_ = true;
  }
  return true;
}

// The flag is set before each mutex is taken and its waiters are woken. Taking the mutex closes
// the gap in which the thread has tested the flag but is not yet asleep and would miss the call.
// The socket is closed only after the join, as the thread still sends on it.
void UdpStreamSender::stop() {
  stop_.store(true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(port_signal_->mutex);
    port_signal_->changed.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  if (sock_ >= 0) close(sock_);
  sock_ = -1;
}

// The stored setting comes first, then a fixed destination and each non-zero port option replace
// their part of it. With 8010 stored for all three and a data port option of 9000, data goes to
// 9000 and the rest to 8010. The result says whether the address may be sent to; *targets is
// filled either way.
bool UdpStreamSender::resolve_targets(UdpTargets* targets) const {
  UdpTargets resolved;
  const std::optional<std::string> stored = store_ != nullptr ? store_->get(kUdpPortsKey) : std::nullopt;
  // Text that does not parse leaves resolved at its defaults, so its result need not be checked.
  if (stored) parse_udp_ports_ip(*stored, &resolved);
  if (!options_.destination.empty()) inet_pton(AF_INET, options_.destination.c_str(), &resolved.address);
  if (options_.data_port != 0) resolved.data_port = options_.data_port;
  if (options_.message_port != 0) resolved.message_port = options_.message_port;
  if (options_.status_port != 0) resolved.status_port = options_.status_port;
  *targets = resolved;
  return is_allowed_destination(resolved.address);
}

UdpTargets UdpStreamSender::targets() const {
  UdpTargets resolved;
  resolve_targets(&resolved);
  return resolved;
}

// Takes no lock, so callers that use sock_ must hold mutex_. Looking the address up for each
// packet lets a change by a client take effect with the next one. A short or failed send gives
// false.
bool UdpStreamSender::send_to(uint16_t port, const void* bytes, size_t length, int sock) {
  UdpTargets resolved;
  if (port == 0 || sock < 0 || !resolve_targets(&resolved)) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = resolved.address;
  to.sin_port = htons(port);
  const ssize_t sent = sendto(sock, bytes, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  return sent == static_cast<ssize_t>(length);
}

// The packet number is the count of packets sent so far, and it grows only on success. After a
// failed send the next call therefore builds the same number again, and the numbers that go out
// have no gaps. The message and status methods count in the same way.
bool UdpStreamSender::send_data() {
  std::lock_guard<std::mutex> lock(mutex_);
  UdpTargets resolved;
  resolve_targets(&resolved);
  const PacketBytes packet = scan_.data_packet(data_sent_.load());
  if (!send_to(resolved.data_port, packet.data(), packet.size(), sock_)) return false;
  data_sent_.fetch_add(1);
  return true;
}

bool UdpStreamSender::send_message() {
  std::lock_guard<std::mutex> lock(mutex_);
  UdpTargets resolved;
  resolve_targets(&resolved);
  const PacketBytes packet = scan_.message_packet(messages_sent_.load());
  if (!send_to(resolved.message_port, packet.data(), packet.size(), sock_)) return false;
  messages_sent_.fetch_add(1);
  return true;
}

bool UdpStreamSender::send_status() {
  std::lock_guard<std::mutex> lock(mutex_);
  UdpTargets resolved;
  resolve_targets(&resolved);
  const PacketBytes packet = scan_.status_packet(status_sent_.load());
  if (!send_to(resolved.status_port, packet.data(), packet.size(), sock_)) return false;
  status_sent_.fetch_add(1);
  return true;
}

// An empty source uses the shared socket under the lock. Any other source gets a socket for this
// one packet, which touches no shared socket and needs no lock. Only the port is the caller's
// choice; the address still comes from resolve_targets.
bool UdpStreamSender::send_raw(uint16_t port, const void* bytes, size_t length, const std::string& source) {
  if (source.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    return send_to(port, bytes, length, sock_);
  }
  std::string error;
  const int sock = open_socket(source, &error);
  if (sock < 0) return false;
  const bool sent = send_to(port, bytes, length, sock);
  close(sock);
  return sent;
}

// True once the thread has finished, or at once if it already has; false when the time runs out
// first. The test of done_ guards against spurious wake-ups.
bool UdpStreamSender::wait_done(double timeout_sec) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(timeout_sec), [this] { return done_; });
}

void UdpStreamSender::run() {
  if (options_.after_port_set) {
    std::unique_lock<std::mutex> lock(port_signal_->mutex);
    // Stopping must end this wait too, or the join in stop() would hang when no client ever sets
    // the ports.
    port_signal_->changed.wait(lock, [this] { return port_signal_->set || stop_.load(); });
  }
  using Clock = std::chrono::steady_clock;
  // Taken after the wait for the ports, so neither the duration nor the rate counts that time.
  const Clock::time_point begin = Clock::now();
  for (uint64_t n = 0; !stop_.load(); ++n) {
    // n counts attempts, so packets that could not be sent use up the count as well.
    if (options_.count != 0 && n >= options_.count) break;
    if (options_.duration_sec > 0 &&
        std::chrono::duration<double>(Clock::now() - begin).count() >= options_.duration_sec) {
      break;
    }
    // A packet that cannot be sent (no destination yet) is lost, as on a LiDAR.
    send_data();
    if (options_.message_every != 0 && (n + 1) % options_.message_every == 0) send_message();
    if (options_.status_every != 0 && (n + 1) % options_.status_every == 0) send_status();
    if (options_.rate_pps > 0) {
      // The schedule is fixed from begin: at 1000 packets per second, the tenth wait ends 10 ms
      // after it. When sending falls behind, the time has already passed and the loop goes on
      // without a pause until it has caught up.
      const Clock::time_point next =
          begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((n + 1) / options_.rate_pps));
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_until(lock, next, [this] { return stop_.load(); });
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Set on each way out of the loop, whether by count, duration or stop, so that wait_done is
  // released.
  done_ = true;
  changed_.notify_all();
}

}  // namespace zelv_sim
