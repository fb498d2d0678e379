// The LiDAR's UDP packets: the data, message and status ports come from the LiDAR over the command channel (and
// are set to the client's udp_port when it asks for that); one receive thread per distinct port reads, checks
// and hands on every datagram sent by the LiDAR's address. Optionally joins the multicast group the LiDAR sends
// to.
//
// Thread contract: read() on the read worker, where it only waits (on a condition variable, without waking) while
// the receive threads work; the callbacks
// are called from the receive threads (up to three at once). request_stop from any thread; the threads see it
// within their 0.5 s receive time-out and read() returns after joining them.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base_input.h"
#include "zelvar/zelv_packet_utils.h"

namespace zelvar {

class UdpInput : public BaseInput {
 public:
  static constexpr int kRecvBufferSize = 1048576;
  static constexpr long kRecvTimeoutUs = 500000;
  static constexpr size_t kMinDatagramSize = 26;  // shorter datagrams cannot hold a common header
  static constexpr size_t kAddressTextSize = 64;

  // Starts one receive thread (test hook: a launcher may throw std::system_error like std::thread does).
  using ThreadLauncher = std::function<std::thread(std::function<void()> body)>;

  UdpInput(ClientServices* client, const ZelvInputParam& param);
  ~UdpInput() override;

  // kInputSetupFailed (failure_callback called) when the LiDAR's UDP settings cannot be obtained or set, or a
  // receive thread cannot be started; kInputOk once stopped and every receive thread has ended.
  int read() override;
  // Clears running and wakes read(). Any thread.
  void request_stop() override;

  // Receives on one port until stop (a receive thread's body). A port that cannot be bound ends the thread after
  // failure_callback.
  void receive_port(uint16_t port);

  // The ports receive threads were started for in the last read (data, message, status order, duplicates
  // removed). Any thread.
  std::vector<uint16_t> receive_ports() const;
  bool uses_multicast() const { return use_multicast; }
  // Receive sockets bound at the moment (test hook: traffic sent before the bind is lost, as on a network).
  int bound_sockets() const { return bound_sockets_.load(); }
  void set_thread_launcher_for_test(ThreadLauncher launcher) { launcher_ = std::move(launcher); }

  // Checks one datagram of n bytes at *packet (received *head_room bytes into its unit) and converts a
  // protocol-1 packet in place. kOk: *packet is a checked current packet. A current packet is not moved here. A
  // protocol-1 packet received without head-room is refused and *head_room becomes 16 (see adapt_v1_data_packet).
  static ZelvPacketVerdict check_datagram(uint8_t** packet, size_t n, int* head_room);

 private:
  // Reads the LiDAR's UDP settings (false when the request fails); logs them.
  bool read_udp_settings(int* data_port, int* message_port, int* status_port, char* ip, char* ip2);
  void stop_threads(std::vector<std::thread>* threads);
  // Counts the drops the kernel reports for one socket (its total so far) beyond those counted; the first of a
  // read is said through the message callback.
  void add_kernel_drops(uint16_t port, uint32_t socket_total, uint32_t* counted);
  bool threads_should_run() const { return running.load() && !abort_threads_.load(); }

  uint16_t udp_port;
  in_addr multicast_group_{};      // network byte order
  in_addr multicast_interface_{};  // network byte order
  bool use_multicast = false;
  std::atomic<int> bound_sockets_{0};
  std::atomic<bool> abort_threads_{false};  // ends the receive threads of a read whose set-up failed
  std::atomic<bool> kernel_drops_said_{false};  // the first kernel drop of this read was reported
  ThreadLauncher launcher_;
  std::mutex stop_mutex_;              // guards nothing but the wait of read() for a stop on stop_cv_
  std::condition_variable stop_cv_;  // signalled by request_stop
  mutable std::mutex ports_mutex_;  // guards ports_
  std::vector<uint16_t> ports_;
};

}  // namespace zelvar
