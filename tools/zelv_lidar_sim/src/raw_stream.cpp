/*
 * Sends simulated recordings as UDP datagrams when the "udp_raw_port" value in the store changes.
 * A store listener passes the new value to on_raw_port(), which ends any current transmission and
 * may start a sender thread. That thread sends a serial-number packet, a cause packet and then the
 * data chunks of each recording, pausing after each datagram. One mutex in Control orders requests
 * against stop(), while wait_mutex_ guards the stop flag and the wake-ups. Both the source and the
 * destination must be loopback addresses.
 */
#include "zelv_lidar_sim/raw_stream.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "zelvar/zelv_packet_utils.h"
#include "zelvar/zelv_packets.h"

namespace zelv_sim {

// Lets a store listener outlive the module. The module owns this object and the listener holds
// only a weak pointer, so after the module is gone the listener finds nothing and returns.
struct RawStreamModule::Control {
  std::mutex mutex;  // guards module, and serializes the sender's start and stop
  RawStreamModule* module = nullptr;  // null once the module has stopped
};

std::vector<uint8_t> raw_chunk_payload(uint32_t msg_id, uint32_t seq_no, uint32_t size) {
  std::vector<uint8_t> payload(size);
  // The bytes depend only on the ids and the position, so an expected chunk can be computed again.
  // For msg_id 1 and seq_no 2 the first byte is 31 + 14 = 45; the cast keeps the low eight bits,
  // so byte 211 is 0.
  for (uint32_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(msg_id * 31u + seq_no * 7u + i);
  return payload;
}

std::vector<uint8_t> build_raw_datagram(uint32_t msg_id, uint32_t packet_type, uint32_t seq_no, uint32_t aux,
                                        const void* payload, size_t length) {
  std::vector<uint8_t> datagram(zelvar::Raw4UdpHeader::kHeaderSize + length);
  const zelvar::Raw4UdpHeader header{msg_id, packet_type, seq_no, aux};
  zelvar::ZelvDataPacketUtils::raw4_header_build(header, datagram.data(), datagram.size());
  // Skips the copy for an empty payload, whose pointer may be null.
  if (length > 0) memcpy(datagram.data() + zelvar::Raw4UdpHeader::kHeaderSize, payload, length);
  return datagram;
}

bool is_loopback_address(const in_addr& address) { return (ntohl(address.s_addr) >> 24) == 127; }

RawStreamModule::RawStreamModule(RawStreamOptions options)
    : options_(std::move(options)), control_(std::make_shared<Control>()) {}

RawStreamModule::~RawStreamModule() { stop(); }

bool RawStreamModule::start(LidarSim& sim, std::string* error) {
  const std::string source = options_.source_address.empty() ? sim.address() : options_.source_address;
  // The port stays zero, which lets the system pick a free source port at bind.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 || !is_loopback_address(local.sin_addr)) {
    *error = "raw source address must be a loopback address (127.0.0.0/8), got '" + source + "'";
    return false;
  }
  // The empty test must come first, since max_element on an empty list gives an iterator that
  // can't be read. run() relies on these bounds.
  if (options_.order.empty() || options_.order.size() > kRawMaxOrderEntries || options_.chunk_bytes == 0 ||
      options_.chunk_bytes > kRawMaxChunkBytes || options_.recordings == 0 ||
      options_.recordings > kRawMaxRecordings ||
      *std::max_element(options_.order.begin(), options_.order.end()) > kRawMaxSeqNo) {
    *error = "raw recording outside its bounds";
    return false;
  }
  sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock_ < 0 || bind(sock_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    *error = "cannot open the raw sender on " + source + ": " + strerror(errno);
    if (sock_ >= 0) close(sock_);
    sock_ = -1;
    return false;
  }
  verbose_ = sim.options().verbose;
  {
    std::lock_guard<std::mutex> lock(control_->mutex);
    // Set only once the socket is open, so a listener that finds the module also finds a usable
    // socket.
    control_->module = this;
  }
  // The store keeps its listeners for its whole life: the listener reaches the module only through control_.
  std::weak_ptr<Control> weak = control_;
  sim.store().add_listener([weak](const std::string& key, const std::string& value) {
    if (key != "udp_raw_port") return;
    const std::shared_ptr<Control> control = weak.lock();
    if (!control) return;
    // Held for the whole request, so a stop() on another thread waits until on_raw_port() has
    // returned and the module can't vanish under it.
    std::lock_guard<std::mutex> lock(control->mutex);
    if (control->module != nullptr) control->module->on_raw_port(value);
  });
  return true;
}

// The sender is joined before the socket is closed, because run() still uses it. Joining under the
// control mutex can't deadlock, as run() takes only wait_mutex_. A second call finds nothing left
// to do.
void RawStreamModule::stop() {
  std::lock_guard<std::mutex> lock(control_->mutex);
  control_->module = nullptr;
  stop_sending();
  if (sock_ >= 0) close(sock_);
  sock_ = -1;
}

void RawStreamModule::on_raw_port(const std::string& value) {
  // The built-in handler stores "port,requester address" after checking the port.
  const size_t comma = value.find(',');
  const std::string port_text = value.substr(0, comma);
  const std::string address_text = comma == std::string::npos ? std::string() : value.substr(comma + 1);
  // Text without a leading number gives 0, which counts as a stop request below.
  const unsigned long port = strtoul(port_text.c_str(), nullptr, 10);
  // Each request first ends the running transmission, even when the new one is then refused, so
  // there is at most one sender thread.
  stop_sending();
  if (port == 0 || port >= kRawPortStop) {
    if (verbose_) printf("raw stream stopped\n");
    return;
  }
  in_addr address{};
  // A value without a comma leaves the address empty, which fails here and counts as refused.
  if (inet_pton(AF_INET, address_text.c_str(), &address) != 1 || !is_loopback_address(address)) {
    ++refused_requests_;
    fprintf(stderr, "zelv_lidar_sim: raw data not sent to '%s': loopback destinations only\n", address_text.c_str());
    return;
  }
  start_sending(address, static_cast<uint16_t>(port));
}

void RawStreamModule::start_sending(const in_addr& address, uint16_t port) {
  if (sock_ < 0) return;
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_addr = address;
  destination.sin_port = htons(port);
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    // Cleared after the old thread has been joined and before the new one starts. Left true, it
    // would make the first pause() end the new transmission after a single datagram.
    stop_sender_ = false;
  }
  if (verbose_) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof(text));
    printf("raw stream: %u recording(s) to %s:%u\n", options_.recordings, text, port);
    fflush(stdout);
  }
  sender_ = std::thread(&RawStreamModule::run, this, destination);
}

void RawStreamModule::stop_sending() {
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    // Changed under the mutex so that a sender about to sleep in pause() can't miss the wake-up.
    stop_sender_ = true;
  }
  wait_cv_.notify_all();
  if (sender_.joinable()) sender_.join();
}

bool RawStreamModule::pause() {
  std::unique_lock<std::mutex> lock(wait_mutex_);
  // The predicate filters out wake-ups meant for wait_recordings(), which shares this condition
  // variable. With an interval of 0 there is no sleep, but the stop flag is still tested.
  wait_cv_.wait_for(lock, std::chrono::milliseconds(options_.interval_ms), [this] { return stop_sender_; });
  return !stop_sender_;
}

void RawStreamModule::run(sockaddr_in destination) {
  // The last chunk is the highest number, not the one sent last: for the order 0,2,1 chunk 2
  // carries the mark although chunk 1 follows it.
  const uint32_t last = *std::max_element(options_.order.begin(), options_.order.end());
  auto send = [&](const std::vector<uint8_t>& datagram) {
    // A failed send is neither counted nor retried, and the recording goes on. The lambda returns
    // false only when the sender has been told to stop.
    if (sendto(sock_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&destination),
               sizeof(destination)) == static_cast<ssize_t>(datagram.size())) {
      ++datagrams_sent_;
    }
    return pause();
  };
  for (uint32_t r = 0; r < options_.recordings; ++r) {
    const uint32_t msg_id = options_.msg_id + r;
    if (!send(build_raw_datagram(msg_id, zelvar::kRaw4PacketTypeSerialNumber, 0, 0, options_.sn.data(),
                                 options_.sn.size()))) {
      return;
    }
    if (!send(build_raw_datagram(msg_id, zelvar::kRaw4PacketTypeCause, 0, 0, options_.cause.data(),
                                 options_.cause.size()))) {
      return;
    }
    for (const uint32_t seq_no : options_.order) {
      const std::vector<uint8_t> payload = raw_chunk_payload(msg_id, seq_no, options_.chunk_bytes);
      const uint32_t aux = options_.mark_last && seq_no == last ? 1 : 0;
      if (!send(build_raw_datagram(msg_id, zelvar::kRaw4PacketTypeData, seq_no, aux, payload.data(),
                                   payload.size()))) {
        return;
      }
    }
    {
      std::lock_guard<std::mutex> lock(wait_mutex_);  // a waiter between its test and its sleep sees the count
      ++recordings_sent_;
    }
    wait_cv_.notify_all();
  }
}

// The count runs on across requests, as start_sending() does not reset it: two full requests of 3
// recordings reach 6. Stopping the sender does not end this wait, which then lasts until the
// timeout.
bool RawStreamModule::wait_recordings(uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(wait_mutex_);
  return wait_cv_.wait_for(lock, timeout, [&] { return recordings_sent_.load() >= count; });
}

}  // namespace zelv_sim
